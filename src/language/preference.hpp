#pragma once
// The user's language choice, "language-v1.json" in the application data directory. The
// file exists only once the user picked a language in the control window; a damaged
// file is left as it is until the user picks again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::language {

inline constexpr std::string_view preference_file_name = "language-v1.json";
inline constexpr std::uintmax_t max_preference_bytes = 2048;

inline constexpr std::string_view unsupported_locale = "不支持的界面语言。";
inline constexpr std::string_view unreadable_preference = "无法读取语言设置。";
inline constexpr std::string_view damaged_preference = "语言设置损坏，原文件已保留。";
inline constexpr std::string_view unsaved_preference = "无法保存语言设置。";

// Exactly "en" or "zh-CN", byte for byte.
bool valid(std::string_view locale);

// The saved locale; nothing when no choice was saved.
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& directory);

// Saves the choice atomically with mode 0600; on failure the old file is untouched.
std::expected<void, std::string> write(const std::filesystem::path& directory, std::string_view locale);

// The file's text: compact, "schemaVersion" then "locale", no trailing line break.
std::string encode_preference(std::string_view locale);

}  // namespace morvane::language
