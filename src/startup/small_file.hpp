#pragma once
// Reads the small registration files of other programs (autostart entries, launch
// agents) under a size cap, with the system's text for every failure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace morvane::startup {

struct SmallFile {
  bool exists = false;
  bool too_large = false;  // exists, but longer than the cap: the content was not read
  std::string bytes;
};

std::expected<SmallFile, std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Deletes the file; one already gone counts as deleted.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace morvane::startup
