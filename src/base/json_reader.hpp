#pragma once
// The one JSON reader for text that comes from outside the program (snapshots from the
// pages, files on disk). It produces the same values as nlohmann::json::parse, but it
// copies long strings in bulk (a snapshot is mostly one 11 MiB data URL), it can refuse
// duplicated object keys, and it caps nesting so that a hostile document can never
// overflow the stack later when the value is written out again.
#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

enum class DuplicateKeys {
  last_wins,  // what JSON.parse and nlohmann do; the snapshot format is read this way
  refuse,     // program files: a repeated key makes the file unreadable
};

struct JsonReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
  // Deeper than any document of ours by far; nlohmann's writer recurses per level.
  std::size_t max_depth = 512;
};

enum class JsonReadError { syntax, duplicate_key, too_deep };

std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text, JsonReadOptions options = {});

// The same checks as read_json (grammar, UTF-8, escapes, numbers, depth) without building the
// value: for text that is only handed on. Repeated keys are let through, last one winning.
std::expected<void, JsonReadError> check_json(std::string_view text, std::size_t max_depth = JsonReadOptions{}.max_depth);

}  // namespace morvane
