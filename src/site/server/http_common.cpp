/*
 * Builds HTTP/1.1 answers as text, decodes and trims request paths, and runs a log whose callers
 * do not wait for its reader. The free functions share nothing between threads; the one value kept
 * between calls is a date text held per thread. In the log, callers append to a pending buffer
 * under a mutex, and a writer thread swaps that buffer out and writes it with the mutex released,
 * so a slow descriptor holds up that thread alone. Text that finds no room or cannot be written is
 * counted as dropped lines.
 */
#include "site/server/http_common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <ctime>

namespace morvane::site {

// Names are compared byte for byte, so "connection" would be added beside "Connection" rather than
// replace it. A new name goes to the end, which keeps the order in which headers are written.
void set_header(Headers& headers, std::string_view name, std::string value) {
  for (auto& [existing, content] : headers) {
    if (existing == name) {
      content = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [existing, content] : headers) {
    if (existing == name) return true;
  }
  return false;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::string http_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // Written once a second per thread, not once an answer.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  if (seconds == cached_second) return cached;
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so threads formatting dates at once do not share a
  // buffer. The day and month names that strftime writes follow the process's C locale.
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  cached_second = seconds;
  cached = text;
  return cached;
}

std::string serialize_answer(int status, const Headers& headers, std::string_view body, bool keep_alive, bool head, bool chunked_empty) {
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  bool connection_set = false;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
    // A Connection header from the caller wins: the default below is then left out and keep_alive
    // has no effect on the text.
    if (name == "Connection") connection_set = true;
  }
  out += "Date: ";
  out += http_date(std::chrono::system_clock::now());
  out += "\r\n";
  if (!connection_set) out += keep_alive ? "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n" : "Connection: close\r\n";
  if (chunked_empty && !head) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  // This is the closing chunk of an empty chunked body, so a caller that sets chunked_empty has to
  // pass an empty body; bytes after it would not belong to this answer.
  if (chunked_empty && !head) out += "0\r\n\r\n";
  if (!head) out += body;
  return out;
}

std::string logged_path(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  for (char& c : path) {
    // Spaces, control bytes and each byte of a non-ASCII character become '?', so the path stays
    // one word of the log line. What is left is plain ASCII, and the cut at 200 bytes splits no
    // character.
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  if (path.size() > 200) path = path.substr(0, 200) + "…";
  return path;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      bytes += text[index];
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes at index 0, since 0 + 2 is below 3,
    // while "%4" has size 2 and is refused.
    if (index + 2 >= text.size()) return std::nullopt;
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[index + 1]);
    const int low = nibble(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte of '/'. A decoded slash is thus ordinary content, and
    // callers split a path before they decode it if the two must differ.
    bytes += static_cast<char>(high * 16 + low);
    index += 2;
  }
  // The decoded bytes must be UTF-8.
  for (std::size_t index = 0; index < bytes.size();) {
    // The lead byte tells the sequence's length and its first payload bits, and each continuation
    // byte adds six more. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    const auto byte = static_cast<unsigned char>(bytes[index]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++index;
      continue;
    } else if ((byte & 0xe0) == 0xc0) {
      length = 2;
      code = byte & 0x1fu;
    } else if ((byte & 0xf0) == 0xe0) {
      length = 3;
      code = byte & 0x0fu;
    } else if ((byte & 0xf8) == 0xf0) {
      length = 4;
      code = byte & 0x07u;
    } else {
      return std::nullopt;
    }
    if (index + length > bytes.size()) return std::nullopt;
    for (std::size_t next = 1; next < length; ++next) {
      const auto continuation = static_cast<unsigned char>(bytes[index + next]);
      if ((continuation & 0xc0) != 0x80) return std::nullopt;
      code = (code << 6) | (continuation & 0x3fu);
    }
    // Refuses overlong forms, surrogates and codes past 0x10ffff. C0 AF, for one, would spell '/'
    // (0x2f) in two bytes, but 0x2f is below 0x80.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return std::nullopt;
    }
    index += length;
  }
  return bytes;
}

namespace {

// Counts newlines, so a last piece without one is not counted.
std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

}  // namespace

Log::Log(int fd, std::size_t held_bytes, std::chrono::milliseconds end_wait) : held_bytes_(held_bytes), end_wait_(end_wait), fd_(fd) {
  // A socket (the journal) is written with MSG_DONTWAIT. A pipe or a terminal is opened again as a
  // file of the log's own, non-blocking, so the flag does not reach whoever shares the original
  // (a shell's terminal); where that cannot be done, writes wait for room with poll and go out a
  // pipe's atomic size at a time. A regular file never holds a writer up for long.
  struct stat about {};
  if (::fstat(fd, &about) == 0 && !S_ISREG(about.st_mode)) {
    if (S_ISSOCK(about.st_mode)) {
      sink_ = Sink::socket;
    } else {
      const int flags = ::fcntl(fd, F_GETFL);
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      // Opening through /proc makes a new file description that inherits no flags, so O_APPEND has
      // to be carried over by hand. O_NOCTTY keeps a terminal from becoming the process's
      // controlling one.
      own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags >= 0 ? flags & O_APPEND : 0));
      if (own_fd_ >= 0) {
        fd_ = own_fd_;
        sink_ = Sink::nonblocking;
      } else {
        sink_ = flags >= 0 && (flags & O_NONBLOCK) != 0 ? Sink::nonblocking : Sink::blocking;
      }
    }
  }
  // Started last, because the thread reads fd_ and sink_ without the mutex; they must not change
  // from here on.
  writer_ = std::thread([this] { run(); });
}

