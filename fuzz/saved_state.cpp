// The saved-state reader on any file content, through a real file as the program reads
// it. An accepted record encodes to bytes that read back as the same record; a record
// with "pending" set also goes through the recovery from a good recovery copy.
// fuzz-options: -max_len=65536 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "storage/saved_state.hpp"
#include "support/files.hpp"

namespace {

using morvane::fuzz_support::require;

using morvane::fuzz_support::scratch_folder;
using morvane::testing_support::write_bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace storage = morvane::storage;
  const auto state_path = scratch_folder().path() / storage::state_file_name;
  write_bytes(state_path, std::string_view(reinterpret_cast<const char*>(data), size));

  const auto state = storage::read_raw(state_path);
  if (!state) {
    require(!state.error().empty());
    return 0;
  }
  const auto bytes = storage::encode(*state);
  require(bytes.has_value());
  const auto copy_path = scratch_folder().path() / "copy.json";
  write_bytes(copy_path, *bytes);
  const auto again = storage::read_raw(copy_path);
  require(again.has_value() && *again == *state);

  if (state->pending) {
    static const auto recovery_bytes = storage::encode(storage::default_saved_state());
    write_bytes(storage::recovery_path(state_path), *recovery_bytes);
    const auto recovered = storage::read_saved(state_path);
    require(recovered.has_value() && !recovered->pending && recovered->connection == state->connection &&
            recovered->disabled == state->disabled);
  }
  return 0;
}
