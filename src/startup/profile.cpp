/*
 * Loads, checks and saves the small JSON profile that names the state and evidence directories and
 * records whether launch at login is wanted. resolve() takes the stored profile, or the defaults
 * when there is no file, then lays the overrides on top and validates both before and after. A
 * damaged, oversized or unreadable file is reported instead of being replaced by defaults.
 * restore_issue() then tells whether the saved state in the chosen directory can be read.
 */
#include "startup/profile.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/atomic_file.hpp"
#include "storage/saved_state.hpp"
#include "storage/strict_json.hpp"

namespace morvane::startup {
namespace {

constexpr std::string_view unreadable_profile = "无法读取登录启动设置。";
constexpr std::string_view profile_too_large = "登录启动设置文件过大，原文件已保留。";
constexpr std::string_view damaged_profile = "登录启动设置损坏，原文件已保留。";
constexpr std::string_view invalid_paths = "登录启动保存路径无效，原文件已保留。";
constexpr std::string_view unreadable_current_directory = "无法读取客户端目录。";
constexpr std::string_view state_file_missing =
    "找不到上次保存的日程，请将原配置目录恢复到原位置，或从原验收目录打开客户端。";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

Profile default_profile(const std::filesystem::path& application_data_directory) {
  return Profile{
      .schema_version = 1,
      .state_directory = application_data_directory,
      .evidence_directory = application_data_directory / "desktop-evidence",
      .enabled = true,
  };
}

std::expected<void, std::string> validate(const Profile& profile) {
  // Relative paths are refused rather than completed, since their meaning would change with the
  // directory the program is started from.
  if (profile.schema_version != 1 || !profile.state_directory.is_absolute() || !profile.evidence_directory.is_absolute()) {
    return fail(invalid_paths);
  }
  return {};
}

// Puts a relative path under the current directory: "data" in "/home/u" becomes "/home/u/data".
// The result is not normalised, so ".." parts stay.
std::expected<std::filesystem::path, std::string> absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  const auto current = std::filesystem::current_path(error);
  if (error) return fail(unreadable_current_directory);
  // An empty override names the current directory itself.
  if (path.empty()) return current;
  return current / path;
}

// Bad syntax, a wrong set of keys and a wrong value type all give nullopt, which resolve() reports
// as damage. Whether the version and paths are acceptable is left to validate().
std::optional<Profile> parse_profile(std::string_view text) {
  const auto parsed = strict_json::parse(text);
  if (!parsed || !strict_json::has_only_keys(*parsed, {"schemaVersion", "stateDirectory", "evidenceDirectory", "enabled"})) {
    return std::nullopt;
  }
  const auto version = strict_json::as_u32(parsed->at("schemaVersion"));
  const auto state = strict_json::as_string(parsed->at("stateDirectory"));
  const auto evidence = strict_json::as_string(parsed->at("evidenceDirectory"));
  const auto enabled = strict_json::as_bool(parsed->at("enabled"));
  if (!version || !state || !evidence || !enabled) return std::nullopt;
  return Profile{.schema_version = *version, .state_directory = *state, .evidence_directory = *evidence, .enabled = *enabled};
}

std::expected<std::string, std::string> encode_profile(const Profile& profile) {
  try {
    // dump() adds the quotes and escapes the path, and throws when it is not valid UTF-8; the
    // catch below turns that into an ordinary error.
    const auto text = [](const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); };
    return "{\"schemaVersion\":" + std::to_string(profile.schema_version) +
           ",\"stateDirectory\":" + text(profile.state_directory) +
           ",\"evidenceDirectory\":" + text(profile.evidence_directory) +
           ",\"enabled\":" + (profile.enabled ? "true" : "false") + "}";
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<void, std::string> write_profile(const std::filesystem::path& profile_file, const Profile& profile) {
  // Encoding comes first, so a path that cannot be encoded leaves the existing file untouched.
  const auto text = encode_profile(profile);
  if (!text) return std::unexpected(text.error());
  auto written = write_file_atomically(profile_file, *text);
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

std::expected<ResolvedProfile, std::string> resolve(const std::filesystem::path& application_data_directory,
                                                    const std::optional<std::string>& state_override,
                                                    const std::optional<std::string>& evidence_override) {
  const auto profile_file = application_data_directory / profile_file_name;
  ResolvedProfile resolved;
  const auto text = strict_json::read_file(profile_file, max_profile_bytes);
  if (text) {
    auto parsed = parse_profile(*text);
    if (!parsed) return fail(damaged_profile);
    // The flag records that the profile came from a file; the defaults below carry false.
    resolved = {std::move(*parsed), true};
  } else if (text.error() == strict_json::FileFailure::missing) {
    resolved = {default_profile(application_data_directory), false};
  } else {
    return fail(text.error() == strict_json::FileFailure::too_large ? profile_too_large : unreadable_profile);
  }
  // The stored paths are checked before the overrides, so an override cannot hide an invalid file.
  if (auto checked = validate(resolved.profile); !checked) return std::unexpected(std::move(checked.error()));

  if (state_override) {
    // Only the returned copy changes; the profile file keeps its own directories.
    auto directory = absolute(*state_override);
    if (!directory) return std::unexpected(std::move(directory.error()));
    resolved.profile.state_directory = std::move(*directory);
  }
  if (evidence_override) {
    auto directory = absolute(*evidence_override);
    if (!directory) return std::unexpected(std::move(directory.error()));
    resolved.profile.evidence_directory = std::move(*directory);
  }
  // Catches paths that are still relative after the overrides.
  if (auto checked = validate(resolved.profile); !checked) return std::unexpected(std::move(checked.error()));
  return resolved;
}

std::optional<std::string> restore_issue(const std::filesystem::path& state_directory, bool existed) {
  const auto state_file = state_directory / storage::state_file_name;
  std::error_code error;
  // A state file that is missing although one is expected gets its own message. If the existence
  // check itself fails, read_saved() below decides instead.
  if (existed && !std::filesystem::exists(state_file, error) && !error) return std::string(state_file_missing);
  auto state = storage::read_saved(state_file);
  if (!state) return std::move(state.error());
  // Nothing returned means the saved state was read without an error.
  return std::nullopt;
}

}  // namespace morvane::startup
