/*
 * Chooses the desktop backend from facts gathered beforehand, and gives its name and the GDK
 * backend that goes with it. Layer-shell comes first in a Wayland session, then an X display, and
 * an error explains why neither fits.
 */
#include "platform/core/desktop_session.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace morvane {
namespace {

constexpr std::string_view layer_shell_global = "zwlr_layer_shell_v1";

bool offers(const WaylandProbe& probe, std::string_view global) {
  return std::ranges::find(probe.globals, global) != probe.globals.end();
}

}  // namespace

std::expected<DesktopBackend, std::string> choose_backend(const SessionFacts& facts) {
  const bool x_display = !facts.x_display.empty();
  if (facts.wayland_display.empty()) {
    if (x_display) return DesktopBackend::x11;
    return std::unexpected(std::string("no desktop session: neither WAYLAND_DISPLAY nor DISPLAY is set"));
  }
  const auto& wayland = facts.wayland;
  // `wayland` has two layers: an empty optional means the compositor was not asked, an error
  // inside means it could not be reached. Either way an X display still leads to xwayland below.
  if (wayland && *wayland && offers(**wayland, layer_shell_global)) return DesktopBackend::layer_shell;
  if (x_display) return DesktopBackend::xwayland;
  if (!wayland || !*wayland) {
    return std::unexpected(fmt::format("cannot reach the Wayland display \"{}\" ({}) and DISPLAY is not set",
                                       facts.wayland_display, wayland ? wayland->error() : "not asked"));
  }
  return std::unexpected(std::string(
      "this Wayland session offers neither the layer-shell protocol nor an X display (XWayland) to put the "
      "wallpapers on"));
}

std::string_view backend_name(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::x11: return "x11";
    case DesktopBackend::xwayland: return "xwayland";
    case DesktopBackend::layer_shell: return "wayland-layer-shell";
  }
  // Reached only by a value outside the enumerators.
  return "x11";
}

std::string_view gdk_backends_for(DesktopBackend backend) {
  return backend == DesktopBackend::layer_shell ? "wayland" : "x11";
}

}  // namespace morvane
