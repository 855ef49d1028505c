#pragma once
// Opens the display that the session's wallpapers can live on, before anything else of GTK
// runs, and tells the web processes (which open it too) to use the same backend.
#include <expected>
#include <optional>
#include <string>

#include "platform/core/desktop_session.hpp"

namespace morvane::gtk {

struct DesktopSession {
  DesktopBackend backend = DesktopBackend::x11;
  // GDK_BACKEND as the user's environment had it: programs the user sees (the browser) get
  // that back rather than the backend chosen for the wallpapers.
  std::optional<std::string> user_gdk_backend;
};

std::expected<DesktopSession, std::string> open_desktop_display(int& argc, char**& argv);

}  // namespace morvane::gtk
