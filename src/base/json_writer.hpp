#pragma once
// Compact JSON text of a value, byte for byte what nlohmann's dump(-1, ' ', false, replace)
// writes, but with strings copied in runs instead of one character at a time: bridge answers
// can carry a 24 MiB relay answer, which the character-wise writer takes half a second for.
#include <string>

#include <nlohmann/json.hpp>

namespace morvane {

std::string write_json(const nlohmann::json& value);

}  // namespace morvane
