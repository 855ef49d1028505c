// Canonical Base64: every accepted text decodes to bytes that encode back to the same
// text, the size check agrees with the decoder, and any bytes survive a round trip.
// fuzz-options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace base64 = morvane::base64;

  const auto size_only = base64::canonical_decoded_size(input);
  const auto decoded = base64::decode_canonical(input);
  require(size_only.has_value() == decoded.has_value());
  if (decoded) {
    require(*size_only == decoded->size());
    require(base64::encode(*decoded) == input);
  }

  const auto encoded = base64::encode(input);
  require(encoded.size() == (size + 2) / 3 * 4);
  const auto round_trip = base64::decode_canonical(encoded);
  require(round_trip.has_value() && *round_trip == input);
  return 0;
}
