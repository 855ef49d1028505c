#pragma once
// Reading a member deep inside records that the host does not own the shape of.
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

// The value at `path` inside nested objects; null where anything on the way is missing.
inline nlohmann::json member_at(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &value;
  for (const auto key : path) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return *at;
}

}  // namespace morvane
