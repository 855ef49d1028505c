/*
 * Writes a nlohmann value as compact JSON by walking it recursively and appending to one output
 * string. Objects, arrays and strings are handled here, while numbers, literals and ordinary
 * binary values go through nlohmann's dump. verbatim_json wraps finished JSON text in a binary
 * value with a special subtype, which write_value recognises and copies straight into the output.
 */
#include "base/json_writer.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvane {
namespace {

// Marks a binary value as JSON text to be written as it is.
constexpr std::uint64_t verbatim_subtype = 0x4A534F4E;  // "JSON"

// Accepts well-formed UTF-8 only, the precondition for copying a string's bytes unchanged in
// write_string.
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The sequence must end inside the text: with a size of 2, a lead byte E2 at index 0 needs two
    // more bytes, and 0 + 2 >= 2 refuses it.
    if (i + needed >= size) return false;
    for (std::size_t k = 1; k <= needed; ++k) {
      const unsigned char next = bytes[i + k];
      if (next < low || next > high) return false;
      // The narrowed range holds for the second byte only; later ones may be anything from 80 to
      // BF.
      low = 0x80;
      high = 0xBF;
    }
    i += needed + 1;
  }
  return true;
}

void write_string(std::string& out, const std::string& text) {
  // Malformed text is left to nlohmann, whose replace handler puts U+FFFD in place of bad bytes,
  // so that the output stays valid.
  if (!valid_utf8(text)) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain run before the character to escape and starts the next run after it. For
    // a"b this appends a, then the escaped quote, and the append after the loop adds b.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr std::string_view digits = "0123456789abcdef";
        out += "\\u00";
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
      }
    }
  }
  out.append(text, run, std::string::npos);
  out.push_back('"');
}

// Recurses once per nesting level, so the depth of the value costs stack.
void write_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == verbatim_subtype) {
        // No quoting and no check here: the bytes must already be one complete JSON value, or the
        // whole output is broken.
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      break;
    }
    default:
      break;
  }
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bytes of the verbatim texts inside a value: the text around them is small, and
// growing the output past a text of many megabytes would copy it again.
std::size_t verbatim_bytes(const nlohmann::json& value) {
  if (value.is_binary()) return value.get_binary().size();
  std::size_t total = 0;
  if (value.is_structured()) {
    for (const auto& item : value) total += verbatim_bytes(item);
  }
  return total;
}

}  // namespace

std::string write_json(const nlohmann::json& value) {
  std::string out;
  // The extra 4096 bytes are room for the surrounding text; if it needs more, the string simply
  // grows.
  if (const auto verbatim = verbatim_bytes(value); verbatim > 0) out.reserve(verbatim + 4096);
  write_value(out, value);
  return out;
}

nlohmann::json verbatim_json(std::vector<std::uint8_t> checked_text) {
  return nlohmann::json::binary(std::move(checked_text), verbatim_subtype);
}

}  // namespace morvane
