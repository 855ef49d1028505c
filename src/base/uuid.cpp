/*
 * Judges a text by its shape alone: the length or prefix tells which wrapping it has, the wrapping
 * is cut off, and one helper checks the hyphenated core.
 */
#include "base/uuid.hpp"

namespace morvane {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (const char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  // 38 is the 36-character core plus two braces, so substr(1, 36) leaves what stands between them.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn_prefix = "urn:uuid:";
  if (text.starts_with(urn_prefix)) return is_hyphenated(text.substr(urn_prefix.size()));
  return is_hyphenated(text);
}

}  // namespace morvane
