/*
 * Parses JSON text in one forward pass, either into a nlohmann value or, in check-only mode, just
 * to validate it. Reader keeps a position in the text and an explicit stack of open containers:
 * parse_document reads a scalar or opens a container, and attach hands each finished value to the
 * innermost frame or makes it the root. A failing step records its reason in error_ and returns
 * false, which the callers pass up unchanged to run. A Reader serves one run only, since position,
 * stack and completion flag are not reset.
 */
#include "base/json_reader.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

using nlohmann::json;

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Nonzero exactly when some byte of v is zero: subtracting one from a zero byte sets its top bit,
// and ~v drops bytes whose top bit was set before. A borrow can also mark the byte above a zero
// one, so the result tells whether there is a zero byte, not where.
constexpr std::uint64_t has_zero_byte(std::uint64_t v) { return (v - ones) & ~v & highs; }

// True when any of the eight bytes ends a plain run inside a string: a quote, a
// backslash, a control character or the first byte of a multi-byte sequence.
constexpr bool has_string_special(std::uint64_t v) {
  // XOR with a repeated character turns each match into a zero byte: a quote, 0x22, becomes 0x22 ^
  // 0x22 = 0.
  const std::uint64_t quote = has_zero_byte(v ^ (ones * '"'));
  const std::uint64_t backslash = has_zero_byte(v ^ (ones * '\\'));
  // The same borrow test with 0x20 instead of 1 catches bytes below 0x20: 0x0A - 0x20 wraps to
  // 0xEA, whose top bit is set.
  const std::uint64_t control = (v - ones * 0x20) & ~v & highs;
  return (quote | backslash | control | (v & highs)) != 0;
}

// strtod under the "C" locale: the program runs with the user's locale once GTK is up,
// and a decimal comma must never change how a JSON number reads.
double parse_double_c_locale(const std::string& text) {
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const double value = strtod_l(text.c_str(), nullptr, c_locale);
  freelocale(c_locale);
  return value;
}

class Reader {
 public:
  // A reader that only checks builds no values: strings are scanned, not copied, and
  // containers stay empty.
  Reader(std::string_view text, JsonReadOptions options, bool check_only = false)
      : text_(text), options_(options), check_only_(check_only) {}

  std::expected<json, JsonReadError> run() {
    // nlohmann skips a leading byte order mark; so do we, so both readers agree.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    json root;
    if (!parse_document(root)) return std::unexpected(error_);
    skip_whitespace();
    // Only whitespace may follow the root value, so "1 2" is a syntax error.
    if (pos_ != text_.size()) return std::unexpected(JsonReadError::syntax);
    return root;
  }

 private:
  // One open container. In check-only mode the value stays empty, but its type still decides which
  // separator and closing bracket are accepted.
  struct Frame {
    json value;
    std::string key;  // objects: the key whose value is being read
  };

  bool fail(JsonReadError error = JsonReadError::syntax) {
    error_ = error;
    return false;
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool expect_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
  }

