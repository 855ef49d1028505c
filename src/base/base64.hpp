#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) in its one canonical spelling only:
// the length is a multiple of four, padding is present when needed, and the bits that
// the last character carries beyond the data are zero. Anything else is refused, so
// one byte string has exactly one accepted text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::base64 {

// The number of bytes the text stands for, or nothing when it is not canonical.
// Checks every character without producing the bytes.
std::optional<std::size_t> canonical_decoded_size(std::string_view text);

std::optional<std::string> decode_canonical(std::string_view text);

std::string encode(std::string_view bytes);

}  // namespace morvane::base64
