#pragma once
// URLs read by the WHATWG URL rules, as browsers read them: the connection links of the
// program's own schemes (non-special: the host is opaque and kept as written) and the relay
// base and targets (special "http"/"https"). Written here because no WHATWG URL library is
// packaged for the system; the tests hold it against Node's `URL` and `URLSearchParams`.
//
// Text is handled as UTF-8 bytes. Bytes that are not valid UTF-8 are read as U+FFFD, as a
// browser reads them. One part of the rules is left out: hosts of special schemes that
// hold non-ASCII characters (internationalised domain names) are refused instead of being
// converted to Punycode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::connection {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; an opaque host exactly as written
  std::optional<std::uint16_t> port;  // absent when not written or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"; "" when only "?" was written
  std::optional<std::string> fragment;  // without "#"; "" when only "#" was written

  bool special() const;
  std::string pathname() const;
  std::string href() const;
};

// Absent when the text is not a valid URL (relative text needs a base).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded: pairs split at "&" (empty pieces skipped), name and
// value split at the first "=", "+" read as a space, percent escapes decoded, the bytes
// then read as UTF-8 with U+FFFD for anything malformed.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The WHATWG UTF-8 decoder's output, encoded again: every malformed sequence becomes U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace morvane::connection
