/*
 * Parses URLs in the manner of the WHATWG URL Standard, with domains limited to ASCII, and writes
 * them back as text. parse_url cleans the input and walks it byte by byte through a state machine
 * that fills a Url; the host's text goes to parse_host, which reads it as IPv6, opaque, IPv4 or
 * domain. Credentials, path, query and fragment are percent-encoded as they are stored, so href
 * only joins the parts. parse_form_urlencoded works separately on a query's text. Nothing is kept
 * between calls.
 */
#include "connection/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace morvane::connection {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first. 'b' gives 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// In the parser these schemes treat a backslash as a slash and get a path of at least "/". Apart
// from "file" they also need a host.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes outside 0x20 to 0x7E are in each set, which covers all bytes of a non-ASCII character. '%'
// is in none, so an escape already in the text is not encoded a second time.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range from '[' to '^' also takes in the backslash and ']'.
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Appends the byte as it is or as '%' with two capital hex digits. A space, 0x20, splits into 2
// and 0 and becomes "%20".
void percent_encode(std::string& out, char byte, EncodeSet set) {
  const auto c = static_cast<unsigned char>(byte);
  if (!in_set(c, set)) {
    out.push_back(byte);
    return;
  }
  constexpr std::string_view digits = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0F]);
}

// Cannot fail: a '%' without two hex digits after it stays as it stands. "%41" becomes 'A', while
// "%4" is kept because i + 2 lies past the end. The result may be any bytes, not just valid UTF-8.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent decoding, so a '%' found here was either a stray one or written as "%25".
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- hosts ---------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the loops below can look ahead without a bounds check of their own.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" uses up one piece itself, so it stands for at least one zero and cannot be added to
    // eight written pieces.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Takes four digits at most. A fifth is neither ':' nor the end and is refused below.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read begin a dotted IPv4 tail, so the pointer goes back to read them as
      // decimal. The tail fills two pieces and must start at piece 6 or earlier.
      p -= length;
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            // "0" alone is accepted here, but a further digit after it is refused, so "01" fails.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8. The index
        // moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; "::" is taken by the branch above.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end and leaves zeros in between. "1::2" arrives with
    // 1 at index 0, 2 at index 2, compress = 2 and piece = 3, so one swap puts the 2 at index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written one ':', so both are needed only at the
      // start: "1:" and ":" and "2" make "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    unsigned value = address[i];
    do {
      hex.insert(hex.begin(), digits[value % 16]);
      value /= 16;
    } while (value != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Gives at least one part, since empty text yields one empty part; callers rely on this when they
// use back(). The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A number of an IPv4 address part: decimal, "0x" hexadecimal or "0" octal. Values past
// 2^32 are kept at 2^32 + 1, enough to be refused later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare "0x" has no digits left and counts as zero.
  if (input.empty()) return 0;
  // Capping after each digit keeps value * radix + digit far below the 64-bit limit, however long
  // the input is.
  constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(cap, value * radix + digit);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address, ignoring one final dot. "a.0x1f" does end in a
// number, so it goes to parse_ipv4 and is refused there because of "a". A last part such as "09"
// counts by its digits, although it is not valid octal.
bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number must fit its bytes: below 2^8 when there are four numbers, below 2^32 when it
  // stands alone. This also refuses the capped value.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Gives the host in its normal form, or nothing if it is refused. `opaque` is set for schemes that
// are not special: their host keeps its case and its escapes, and it may be empty.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (opaque) {
    if (std::ranges::any_of(input, [](char c) { return forbidden_host(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    std::string out;
    for (char c : input) percent_encode(out, c, EncodeSet::c0_control);
    return out;
  }
  // Domain to ASCII, for ASCII domains only.
  std::string domain = percent_decode(input);
  if (std::ranges::any_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return std::nullopt;
  std::ranges::transform(domain, domain.begin(), lower);
  if (domain.empty()) return std::nullopt;
  if (std::ranges::any_of(domain, [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // A domain that ends in a number is either a valid IPv4 address or no host at all.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- the parser ----------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view text, bool normalised = false) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || (!normalised && text[1] == '|'));
}

// The letter counts only when the text ends or a separator follows: "C:/x" does, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Path encoding leaves "%2e" as it was written, so escaped dots have to be recognised here.
bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
  std::string folded(segment);
  std::ranges::transform(folded, folded.begin(), lower);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// Removes the last segment. A file URL's lone drive letter stays and an empty path stays empty, so
// ".." cannot climb above the root.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The part of the URL that parse_url expects next. A state that meets a character belonging to its
// successor steps the pointer back, so the successor sees it again.
enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash, file_host,
  path_start, path, opaque_path, query, fragment,
};

// Trims both ends, drops tabs and line breaks inside and then repairs the UTF-8, so the state
// machine works on valid UTF-8 only.
std::string preprocess(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return utf8_with_replacement(cleaned);
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// Segments are stored without slashes: "a" and "" give "/a/". An empty list gives "" and not "/",
// which is how parse_link notices a link without a path.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) out += '/' + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  }
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  // An empty query differs from an absent one, so "?" is written even when nothing follows it.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Copies valid UTF-8 and writes one replacement for each malformed sequence, so it cannot fail.
std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    // The range allowed for the second byte. Some leads narrow it: 0xE0 and 0xF0 to shut out
    // overlong forms, 0xED to shut out surrogates, 0xF4 to stay within U+10FFFF.
    unsigned char lower_bound = 0x80;
    unsigned char upper_bound = 0xBF;
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower_bound = 0xA0;
      if (lead == 0xED) upper_bound = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower_bound = 0x90;
      if (lead == 0xF4) upper_bound = 0x8F;
    } else {
      // A continuation byte without a lead, or a byte that cannot start a valid sequence, such as
      // 0xC0 or 0xF5.
      out += replacement;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    bool valid = true;
    while (seen < needed) {
      const std::size_t at = i + 1 + seen;
      if (at >= bytes.size()) {
        valid = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[at]);
      if (next < lower_bound || next > upper_bound) {
        valid = false;
        break;
      }
      // The narrowed range applies to the second byte alone.
      lower_bound = 0x80;
      upper_bound = 0xBF;
      ++seen;
    }
    if (valid) {
      out.append(bytes.substr(i, needed + 1));
    } else {
      out += replacement;  // the bytes read so far form one malformed sequence
    }
    // The byte that broke a sequence is not consumed, as it may start a new character. E2 82 41
    // stops with seen = 1, so two bytes become one replacement and 'A' is read next.
    i += seen + 1;
  }
  return out;
}

// Keeps order and duplicates, so callers can count a name's occurrences. Empty pieces are skipped,
// and a piece without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view text) {
    std::string spaced(text);
    // Done before percent decoding, so that "%2B" still comes out as '+'.
    std::ranges::replace(spaced, '+', ' ');
    return utf8_with_replacement(percent_decode(spaced));
  };
  for (auto piece : split(query, '&')) {
    if (piece.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c".
    const auto equals = piece.find('=');
    const auto name = piece.substr(0, equals);
    const auto value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

// Gives nothing when the text is refused. `base` may be null and is only read; the relative states
// use it without a test because they are entered only when there is one.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const std::size_t length = input.size();
  Url url;
  State state = State::scheme_start;
  // Text of the part being read, emptied once that part has been stored.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  constexpr int eof = -1;

  // The pointer may step back to one before the start ("start over").
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer >= 0 && static_cast<std::size_t>(pointer) < length
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : eof;
    const auto remaining = [&]() -> std::string_view {
      const auto next = static_cast<std::size_t>(pointer + 1);
      return next < length ? std::string_view(input).substr(next) : std::string_view();
    };
    const auto from_here = [&]() -> std::string_view {
      return c == eof ? std::string_view() : std::string_view(input).substr(static_cast<std::size_t>(pointer));
    };
    // Computed before the switch, so it is out of date in a step that sets url.scheme. The scheme
    // and relative states therefore ask url.special() again.
    const bool special = url.special();
    const bool slash = c == '/' || (special && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (c != eof && is_alpha(static_cast<char>(c))) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (c != eof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
                         c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            // Skips the first slash; the character after it decides between a host and a path.
            ++pointer;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No ':' ended the scheme, so the text has none. The loop's increment turns -1 into 0
          // and reading starts over.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Without a base there is nothing to resolve against, and a base with an opaque path can
        // take only a new fragment.
        if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts as a copy of the base and then drops what the reference replaces. An empty
          // reference keeps path and query, "?" replaces the query, and "c" on "/a/b" removes "b"
          // and gives "/a/c".
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // After a single slash the host, port and credentials stay and the path starts anew.
          // RelayClient::request depends on this for its "/v1/..." paths.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it goes back in encoded.
          // "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates name and password; a later one is stored as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == eof || slash || c == '?' || c == '#') {
          // Credentials must be followed by a host.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The text since the last '@' is host and port, so it is read again by the host state.
          // The extra 1 makes up for the loop's increment.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Inside brackets a ':' belongs to an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::port;
        } else if (c == eof || slash || c == '?' || c == '#') {
          --pointer;
          if (special && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (c != eof && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == eof || slash || c == '?' || c == '#') {
          // A ':' with no digits after it leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char digit : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(digit - '0');
              // Tested at each digit, so `value` is at most 65535 before it is multiplied and
              // cannot overflow.
              if (value > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            // A reference that starts with a drive letter replaces the base's whole path, not just
            // its last segment.
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_here()) && !base->path.empty() &&
                is_windows_drive_letter(base->path[0], true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            url.host = parse_host(buffer, false);
            if (!url.host) return std::nullopt;
            // For files, "localhost" means the same as no host.
            if (*url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (c == eof || slash || c == '?' || c == '#') {
          // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
          // "/a/b/.." becomes "/a/". Before another slash it adds nothing, so "/a/./b" becomes
          // "/a/b".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Stores a leading "C|" as "C:", the form that shorten_path and the file states look
            // for.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          percent_encode(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          // An opaque path is not split into segments, and its dots and spaces stay as they are.
          percent_encode(url.opaque_path, static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == eof) {
          // The states leading here have set the query to "" first, so there is a value to append
          // to; the same holds for the fragment below.
          std::string& query = *url.query;
          for (char b : buffer) percent_encode(query, b, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        // A further '#' is ordinary text here and is kept unencoded.
        if (c != eof) percent_encode(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // Ends the loop once the end of the input has been handled. A state that stepped back there
    // leaves the pointer below `length`, so its successor gets to see the end as well.
    if (pointer >= static_cast<std::ptrdiff_t>(length)) break;
  }
  return url;
}

}  // namespace morvane::connection
