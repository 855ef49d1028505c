#pragma once
// Which window may call what. The label always comes from the window the call arrived
// from, never from the call's arguments.
#include <expected>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::string_view control_only_error = "Only the bundled control window may change the desktop";
inline constexpr std::string_view wallpaper_only_error = "Only a wallpaper may report its rendered state";

std::expected<void, std::string> ensure_control(std::string_view caller_label);
std::expected<void, std::string> ensure_wallpaper(std::string_view caller_label);

}  // namespace morvane
