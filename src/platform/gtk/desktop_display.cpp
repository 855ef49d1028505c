#include "platform/gtk/desktop_display.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include <fmt/format.h>

namespace morvane::gtk {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::expected<DesktopSession, std::string> open_desktop_display(int& argc, char**& argv) {
  DesktopSession session;
  if (const char* chosen = std::getenv("GDK_BACKEND")) session.user_gdk_backend = chosen;
  const auto backend = choose_backend({env_text("WAYLAND_DISPLAY"), env_text("DISPLAY")});
  if (!backend) return std::unexpected(backend.error());
  session.backend = *backend;
  const std::string gdk_backend(gdk_backends_for(*backend));
  gdk_set_allowed_backends(gdk_backend.c_str());
  ::setenv("GDK_BACKEND", gdk_backend.c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected(fmt::format("cannot open the X display \"{}\"", env_text("DISPLAY")));
  }
  return session;
}

}  // namespace morvane::gtk