  // Places a finished value into the innermost open container, or makes it the root.
  bool attach(json&& value, json& root) {
    if (stack_.empty()) {
      root = std::move(value);
      done_ = true;
      return true;
    }
    // Nothing is stored when only checking, so the duplicate test below is not reached in this
    // mode either.
    if (check_only_) return true;
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.get_ref<json::array_t&>().push_back(std::move(value));
      return true;
    }
    auto& object = top.value.get_ref<json::object_t&>();
    if (options_.duplicate_keys == DuplicateKeys::refuse) {
      // A repeated key is noticed only when its value is complete, so a syntax error inside that
      // value is reported first.
      if (!object.emplace(std::move(top.key), std::move(value)).second) return fail(JsonReadError::duplicate_key);
    } else {
      object.insert_or_assign(std::move(top.key), std::move(value));
    }
    return true;
  }

  // Iterative on purpose: nesting depth costs heap, never stack.
  bool parse_document(json& root) {
    for (;;) {
      skip_whitespace();
      if (pos_ >= text_.size()) return fail();
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        // Counts the containers already open: with a limit of 2, "[[" is accepted and a third
        // bracket gives too_deep.
        if (stack_.size() >= options_.max_depth) return fail(JsonReadError::too_deep);
        ++pos_;
        stack_.push_back(Frame{c == '{' ? json::object() : json::array(), {}});
        skip_whitespace();
        // An empty container must be closed here, because the value loop would take the closing
        // bracket for the start of a scalar and fail.
        if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          if (!close_container(root)) return false;
        } else if (c == '{') {
          if (!read_key()) return false;
          continue;
        } else {
          continue;
        }
      } else {
        json value;
        if (!parse_scalar(value)) return false;
        if (!attach(std::move(value), root)) return false;
      }
      // After a value: a separator or the end of one or more containers.
      for (;;) {
        if (done_) return true;
        skip_whitespace();
        if (pos_ >= text_.size()) return fail();
        const char next = text_[pos_++];
        const bool in_object = stack_.back().value.is_object();
        // A comma leads back to the outer loop, which insists on a value. That refuses trailing
        // commas: in "[1,]" the bracket is no scalar, and in an object read_key finds no quote.
        if (next == ',') {
          if (in_object && !read_key()) return false;
          break;
        }
        if (next != (in_object ? '}' : ']')) return fail();
        if (!close_container(root)) return false;
      }
    }
  }

  // The value is moved out before its frame is popped, so that attach sees the parent container on
  // top, with the key this value belongs to still waiting there.
  bool close_container(json& root) {
    json value = std::move(stack_.back().value);
    stack_.pop_back();
    return attach(std::move(value), root);
  }

  // Leaves the position just after the colon and the key in the innermost frame, where attach
  // picks it up once the value is done.
  bool read_key() {
    skip_whitespace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
    ++pos_;
    std::string key;
    if (!read_string_body(key)) return false;
    skip_whitespace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
    ++pos_;
    stack_.back().key = std::move(key);
    return true;
  }

  bool parse_scalar(json& out) {
    const char c = text_[pos_];
    switch (c) {
      case '"': {
        ++pos_;
        std::string value;
        if (!read_string_body(value)) return false;
        out = std::move(value);
        return true;
      }
      case 't':
        // The result is set before the word is checked; on a mismatch the false return makes the
        // caller drop it.
        out = true;
        return expect_literal("true");
      case 'f':
        out = false;
        return expect_literal("false");
      case 'n':
        out = nullptr;
        return expect_literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail();
    }
  }

  bool read_hex4(std::uint32_t& out) {
    // pos_ never passes the end of the text, so this subtraction cannot wrap around.
    if (text_.size() - pos_ < 4) return fail();
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail();
    }
    return true;
  }

  // Spreads the code point over lead and continuation bytes, six bits in each of the latter:
  // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates must not get here;
  // read_escape has refused or combined them.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool read_escape(std::string& out) {
    if (pos_ >= text_.size()) return fail();
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return fail();
          pos_ += 2;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail();
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail();
    }
  }

  // One UTF-8 sequence starting at a byte >= 0x80, checked by the Unicode table of
  // well-formed sequences (no overlong forms, no surrogates, nothing above U+10FFFF).
  bool read_multibyte(std::string& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = byte(pos_);
    std::size_t length = 0;
    // Only the second byte ever has a narrower range than 80 to BF. E0 needs at least A0 and F0 at
    // least 90, which shuts out overlong forms; ED stops at 9F, before the surrogates, and F4 at
    // 8F, at U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail();
    }
    if (text_.size() - pos_ < length) return fail();
    const unsigned char second = byte(pos_ + 1);
    if (second < low || second > high) return fail();
    for (std::size_t i = 2; i < length; ++i) {
      const unsigned char next = byte(pos_ + i);
      if (next < 0x80 || next > 0xBF) return fail();
    }
    if (!check_only_) out.append(text_.data() + pos_, length);
    pos_ += length;
    return true;
  }

  // Reads up to and including the closing quote.
  bool read_string_body(std::string& out) {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
      // Finds the longest stretch that can be copied unchanged: eight bytes at a time until a word
      // holds a special byte, then singly to locate it or to finish the last few bytes.
      std::size_t run = pos_;
      while (size - run >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + run, 8);
        if (has_string_special(word)) break;
        run += 8;
      }
      while (run < size) {
        const auto c = static_cast<unsigned char>(data[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      if (!check_only_) out.append(data + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= size) return fail();
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail();
      } else if (!read_multibyte(out)) {
        return false;
      }
    }
  }

  // Same number types as nlohmann: integers without fraction or exponent become
  // unsigned (or signed when negative) and fall back to a double when they do not fit.
  bool read_number(json& out) {
    const std::size_t start = pos_;
    const auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (!digit(pos_)) return fail();
    // A leading zero ends the integer part, so in "01" the 1 is left over and refused as a missing
    // separator or as trailing text.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) return fail();
      while (digit(pos_)) ++pos_;
      is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return fail();
      while (digit(pos_)) ++pos_;
      is_float = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Negative integers are stored as int64 and others as uint64. One that does not fit, such as
    // 18446744073709551616, fails the conversion and drops through to the double below.
    if (!is_float) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          out = value;
          return true;
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    // from_chars gives the same error for too large and too small and leaves the value unset.
    // strtod tells them apart: 1e400 becomes infinity and is refused below, 1e-400 becomes 0. The
    // copy supplies the terminating null it needs.
    if (result.ec == std::errc::result_out_of_range) {
      value = parse_double_c_locale(std::string(first, last));
    } else if (result.ec != std::errc{} || result.ptr != last) {
      return fail();
    }
    // Like nlohmann: a number too large for a double is refused, a tiny one becomes 0.
    if (!std::isfinite(value)) return fail();
    out = value;
    return true;
  }

  std::string_view text_;
  JsonReadOptions options_;
  bool check_only_ = false;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool done_ = false;
  JsonReadError error_ = JsonReadError::syntax;
};

}  // namespace

std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text, JsonReadOptions options) {
  return Reader(text, options).run();
}

std::expected<void, JsonReadError> check_json(std::string_view text, std::size_t max_depth) {
  // The placeholder value built by run is thrown away; only success or the error counts.
  auto checked = Reader(text, {DuplicateKeys::last_wins, max_depth}, true).run();
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace morvane
