// The host's snapshot check on any text: it answers without crashing, an accepted text
// comes back as the value the JSON reader gives, and that value writes out as compact
// text that the check accepts again (the saved state relies on this).
// fuzz-options: -max_len=65536 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "model/snapshot_validator.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = morvane::validate_native_snapshot(text);
  if (!checked) {
    require(!checked.error().empty());
    return 0;
  }
  const auto parsed = morvane::read_json(text);
  require(parsed.has_value() && *parsed == *checked);
  const auto again = morvane::validate_native_snapshot(checked->dump());
  require(again.has_value() && *again == *checked);
  return 0;
}
