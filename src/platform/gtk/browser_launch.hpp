#pragma once
// Opens a web address in the user's browser, answering once within the browser-launch limit.
#include <optional>
#include <string>

#include "platform/core/shell.hpp"

namespace morvane::gtk {

// `user_gdk_backend` is GDK_BACKEND as the user's environment had it: the browser is the
// user's program and gets that back, not the backend chosen for the wallpapers.
void launch_browser(const std::string& url, const std::optional<std::string>& user_gdk_backend,
                    BrowserOpened opened);

}  // namespace morvane::gtk
