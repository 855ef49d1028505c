#pragma once
// Every file the program writes goes through here. A reader (or a crash) sees either the
// old content or the new, never a mixture: a temporary file is created exclusively under
// a fresh random name beside the target (so a planted file or link of that name is never
// opened, let alone followed), given its mode before any byte is written, renamed over the
// target, and optionally synced with its directory. An uncommitted temporary file is
// removed when the writer goes away; one left by a killed process is removed at the next
// start by `remove_stale_temporaries`.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

struct AtomicWriteError {
  enum class Stage { create, permissions, write, commit };
  Stage stage;
  std::string system_message;  // the operating system's own text
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Flush the data and the directory to disk before reporting success. Diagnostic files
  // rewritten every few seconds only need a reader's view to be atomic, which the rename gives.
  bool durable = true;
};

class AtomicFileWriter {
 public:
  // Creates the temporary file beside `target` (the directory must exist).
  static std::expected<AtomicFileWriter, AtomicWriteError> open(const std::filesystem::path& target,
                                                                AtomicWriteOptions options = {});

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  std::expected<void, AtomicWriteError> write(std::string_view bytes);
  // Renames over the target (syncing first when durable). The writer is spent after it.
  std::expected<void, AtomicWriteError> commit();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd, bool durable);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool durable_ = true;
  bool pending_ = false;  // the temporary file exists and belongs to us
};

// The whole sequence for callers with the bytes at hand.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                            AtomicWriteOptions options = {});

// The temporary names of the writer: "." + the target's file name + "." + six random
// letters or digits.
bool is_temporary_name_for(std::string_view entry_name, std::string_view target_name);

// Removes from `directory` the temporary files that writes of `target_names` left behind
// when they were cut off. Only regular files owned by `owner` whose names follow the
// writer's pattern are removed; links, folders and other users' files are left alone and
// nothing is followed. Only for start-up, while no writer of this process can be busy.
// Returns how many files were removed; a missing directory removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& directory, std::span<const std::string_view> target_names,
                                     uid_t owner);

}  // namespace morvane
