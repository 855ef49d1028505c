#include "host/evidence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::host {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// Plain write without fsync: the file is rewritten every few seconds and only a reader's
// view must be atomic, which the rename gives.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace

std::string evidence_text(const nlohmann::json& status) {
  // Display names come from the system; a bad byte must not cost the whole file.
  return status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> save_evidence(const std::filesystem::path& directory, const nlohmann::json& status) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.message());
  const auto temporary = directory / evidence_temporary_name;
  if (auto written = write_whole(temporary, evidence_text(status)); !written) return written;
  std::filesystem::rename(temporary, directory / evidence_file_name, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace morvane::host
