#pragma once
// Launch at login through launchd: a per-user launch agent in ~/Library/LaunchAgents,
// switched on and off with launchctl, whose list of disabled services has the last word.
// The tools' paths can be pointed elsewhere, so the backend runs against stand-ins too.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "startup/backend.hpp"

namespace morvane::startup {

inline constexpr std::string_view launch_agent_label = "Morvane Desktop";
inline constexpr std::string_view legacy_launch_agent_label = "Brastel Desktop";
inline constexpr std::uintmax_t max_launch_agent_bytes = 16384;

inline constexpr std::string_view user_unavailable = "无法读取当前登录用户。";
inline constexpr std::string_view launchctl_refused = "系统未能更新登录启动设置，请在系统登录项中允许 Morvane。";
inline constexpr std::string_view disabled_list_missing = "无法确认系统登录启动状态。";
inline constexpr std::string_view disabled_value_invalid = "系统登录启动状态格式无效。";

struct LaunchdTools {
  std::filesystem::path launchctl = "/bin/launchctl";
  std::filesystem::path id = "/usr/bin/id";
  // How long one run of either tool may take before it is killed.
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
};

// Runs launchctl with `verb` on the user's GUI domain ("print-disabled") or on the
// program's service (any other verb) and returns what it printed.
std::expected<std::string, std::string> launchd(const LaunchdTools& tools, std::string_view verb);

// Whether launchctl's "print-disabled" output lists `label` as disabled.
std::expected<bool, std::string> launchd_disabled_for(std::string_view output, std::string_view label);
inline std::expected<bool, std::string> launchd_disabled(std::string_view output) {
  return launchd_disabled_for(output, launch_agent_label);
}

// The launch agent property list: the label, the program with the login argument, run at load.
std::expected<std::string, std::string> launch_agent_plist(const std::filesystem::path& program);

class LaunchdBackend final : public Backend {
 public:
  // `agents_directory` is the user's ~/Library/LaunchAgents, or why it is unknown;
  // `program` the canonical path of the running executable, or why it is unknown.
  LaunchdBackend(std::expected<std::filesystem::path, std::string> agents_directory,
                 std::expected<std::filesystem::path, std::string> program, LaunchdTools tools = {});

  std::expected<bool, std::string> registered() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<void, std::string> remove_legacy() override;
  std::expected<std::optional<bool>, std::string> legacy_registered() override;

 private:
  std::expected<std::filesystem::path, std::string> agent_path(std::string_view label) const;
  // The former agent is this program's only when its label and arguments are exactly
  // those the former program wrote.
  std::expected<bool, std::string> owns_legacy_agent() const;

  std::expected<std::filesystem::path, std::string> directory_;
  std::expected<std::filesystem::path, std::string> program_;
  LaunchdTools tools_;
};

}  // namespace morvane::startup
