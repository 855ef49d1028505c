#pragma once
// "state-v1.json": everything the desktop remembers across restarts about the schedule,
// and its recovery copy while a delivery is open.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::storage {

inline constexpr std::string_view state_file_name = "state-v1.json";
inline constexpr std::uintmax_t max_state_file_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_disabled_displays = 32;
inline constexpr std::size_t max_display_id_bytes = 512;
inline constexpr std::size_t max_connection_bytes = 65536;

struct SavedState {
  std::uint32_t schema_version = 1;
  nlohmann::json snapshot;
  bool paused = false;
  std::set<std::string> disabled;  // display identities; a set keeps them unique and in byte order
  nlohmann::json connection = nullptr;
  bool pending = false;

  bool operator==(const SavedState&) const = default;
};

// The record used when no file exists: the English sample schedule, nothing paused.
SavedState default_saved_state();

// Where the previous state is kept while a delivery is open ("state-v1.previous.json").
std::filesystem::path recovery_path(const std::filesystem::path& state_path);

std::expected<void, std::string> validate(const SavedState& state);

// One file, checked, without recovery.
std::expected<SavedState, std::string> read_raw(const std::filesystem::path& path);

// The current state; after an interrupted delivery, the previous snapshot and pause flag
// with the current connection and display choices. Changes neither file.
std::expected<SavedState, std::string> read_saved(const std::filesystem::path& path);

// Checks the record, then replaces the file atomically with mode 0600.
std::expected<void, std::string> write_saved(const std::filesystem::path& path, const SavedState& state);
// The same for a record whose snapshot has already passed the native check and whose
// compact text is `checked_snapshot_text` (a `CheckedSnapshot`'s, or the dump of a snapshot
// the host holds): the snapshot is not decoded and checked a second time.
std::expected<void, std::string> write_saved(const std::filesystem::path& path, const SavedState& state,
                                             std::string_view checked_snapshot_text);

// The exact bytes write_saved puts on disk (compact, top-level keys in record order,
// nested keys ascending).
std::expected<std::string, std::string> encode(const SavedState& state);

}  // namespace morvane::storage
