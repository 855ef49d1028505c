#pragma once
// What both of the site's HTTP servers share: answers written as the site has always written
// them (header names, order and casing included), the request log line, and the bounded reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::site {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets a header, keeping the place of one already there of the same name.
void set_header(Headers& headers, std::string_view name, std::string value);
bool has_header(const Headers& headers, std::string_view name);

const char* reason_phrase(int status);
// The date as an HTTP Date header writes it: "Mon, 04 Jan 2027 06:11:53 GMT".
std::string http_date(std::chrono::system_clock::time_point when);


// The bytes of a whole answer: the status line, the headers, then Date and the connection's
// fate, then the body (left out for HEAD, but counted).
std::string serialize_answer(int status, const Headers& headers, std::string_view body, bool keep_alive, bool head = false,
                             bool chunked_empty = false);

// The path as it may appear in a log: no query, no control characters, bounded.
std::string logged_path(std::string_view target);

// decodeURIComponent: percent escapes decoded, which must spell UTF-8; nothing when they do not.
std::optional<std::string> percent_decode(std::string_view text);

// Lines to standard error, whole, from any thread, without ever waiting for the reader. They go
// out together at most 50 ms after the first of them (a write to a pipe or the journal costs the
// same for one line as for many), from a thread of the log's own, without blocking: a reader that
// stops reading costs memory up to `held_bytes`, and lines beyond that are dropped and counted;
// once writing works again a line says how many went. At the end whatever waits gets `end_wait`
// to go out.
class Log {
 public:
  static constexpr std::size_t default_held_bytes = 1024 * 1024;
  explicit Log(int fd = 2, std::size_t held_bytes = default_held_bytes,
               std::chrono::milliseconds end_wait = std::chrono::milliseconds(2'000));
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void line(std::string_view text);
  // Lines dropped so far, reported or not.
  std::uint64_t dropped() const;

 private:
  enum class Sink { blocking, nonblocking, socket };
  void run();
  // Writes `text` from `written` on; false once the rest cannot go out (the reader went away, or
  // the end's wait is over).
  bool write_out(const std::string& text, std::size_t& written);
  void note_dropped_locked();

  const std::size_t held_bytes_;
  const std::chrono::milliseconds end_wait_;
  int fd_ = -1;
  int own_fd_ = -1;
  Sink sink_ = Sink::blocking;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  std::size_t writing_ = 0;  // bytes the writer has taken and not written yet
  std::uint64_t unreported_ = 0;
  std::uint64_t dropped_ = 0;
  bool line_cut_ = false;  // a write stopped inside a line
  bool ending_ = false;
  std::chrono::steady_clock::time_point end_by_{};
  std::thread writer_;
};

}  // namespace morvane::site
