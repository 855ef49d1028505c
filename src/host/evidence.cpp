#include "host/evidence.hpp"

#include "storage/atomic_file.hpp"

namespace morvane::host {

std::string evidence_text(const nlohmann::json& status) {
  // Display names come from the system; a bad byte must not cost the whole file.
  return status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> save_evidence(const std::filesystem::path& directory, const nlohmann::json& status) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  // Readable by others: the file is there to be inspected from outside the program. It is
  // rewritten every few seconds, so it is not synced to disk each time.
  auto written = write_file_atomically(directory / evidence_file_name, evidence_text(status),
                                       AtomicWriteOptions{.mode = 0644, .durable = false});
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

}  // namespace morvane::host
