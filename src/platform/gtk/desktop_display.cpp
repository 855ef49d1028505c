/*
 * Chooses the session's backend from the environment and a short Wayland probe, then starts GTK
 * with it. The order matters: the user's own GDK_BACKEND is saved before it is overwritten, and
 * the allowed backends are set before `gtk_init_check` opens the display. Failures come back as
 * text for the caller.
 */
#include "platform/gtk/desktop_display.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/gtk/wayland_probe.hpp"

namespace morvane::gtk {
namespace {

// The compositor runs on this machine and answers a probe at once; a hung one must not
// hold up the start for long.
constexpr std::chrono::milliseconds probe_limit{3000};

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::expected<DesktopSession, std::string> open_desktop_display(int& argc, char**& argv) {
  DesktopSession session;
  if (const char* chosen = std::getenv("GDK_BACKEND")) session.user_gdk_backend = chosen;
  SessionFacts facts{env_text("WAYLAND_DISPLAY"), env_text("DISPLAY"), std::nullopt};
  // With WAYLAND_DISPLAY unset or empty no probe is made, and `choose_backend` sees
  // `facts.wayland` as nullopt.
  if (!facts.wayland_display.empty()) facts.wayland = probe_wayland(facts.wayland_display, probe_limit);
  const auto backend = choose_backend(facts);
  if (!backend) return std::unexpected(backend.error());
  session.backend = *backend;
  const std::string gdk_backend(gdk_backends_for(*backend));
  gdk_set_allowed_backends(gdk_backend.c_str());
  ::setenv("GDK_BACKEND", gdk_backend.c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    if (*backend == DesktopBackend::layer_shell) {
      return std::unexpected(fmt::format("cannot open the Wayland display \"{}\"", facts.wayland_display));
    }
    return std::unexpected(fmt::format("cannot open the X display \"{}\"", facts.x_display));
  }
  // This needs the display GTK has just opened, so it cannot move above `gtk_init_check`.
  if (*backend == DesktopBackend::layer_shell && !gtk_layer_is_supported()) {
    return std::unexpected(std::string("the Wayland compositor withdrew the layer-shell protocol"));
  }
  return session;
}

}  // namespace morvane::gtk