Log::~Log() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    // The deadline is set under the same lock as ending_, so the writer cannot see the end without
    // its deadline. The descriptor is closed after the join, when nothing writes to it any more.
    end_by_ = std::chrono::steady_clock::now() + end_wait_;
  }
  wake_.notify_one();
  writer_.join();
  if (own_fd_ >= 0) ::close(own_fd_);
}

void Log::line(std::string_view text) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    // Bytes the writer has taken still count until they are written. With a bound of 10, 4 pending
    // and 3 being written, a text of 2 plus its newline makes 10 and fits; a text of 3 is dropped.
    if (pending_.size() + writing_ + text.size() + 1 > held_bytes_) {
      ++unreported_;
      ++dropped_;
      return;
    }
    note_dropped_locked();
    first = pending_.empty();
    pending_.append(text);
    pending_ += '\n';
  }
  if (first) wake_.notify_one();
}

std::uint64_t Log::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

// The caller holds mutex_. A line cut short by a failed write is ended first, so that the notice
// starts on a line of its own. dropped_ keeps the running total, while unreported_ starts again
// from zero.
void Log::note_dropped_locked() {
  if (unreported_ == 0) return;
  if (line_cut_) pending_ += '\n';
  line_cut_ = false;
  pending_ += "morvane-site: " + std::to_string(unreported_) + " log lines dropped (standard error was not being read)\n";
  unreported_ = 0;
}

bool Log::write_out(const std::string& text, std::size_t& written) {
  // Waits for room in steps of 100 ms, so that the end is seen; false once the end's wait is over
  // or the reader is gone.
  const auto wait_for_room = [this] {
    for (;;) {
      int timeout = 100;
      {
        const std::lock_guard lock(mutex_);
        if (ending_) {
          // Rounded up, so that a rest below one millisecond polls for 1 ms instead of counting as
          // over. With 37.2 ms left the poll waits 38 ms, not 100.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_by_ - std::chrono::steady_clock::now()).count();
          if (left <= 0) return false;
          timeout = static_cast<int>(std::min<long long>(timeout, left));
        }
      }
      pollfd room{fd_, POLLOUT, 0};
      const int ready = ::poll(&room, 1, timeout);
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && (room.revents & POLLOUT) != 0) return true;
      if (ready > 0 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
  };
  while (written < text.size()) {
    std::size_t size = text.size() - written;
    if (sink_ == Sink::blocking) {
      if (!wait_for_room()) return false;
      // Poll reports a pipe writable when this many bytes fit, so a write of at most PIPE_BUF does
      // not block after it.
      size = std::min<std::size_t>(size, PIPE_BUF);
    }
    const char* data = text.data() + written;
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE.
    const ssize_t result = sink_ == Sink::socket ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, data, size);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      const std::lock_guard lock(mutex_);
      // Lowered after each partial write, so line() regains room while a long text is still going
      // out.
      writing_ -= std::min(writing_, static_cast<std::size_t>(result));
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for_room()) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Log::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !pending_.empty(); });
    // Gives further lines up to 50 ms to join the batch. The wait releases the mutex, and the end
    // cuts it short.
    if (!ending_) wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return ending_; });
    std::string text;
    text.swap(pending_);
    writing_ = text.size();
    lock.unlock();
    std::size_t written = 0;
    const bool whole = write_out(text, written);
    lock.lock();
    writing_ = 0;
    if (!whole) {
      // What could not go out is counted; the note follows once a write goes through again.
      const std::size_t lost = count_lines(std::string_view(text).substr(written));
      // For "one\ntwo\n" stopped after 5 bytes, the rest "wo\n" counts one lost line, and the last
      // byte written, 't', shows that the line was cut.
      if (written > 0 && text[written - 1] != '\n') line_cut_ = true;
      unreported_ += lost;
      dropped_ += lost;
    } else if (pending_.empty()) {
      note_dropped_locked();
    }
    // A notice added just above makes pending_ non-empty, so the loop goes round once more to
    // write it, unless the deadline has passed; then what waits is counted as dropped.
    if (ending_ && (pending_.empty() || std::chrono::steady_clock::now() >= end_by_)) {
      dropped_ += count_lines(pending_);
      return;
    }
  }
}

}  // namespace morvane::site
