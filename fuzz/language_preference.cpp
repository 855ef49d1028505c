// The language preference reader on any file content, through a real file: it answers
// with a locale or one of its messages, and an accepted file is exactly what the writer
// would have written for that locale, up to JSON spelling.
// fuzz-options: -max_len=4096 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "language/preference.hpp"
#include "support/files.hpp"

namespace {

using morvane::fuzz_support::require;

using morvane::fuzz_support::scratch_folder;
using morvane::testing_support::write_bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace language = morvane::language;
  const auto file = scratch_folder().path() / language::preference_file_name;
  write_bytes(file, std::string_view(reinterpret_cast<const char*>(data), size));

  const auto saved = language::read(scratch_folder().path());
  if (!saved) {
    require(saved.error() == language::damaged_preference);
    return 0;
  }
  require(saved->has_value() && language::valid(**saved));
  write_bytes(file, language::encode_preference(**saved));
  const auto again = language::read(scratch_folder().path());
  require(again.has_value() && *again == *saved);
  return 0;
}
