/*
 * Reads a whole small file into memory or deletes one, and turns a failed system call into "path:
 * system text". A missing file is an ordinary result in both functions: the read returns a
 * `SmallFile` with `exists` false, and the delete succeeds.
 */
#include "startup/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace morvane::startup {
namespace {

std::unexpected<std::string> system_failure(const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
}

}  // namespace

std::expected<SmallFile, std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  SmallFile file;
  // Non-blocking, so that opening a FIFO returns at once and the regular-file check below can
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return file;
    return system_failure(path, errno);
  }
  file.exists = true;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_failure(path, errno);
  // No call has failed here, so errno says nothing useful; EINVAL supplies the text.
  if (!S_ISREG(info.st_mode)) return system_failure(path, EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    file.too_large = true;
    return file;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(path, errno);
    }
    if (got == 0) break;
    file.bytes.append(buffer, static_cast<std::size_t>(got));
    // The file grew while it was read.
    if (file.bytes.size() > max_bytes) {
      // Partial content is dropped, so `too_large` always comes with empty `bytes`.
      file.bytes.clear();
      file.too_large = true;
      break;
    }
  }
  return file;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_failure(path, errno);
  return {};
}

}  // namespace morvane::startup
