#pragma once
// Launch at login: the shared state behind the command and the status, the changes
// that keep the profile and the system's registration in step, and the start-up
// decisions that depend on the profile.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "startup/backend.hpp"
#include "startup/profile.hpp"

namespace morvane::startup {

inline constexpr std::string_view login_profile_missing = "登录启动配置缺失，请从原目录手动打开客户端。";
inline constexpr std::string_view change_refused = "登录启动设置损坏，原文件已保留。";
inline constexpr std::string_view profile_path_invalid = "登录启动保存路径无效。";
inline constexpr std::string_view system_not_confirmed = "系统未确认登录启动设置，请重试。";

// The wish to apply on an ordinary start: the profile's, unless the system (or the
// former name's registration) says the user has switched it off.
std::expected<bool, std::string> requested_on_launch(bool wish, bool existed, Backend& backend);

// Writes the candidate profile, then makes the system agree with it, then removes the
// former name's registration. The profile is written first, so a failed system change
// leaves the new wish on disk.
std::expected<void, std::string> configure(const std::filesystem::path& profile_file, const Profile& candidate,
                                           Backend& backend);

class StartupState {
 public:
  // `issue` is the start-up issue: with one, every change is refused for this run.
  StartupState(std::filesystem::path profile_file, Profile profile, bool launched_at_login,
               std::optional<std::string> issue);

  // Changes the wish; the outcome stays visible under "error" until the next change.
  std::expected<void, std::string> set(bool enabled, Backend& backend);
  // Records a failure that is not a change's (the start-up check).
  void set_error(std::string message);

  // The "startup" member of the desktop status. Asks the system without any lock held,
  // and never waits for a change in progress.
  nlohmann::json status(Backend& backend, bool control_visible) const;

  Profile profile() const;
  std::optional<std::string> error() const;
  const std::filesystem::path& profile_file() const { return profile_file_; }
  bool launched_at_login() const { return launched_at_login_; }
  bool blocked() const { return blocked_; }

 private:
  const std::filesystem::path profile_file_;
  const bool launched_at_login_;
  const bool blocked_;
  std::mutex change_mutex_;        // held for a whole change, file write and system calls included
  mutable std::mutex view_mutex_;  // guards the two fields below, only ever briefly
  Profile profile_;
  std::optional<std::string> error_;
};

// The launch profile as start-up finds it: the profile in effect, whether its file
// existed, and why the saved state cannot be trusted, if it cannot.
struct LaunchProfile {
  Profile profile;
  bool existed = false;
  std::optional<std::string> issue;
};

// Reads the profile with the directory overrides; a profile that cannot be read leaves
// everything in the application data directory with launch at login off. A login start
// needs the profile of an earlier ordinary start. Then the saved state is checked.
LaunchProfile open_launch_profile(const std::filesystem::path& application_data_directory, bool login,
                                  const std::optional<std::string>& state_override,
                                  const std::optional<std::string>& evidence_override);

// An ordinary start without start-up issue brings the registration in line with the
// wish; a failed check is kept as the state's error, a failed change is kept by `set`.
void reconcile_on_start(StartupState& state, bool existed, Backend& backend);

// A login start that the user has since switched off ends at once.
bool quit_now(const StartupState& state);

}  // namespace morvane::startup
