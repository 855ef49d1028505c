#include "host/evidence.hpp"

#include <sys/stat.h>

#include "storage/atomic_file.hpp"

namespace morvane::host {

std::string evidence_text(const nlohmann::json& status) {
  // Display names come from the system; a bad byte must not cost the whole file.
  return status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::expected<void, std::string> write_evidence_text(const std::filesystem::path& directory, std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  // Readable by others: the file is there to be inspected from outside the program. It is
  // rewritten every few seconds, so it is not synced to disk each time.
  auto written = write_file_atomically(directory / evidence_file_name, text,
                                       AtomicWriteOptions{.mode = 0644, .durable = false});
  if (!written) return std::unexpected(std::move(written.error().system_message));
  return {};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::expected<void, std::string> save_evidence(const std::filesystem::path& directory, const nlohmann::json& status) {
  return write_evidence_text(directory, evidence_text(status));
}

bool EvidenceFile::Written::operator==(const Written& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::optional<EvidenceFile::Written> EvidenceFile::on_disk() const {
  struct stat facts {};
  // The name itself, not what a link there points to: a link is not the file we wrote.
  if (::lstat((directory_ / evidence_file_name).c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  return Written{facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim, facts.st_ctim};
}

std::expected<bool, std::string> EvidenceFile::save(const nlohmann::json& status) {
  std::string text = evidence_text(status);
  if (written_ && text == text_ && on_disk() == written_) return false;
  // A failed write leaves the previous file in place, and what is remembered still
  // describes it; the next pass compares against that and so tries again.
  if (auto saved = write_evidence_text(directory_, text); !saved) return std::unexpected(std::move(saved.error()));
  text_ = std::move(text);
  written_ = on_disk();
  return true;
}

}  // namespace morvane::host
