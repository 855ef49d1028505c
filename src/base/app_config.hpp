#pragma once
// Settings fixed at build time: identity, windows, pages and their security policy.
#include <string_view>

namespace morvane::config {

inline constexpr std::string_view product_name = "Morvane Desktop";
inline constexpr std::string_view version = "0.2.14";
inline constexpr std::string_view status_version = "0.2.14-connect";
inline constexpr std::string_view identifier = "com.brastel.desktop.prototype";
inline constexpr std::string_view url_schemes[] = {"morvane-desktop", "brastel-desktop"};
inline constexpr std::string_view login_args[] = {"--morvane-login", "--brastel-login"};

// Pages are served from the executable under this origin and nowhere else.
inline constexpr std::string_view asset_scheme = "app";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view control_page = "index.html";
inline constexpr std::string_view wallpaper_page = "wallpaper.html";
inline constexpr std::string_view resource_prefix = "/com/brastel/desktop/pages/";

// The page bridge is a WebKit script message handler, not a network endpoint, so
// connect-src needs nothing beyond 'self'.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'";

inline constexpr std::string_view bridge_handler = "morvane";

struct WindowSize {
  int width;
  int height;
};

inline constexpr std::string_view control_label = "control";
inline constexpr std::string_view control_title = "Morvane Desktop";
inline constexpr WindowSize control_size{760, 750};
inline constexpr WindowSize control_min_size{620, 580};

inline constexpr std::string_view wallpaper_label_prefix = "wallpaper-";
inline constexpr std::string_view wallpaper_title = "Morvane Wallpaper";

inline constexpr std::string_view fatal_prefix = "Unable to run Morvane Desktop";

}  // namespace morvane::config
