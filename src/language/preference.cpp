/*
 * Loads and saves a small JSON file that holds the chosen locale. Reading treats an absent file as
 * "no choice" and turns other failures into one of two fixed messages. Writing refuses a locale
 * that reading would reject.
 */
#include "language/preference.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/atomic_file.hpp"
#include "storage/strict_json.hpp"

namespace morvane::language {
namespace {

constexpr std::uint32_t schema_version = 1;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

bool valid(std::string_view locale) { return locale == "en" || locale == "zh-CN"; }

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& directory) {
  const auto text = strict_json::read_file(directory / preference_file_name, max_preference_bytes);
  if (!text) {
    switch (text.error()) {
      case strict_json::FileFailure::missing: return std::nullopt;
      case strict_json::FileFailure::too_large: return fail(damaged_preference);
      case strict_json::FileFailure::unreadable: return fail(unreadable_preference);
    }
  }
  const auto parsed = strict_json::parse(*text);
  if (!parsed || !strict_json::has_only_keys(*parsed, {"schemaVersion", "locale"})) return fail(damaged_preference);
  const auto version = strict_json::as_u32(parsed->at("schemaVersion"));
  auto locale = strict_json::as_string(parsed->at("locale"));
  // A version other than 1, a locale that is not a string and one such as "en-US" all count as
  // damage; no other version is converted.
  if (version != schema_version || !locale || !valid(*locale)) return fail(damaged_preference);
  return std::move(*locale);
}

std::string encode_preference(std::string_view locale) {
  // For "en" this gives {"schemaVersion":1,"locale":"en"}; the quotes around the locale come from
  // dump().
  return "{\"schemaVersion\":" + std::to_string(schema_version) + ",\"locale\":" + nlohmann::json(locale).dump() + "}";
}

std::expected<void, std::string> write(const std::filesystem::path& directory, std::string_view locale) {
  if (!valid(locale)) return fail(unsupported_locale);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // The error code is tested, not the return value, which is also false when the directory already
  // exists.
  if (error) return fail(unsaved_preference);
  if (!write_file_atomically(directory / preference_file_name, encode_preference(locale))) return fail(unsaved_preference);
  return {};
}

}  // namespace morvane::language
