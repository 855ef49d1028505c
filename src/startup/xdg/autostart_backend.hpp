#pragma once
// Launch at login on freedesktop.org desktops: an autostart entry in the user's
// autostart folder, which the session manager runs at login. The desktop's settings
// switch an entry off by marking it "Hidden=true" or "X-GNOME-Autostart-enabled=false".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "startup/backend.hpp"

namespace morvane::startup {

inline constexpr std::string_view autostart_entry_name = "morvane-desktop.desktop";
inline constexpr std::string_view legacy_autostart_entry_name = "brastel-desktop.desktop";
// Entries are small; a larger file is nobody's entry of ours.
inline constexpr std::uintmax_t max_autostart_entry_bytes = 16384;

// The Exec value that runs `program` with the login argument, the path quoted as the
// Desktop Entry rules require when it holds a reserved character.
std::string autostart_exec_line(const std::filesystem::path& program);

class AutostartBackend final : public Backend {
 public:
  // `autostart_directory` is $XDG_CONFIG_HOME/autostart; `program` the canonical path of
  // the running executable, or why it could not be found.
  AutostartBackend(std::filesystem::path autostart_directory, std::expected<std::filesystem::path, std::string> program);

  std::expected<bool, std::string> registered() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<void, std::string> remove_legacy() override;
  std::expected<std::optional<bool>, std::string> legacy_registered() override;

  std::filesystem::path entry_path() const { return directory_ / autostart_entry_name; }
  std::filesystem::path legacy_entry_path() const { return directory_ / legacy_autostart_entry_name; }

 private:
  // The former entry when this program owns it: an absolute ".../brastel-desktop" run
  // with "--brastel-login" alone. Its switched-on state, or nothing when not owned.
  std::expected<std::optional<bool>, std::string> owned_legacy_entry() const;

  std::filesystem::path directory_;
  std::expected<std::filesystem::path, std::string> program_;
};

// $XDG_CONFIG_HOME/autostart for this user.
std::filesystem::path user_autostart_directory();

// The canonical path of the running executable.
std::expected<std::filesystem::path, std::string> running_executable();

}  // namespace morvane::startup
