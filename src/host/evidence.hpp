#pragma once
// "current.json": the desktop status as the program last saw it, for inspection from
// outside. Written by the maintenance loop only, never read back.
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::host {

inline constexpr std::string_view evidence_file_name = "current.json";

// Two-space indentation, keys ascending, no trailing line break.
std::string evidence_text(const nlohmann::json& status);

// Replaces "current.json" in `directory` (created when missing) through a fresh temporary
// file beside it, so a reader sees the old file or the new one, never a part.
std::expected<void, std::string> save_evidence(const std::filesystem::path& directory, const nlohmann::json& status);

// The evidence file of one maintenance loop. A pass whose status reads exactly like the
// file it wrote last leaves the file alone, as long as that file is still the one it wrote
// (not removed, replaced or changed from outside); anything else is written at once.
class EvidenceFile {
 public:
  explicit EvidenceFile(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // True when the file was written, false when it already held this status.
  std::expected<bool, std::string> save(const nlohmann::json& status);

 private:
  // What the file system says about the file as it was left: enough to notice any other
  // writer, without reading it back.
  struct Written {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const Written& other) const;
  };
  std::optional<Written> on_disk() const;

  std::filesystem::path directory_;
  std::string text_;                // the text of the last successful write
  std::optional<Written> written_;  // the file that write left
};

}  // namespace morvane::host
