#pragma once
// Strict reading of the program's own files: the size cap is checked before anything
// is read, a repeated key or a key outside the record makes the file unreadable, and
// values must have exactly the expected JSON type and range. Every file reader of the
// program goes through here so that they all refuse the same things.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::strict_json {

enum class FileFailure {
  missing,     // nothing at the path
  unreadable,  // metadata or content could not be read, or it is not a regular file
  too_large,   // longer than the cap; the content was not read
};

// The whole file, never more than max_bytes (a file that grows while it is read is
// refused as too large, not truncated).
std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// JSON text with repeated keys refused; nothing when the text is not such JSON.
std::optional<nlohmann::json> parse(std::string_view text);

// An object whose keys are all in `required` or `optional`, with every required key present.
bool has_only_keys(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional = {});

// Typed reads that refuse instead of converting: 1.0 is not an integer, "true" is not a boolean.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value);
std::optional<bool> as_bool(const nlohmann::json& value);
std::optional<std::string> as_string(const nlohmann::json& value);

}  // namespace morvane::strict_json
