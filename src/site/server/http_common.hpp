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

// Lines to standard error, whole, from any thread. They go out together at most 50 ms after the
// first of them: a write to a pipe or the journal costs the same for one line as for many, and
// under load that is most of what a line costs. Whatever waits is written before the log ends.
class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void line(std::string_view text);
  void flush();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool ending_ = false;
  std::thread writer_;
};

}  // namespace morvane::site
