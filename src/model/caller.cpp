/*
 * Compares a window label with the configured ones: the control window must match exactly, a
 * wallpaper by prefix. A mismatch returns a fixed message.
 */
#include "model/caller.hpp"

#include "base/app_config.hpp"

namespace morvane {

std::expected<void, std::string> ensure_control(std::string_view caller_label) {
  if (caller_label == config::control_label) return {};
  return std::unexpected(std::string(control_only_error));
}

std::expected<void, std::string> ensure_wallpaper(std::string_view caller_label) {
  if (caller_label.starts_with(config::wallpaper_label_prefix)) return {};
  return std::unexpected(std::string(wallpaper_only_error));
}

}  // namespace morvane
