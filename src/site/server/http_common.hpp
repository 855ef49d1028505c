#pragma once
// What both of the site's HTTP servers share: answers written as the site has always written
// them (header names, order and casing included), the request log line, and the bounded reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Lines to standard error, whole, from any thread.
class Log {
 public:
  void line(std::string_view text);
};

}  // namespace morvane::site
