/*
 * Takes a file from disk to typed values in steps that refuse instead of converting. `read_file`
 * gives bounded text, `parse` turns it into JSON, `has_only_keys` checks an object's shape, and
 * the `as_` functions take single values out. Each step reports refusal in its return value, which
 * the caller must test before going on. No state is kept between calls.
 */
#include "storage/strict_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/json_reader.hpp"

namespace morvane::strict_json {
namespace {

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // Copying is off because two owners would close the same descriptor number twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, FileFailure> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // Non-blocking so that a FIFO planted at the path cannot hang the reader.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    return std::unexpected(errno == ENOENT ? FileFailure::missing : FileFailure::unreadable);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(FileFailure::unreadable);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(FileFailure::too_large);

  std::string content;
  // With a cap of 100, a 10-byte file gets 11 bytes of room: 10 are filled and the next read
  // returns 0, which ends the loop. If the file has grown, the room doubles to 22, 44 and 88, then
  // stops at 101, the one byte past the cap that proves it too long.
  content.resize(static_cast<std::size_t>(info.st_size) + 1);  // one spare byte shows growth
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) return std::unexpected(FileFailure::too_large);
      content.resize(std::min<std::uintmax_t>(content.size() * 2, max_bytes + 1));
    }
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure::unreadable);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return std::unexpected(FileFailure::too_large);
  content.resize(filled);
  return content;
}

std::optional<nlohmann::json> parse(std::string_view text) {
  auto parsed = read_json(text, JsonReadOptions{.duplicate_keys = DuplicateKeys::refuse});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool has_only_keys(const nlohmann::json& value, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional) {
  if (!value.is_object()) return false;
  for (const auto key : required) {
    if (!value.contains(key)) return false;
  }
  // The loop above finds missing keys, this one foreign keys: with "a" required and "b" optional,
  // an object holding "a" and "c" fails only here.
  for (const auto& [key, ignored] : value.items()) {
    const auto listed = [&](std::string_view known) { return known == key; };
    if (std::ranges::none_of(required, listed) && std::ranges::none_of(optional, listed)) return false;
  }
  return true;
}

// JSON values built from signed integers are stored as signed, so both storage kinds are checked.
// 4294967295 is accepted; 4294967296 and -1 are refused.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> as_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace morvane::strict_json
