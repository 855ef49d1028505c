#pragma once
// Replaces a file so that a reader (or a crash) sees either the old content or the
// new, never a mixture: a temporary file in the same directory, mode 0600 before any
// byte is written, its data synced, renamed over the target, then the directory synced.
// An uncommitted temporary file is removed when the writer goes away.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane {

struct AtomicWriteError {
  enum class Stage { create, permissions, write, commit };
  Stage stage;
  std::string system_message;  // the operating system's own text
};

class AtomicFileWriter {
 public:
  // Creates the temporary file beside `target` (the directory must exist).
  static std::expected<AtomicFileWriter, AtomicWriteError> open(const std::filesystem::path& target);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  std::expected<void, AtomicWriteError> write(std::string_view bytes);
  // Syncs, renames over the target and syncs the directory. The writer is spent after it.
  std::expected<void, AtomicWriteError> commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool pending_ = false;  // the temporary file exists and belongs to us
};

// The whole sequence for callers with the bytes at hand.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace morvane
