#include "storage/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace morvane {
namespace {

std::unexpected<AtomicWriteError> failure(AtomicWriteError::Stage stage, int error) {
  return std::unexpected(AtomicWriteError{stage, std::strerror(error)});
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), pending_(true) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (pending_) {
    ::unlink(temporary_.c_str());
    pending_ = false;
  }
}

std::expected<AtomicFileWriter, AtomicWriteError> AtomicFileWriter::open(const std::filesystem::path& target) {
  // A hidden name with a random suffix beside the target, so the rename stays on one file system.
  const auto directory = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return failure(AtomicWriteError::Stage::create, errno);
  AtomicFileWriter writer(target, std::filesystem::path(buffer.data()), fd);
  // mkostemp already uses 0600, but that is its habit, not a promise we rely on.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return failure(AtomicWriteError::Stage::permissions, errno);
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
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, AtomicWriteError> AtomicFileWriter::commit() {
  if (fd_ < 0) return failure(AtomicWriteError::Stage::commit, EBADF);
  if (::fsync(fd_) != 0) return failure(AtomicWriteError::Stage::commit, errno);
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) return failure(AtomicWriteError::Stage::commit, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failure(AtomicWriteError::Stage::commit, errno);
  pending_ = false;  // the temporary name no longer exists
  const auto directory = target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(AtomicWriteError::Stage::commit, errno);
  const int synced = ::fsync(dir);
  const int sync_error = errno;
  ::close(dir);
  if (synced != 0) return failure(AtomicWriteError::Stage::commit, sync_error);
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto writer = AtomicFileWriter::open(target);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto written = writer->write(bytes); !written) return written;
  return writer->commit();
}

}  // namespace morvane
