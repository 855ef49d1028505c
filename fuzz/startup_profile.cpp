// The launch profile parser on any text: an accepted profile that passes the path check
// encodes to text that parses back to the same profile.
// fuzz-options: -max_len=4096 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "startup/profile.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace startup = morvane::startup;
  const auto profile = startup::parse_profile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile || !startup::validate(*profile)) return 0;
  const auto text = startup::encode_profile(*profile);
  require(text.has_value());
  const auto again = startup::parse_profile(*text);
  require(again.has_value() && *again == *profile);
  return 0;
}
