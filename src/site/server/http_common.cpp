#include "site/server/http_common.hpp"

#include <unistd.h>

#include <ctime>

namespace morvane::site {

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
    if (name == "Connection") connection_set = true;
  }
  out += "Date: ";
  out += http_date(std::chrono::system_clock::now());
  out += "\r\n";
  if (!connection_set) out += keep_alive ? "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n" : "Connection: close\r\n";
  if (chunked_empty && !head) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  if (chunked_empty && !head) out += "0\r\n\r\n";
  if (!head) out += body;
  return out;
}

std::string logged_path(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  for (char& c : path) {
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
    bytes += static_cast<char>(high * 16 + low);
    index += 2;
  }
  // The decoded bytes must be UTF-8.
  for (std::size_t index = 0; index < bytes.size();) {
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
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return std::nullopt;
    }
    index += length;
  }
  return bytes;
}

namespace {

void write_all(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (result <= 0) return;
    written += static_cast<std::size_t>(result);
  }
}

}  // namespace

Log::Log() : writer_([this] { run(); }) {}

Log::~Log() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Log::line(std::string_view text) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    first = pending_.empty();
    pending_.append(text);
    pending_ += '\n';
  }
  if (first) wake_.notify_one();
}

void Log::flush() {
  std::string text;
  {
    const std::lock_guard lock(mutex_);
    text.swap(pending_);
  }
  write_all(text);
}

void Log::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !pending_.empty(); });
    if (!ending_) wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return ending_; });
    std::string text;
    text.swap(pending_);
    const bool end = ending_;
    lock.unlock();
    write_all(text);
    lock.lock();
    if (end && pending_.empty()) return;
  }
}

}  // namespace morvane::site
