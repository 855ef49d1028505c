#pragma once
// The launch profile "startup-profile-v1.json": where the program keeps its state and
// evidence, and whether the user wants it to start at login. Start-up reads it before
// anything else, so that a login start finds the same directories as the last
// ordinary start.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::startup {

inline constexpr std::string_view profile_file_name = "startup-profile-v1.json";
inline constexpr std::uintmax_t max_profile_bytes = 16384;

struct Profile {
  std::uint32_t schema_version = 1;
  std::filesystem::path state_directory;
  std::filesystem::path evidence_directory;
  bool enabled = true;

  bool operator==(const Profile&) const = default;
};

struct ResolvedProfile {
  Profile profile;
  bool existed = false;  // the profile file was present
};

// Used when no file exists: everything in the application data directory, login start on.
Profile default_profile(const std::filesystem::path& application_data_directory);

// Reads the profile (or takes the default) and applies the directory overrides, which
// win even when empty.
std::expected<ResolvedProfile, std::string> resolve(const std::filesystem::path& application_data_directory,
                                                    const std::optional<std::string>& state_override,
                                                    const std::optional<std::string>& evidence_override);

std::expected<void, std::string> validate(const Profile& profile);

// Relative paths are taken against the current directory.
std::expected<std::filesystem::path, std::string> absolute(const std::filesystem::path& path);

// Why the saved state cannot be trusted at start-up, if it cannot.
std::optional<std::string> restore_issue(const std::filesystem::path& state_directory, bool existed);

// The file's text: compact, the four keys in record order, no trailing line break.
std::expected<std::string, std::string> encode_profile(const Profile& profile);

// The text parsed under the file rules (every key required, no other key); nothing when
// the text breaks them.
std::optional<Profile> parse_profile(std::string_view text);

// Writes the profile atomically with mode 0600 set before any byte is written. Failures
// carry the system's or the encoder's own text.
std::expected<void, std::string> write_profile(const std::filesystem::path& profile_file, const Profile& profile);

}  // namespace morvane::startup
