#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace morvane::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr auto values = make_values();

std::uint8_t value_of(char c) { return values[static_cast<unsigned char>(c)]; }

// The body before the final quad: only alphabet characters. Several accumulators so
// the loop is bound by loads, not by one dependency chain.
bool body_is_alphabet(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  unsigned a = 0, b = 0, c = 0, d = 0;  // wide enough that the ORs need no casts
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a |= values[p[i]] | values[p[i + 4]];
    b |= values[p[i + 1]] | values[p[i + 5]];
    c |= values[p[i + 2]] | values[p[i + 6]];
    d |= values[p[i + 3]] | values[p[i + 7]];
  }
  for (; i < n; ++i) a |= values[p[i]];
  return ((a | b | c | d) & 0x80) == 0;
}

// Checks the final quad and returns how many bytes it carries (1 to 3).
std::optional<std::size_t> last_quad_size(std::string_view quad) {
  const std::uint8_t v0 = value_of(quad[0]);
  const std::uint8_t v1 = value_of(quad[1]);
  if (v0 == invalid || v1 == invalid) return std::nullopt;
  if (quad[2] == '=') {
    if (quad[3] != '=') return std::nullopt;
    if ((v1 & 0x0F) != 0) return std::nullopt;  // stray bits
    return 1;
  }
  const std::uint8_t v2 = value_of(quad[2]);
  if (v2 == invalid) return std::nullopt;
  if (quad[3] == '=') {
    if ((v2 & 0x03) != 0) return std::nullopt;  // stray bits
    return 2;
  }
  if (value_of(quad[3]) == invalid) return std::nullopt;
  return 3;
}

}  // namespace

std::optional<std::size_t> canonical_decoded_size(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t body = text.size() - 4;
  if (!body_is_alphabet(text.substr(0, body))) return std::nullopt;
  const auto tail = last_quad_size(text.substr(body));
  if (!tail) return std::nullopt;
  return body / 4 * 3 + *tail;
}

std::optional<std::string> decode_canonical(std::string_view text) {
  const auto size = canonical_decoded_size(text);
  if (!size) return std::nullopt;
  std::string out;
  out.resize(*size);
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::uint32_t v0 = value_of(text[i]);
    const std::uint32_t v1 = value_of(text[i + 1]);
    const std::uint32_t v2 = text[i + 2] == '=' ? 0 : value_of(text[i + 2]);
    const std::uint32_t v3 = text[i + 3] == '=' ? 0 : value_of(text[i + 3]);
    const std::uint32_t triple = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    out[o++] = static_cast<char>(triple >> 16);
    if (o < out.size()) out[o++] = static_cast<char>((triple >> 8) & 0xFF);
    if (o < out.size()) out[o++] = static_cast<char>(triple & 0xFF);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t triple = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[triple >> 18]);
    out.push_back(alphabet[(triple >> 12) & 0x3F]);
    out.push_back(alphabet[(triple >> 6) & 0x3F]);
    out.push_back(alphabet[triple & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t triple = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[triple >> 18]);
    out.push_back(alphabet[(triple >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(triple >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace morvane::base64
