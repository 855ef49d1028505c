/*
 * Replaces a file by filling a temporary beside it and renaming that over the target, so the
 * target's name leads to the old content or the new, not to a mixture. The order is open, any
 * number of writes, then commit; a writer destroyed before its rename succeeded deletes the
 * temporary. remove_stale_temporaries clears what a process that died in between left behind,
 * recognising the name pattern that open builds.
 */
#include "storage/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// Must equal the number of X characters in the pattern open builds, or is_temporary_name_for stops
// recognising the leftovers.
constexpr std::size_t random_suffix_length = 6;  // mkostemp's "XXXXXX"

std::unexpected<AtomicWriteError> failure(AtomicWriteError::Stage stage, int error) {
  return std::unexpected(AtomicWriteError{stage, std::strerror(error)});
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  // A bare file name has an empty parent path, which cannot be opened as a directory, so "."
  // stands in for it.
  return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class DirectoryHandle {
 public:
  explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
  ~DirectoryHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd, bool durable)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), durable_(durable), pending_(true) {}

// The source is left with fd_ at -1 and pending_ false, so its destructor does nothing. Otherwise
// it would close the descriptor and delete the temporary that the new writer is using.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      durable_(other.durable_),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// The descriptor and the temporary are tracked apart because commit closes before it renames:
// after a failed rename fd_ is already -1, but the temporary still has to go. A second call finds
// nothing to do.
void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (pending_) {
    ::unlink(temporary_.c_str());
    pending_ = false;
  }
}

std::expected<AtomicFileWriter, AtomicWriteError> AtomicFileWriter::open(const std::filesystem::path& target,
                                                                         AtomicWriteOptions options) {
  // A hidden name with a random suffix beside the target, so the rename stays on one file
  // system. mkostemp creates with O_CREAT | O_EXCL: an existing name, a link among them, is
  // never opened and another name is tried.
  std::string pattern = (directory_of(target) / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen suffix into its argument, so it needs a writable buffer with a
  // terminating null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return failure(AtomicWriteError::Stage::create, errno);
  // The writer takes ownership before fchmod, so a failure there closes and deletes the temporary
  // through the destructor.
  AtomicFileWriter writer(target, std::filesystem::path(buffer.data()), fd, options.durable);
  // Set explicitly: the mode must not depend on mkostemp's habit or the process umask.
  if (::fchmod(fd, options.mode) != 0) return failure(AtomicWriteError::Stage::permissions, errno);
  return writer;
}

std::expected<void, AtomicWriteError> AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return failure(AtomicWriteError::Stage::write, EBADF);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(AtomicWriteError::Stage::write, errno);
    }
    // A write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with
    // the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, AtomicWriteError> AtomicFileWriter::commit() {
  if (fd_ < 0) return failure(AtomicWriteError::Stage::commit, EBADF);
  // The content is synced before the rename; otherwise a crash could leave the target's name on
  // data that had not reached the disk.
  if (durable_ && ::fsync(fd_) != 0) return failure(AtomicWriteError::Stage::commit, errno);
  // fd_ is cleared whatever close returns, because Linux releases the descriptor even on an error,
  // and a second close could hit a number already reused.
  const int closed = ::close(std::exchange(fd_, -1));
  // close can report a delayed write error, so the rename is skipped and the target keeps its old
  // content.
  if (closed != 0) return failure(AtomicWriteError::Stage::commit, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failure(AtomicWriteError::Stage::commit, errno);
  pending_ = false;  // the temporary name no longer exists
  if (!durable_) return {};
  // The rename is a change to the directory, which needs its own sync to survive a crash. An error
  // from here on is reported although the target already has the new content.
  const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(AtomicWriteError::Stage::commit, errno);
  const int synced = ::fsync(dir);
  // Saved first because close may overwrite errno.
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return failure(AtomicWriteError::Stage::commit, sync_error);
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                            AtomicWriteOptions options) {
  auto writer = AtomicFileWriter::open(target, options);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Returning early destroys the writer, which removes the temporary and leaves the target as it
  // was.
  if (auto written = writer->write(bytes); !written) return written;
  return writer->commit();
}

bool is_temporary_name_for(std::string_view entry_name, std::string_view target_name) {
  // For the target "a.json" the name must have 1 + 6 + 1 + 6 = 14 characters, as ".a.json.Ab12Cd"
  // has. The exact length also keeps the substr and front calls below in range.
  if (target_name.empty() || entry_name.size() != 1 + target_name.size() + 1 + random_suffix_length) return false;
  if (entry_name.front() != '.' || entry_name.substr(1, target_name.size()) != target_name) return false;
  const auto rest = entry_name.substr(1 + target_name.size());
  return rest.front() == '.' && std::ranges::all_of(rest.substr(1), is_letter_or_digit);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& directory, std::span<const std::string_view> target_names,
                                     uid_t owner) {
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // On success the stream owns dir_fd and closes it with closedir, so it is closed by hand only
  // when fdopendir fails. It stays usable for fstatat and unlinkat while dir lives.
  DirectoryHandle dir(::fdopendir(dir_fd));
  if (!dir.get()) {
    ::close(dir_fd);
    return 0;
  }
  // Names first, removal after: unlinking while reading a directory stream may skip entries.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (std::ranges::none_of(target_names, [&](std::string_view target) { return is_temporary_name_for(name, target); })) {
      continue;
    }
    struct stat info{};
    // A link is examined itself, not its destination, and so fails the regular-file test below. An
    // entry that has vanished meanwhile is skipped.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner) continue;
    stale.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;  // removes a name, never what a link points to
  }
  return removed;
}

}  // namespace morvane
