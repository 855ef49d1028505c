#pragma once
// Compact JSON text of a value, byte for byte what nlohmann's dump(-1, ' ', false, replace)
// writes, but with strings copied in runs instead of one character at a time: bridge answers
// can carry a 24 MiB relay answer, which the character-wise writer takes half a second for.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane {

std::string write_json(const nlohmann::json& value);

// A value that write_json writes as the given text, byte for byte: for JSON text that has been
// checked (check_json) and is only handed on, such as a relay answer of many megabytes, so that
// it is neither built into a value nor written out again. Anything but write_json sees a
// binary value.
nlohmann::json verbatim_json(std::vector<std::uint8_t> checked_text);

}  // namespace morvane
