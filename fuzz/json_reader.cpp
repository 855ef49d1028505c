// The JSON reader against nlohmann's own parser: both must accept the same texts and
// produce the same values, except where ours refuses on purpose (nesting too deep,
// repeated keys when asked to). nlohmann stops reading at a NUL byte and ignores what
// follows; a raw NUL is never valid JSON, so ours must refuse any text with one.
// fuzz-options: -max_len=16384 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"

namespace {

using morvane::fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = morvane::read_json(text);
  if (text.find('\0') != std::string_view::npos) {
    require(!ours.has_value());
    return 0;
  }
  const auto reference = nlohmann::json::parse(text, nullptr, false);

  if (!ours) {
    if (ours.error() == morvane::JsonReadError::syntax) require(reference.is_discarded());
    return 0;
  }
  require(!reference.is_discarded());
  require(*ours == reference);

  // The value writes out and reads back as itself.
  const auto again = morvane::read_json(ours->dump());
  require(again.has_value() && *again == *ours);

  // Refusing repeated keys changes nothing else: an accepted text reads the same.
  const auto strict = morvane::read_json(text, {.duplicate_keys = morvane::DuplicateKeys::refuse});
  if (strict) require(*strict == *ours);
  else require(strict.error() == morvane::JsonReadError::duplicate_key);
  return 0;
}
