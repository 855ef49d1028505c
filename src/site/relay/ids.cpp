/*
 * Makes and checks the identifiers and tokens the relay uses. UUIDs are brought to one lowercase
 * hyphenated spelling, tested against a stricter form or newly made from random bytes. Tokens are
 * random bytes in unpadded base64url; token_digest() reduces one to its SHA-256, and
 * token_matches() compares that with a digest kept as hexadecimal. The most recent digest is
 * remembered per thread, so checking the same token again costs no second hash.
 */
#include "site/relay/ids.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace morvane::site {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the 8-4-4-4-12 layout alone; either letter case passes, and version and variant are not
// looked at.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t index = 0; index < 36; ++index) {
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? text[index] != '-' : !is_hex(text[index])) return false;
  }
  return true;
}

// A character's position is its 6-bit value: A is 0, a is 26, 0 is 52, - is 62 and _ is 63.
// Encoding and decoding both rely on this order.
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Accepts 32 bare digits, the hyphenated form, that form in braces, or that form after
// "urn:uuid:". The branches only cut the text; hyphenated() then judges the result, so "{...}"
// around anything else still gives nullopt.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string candidate(text);
  bool bare = text.size() == 32;
  for (const char c : text) bare = bare && is_hex(c);
  if (bare) {
    candidate = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" + std::string(text.substr(12, 4)) +
                "-" + std::string(text.substr(16, 4)) + "-" + std::string(text.substr(20));
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    candidate = std::string(text.substr(1, 36));
  } else if (text.starts_with("urn:uuid:")) {
    candidate = std::string(text.substr(9));
  }
  if (!hyphenated(candidate)) return std::nullopt;
  for (char& c : candidate) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return candidate;
}

// Takes only the hyphenated form. Index 14 is the first digit of the third group, the version, and
// index 19 the first of the fourth, the variant. The all-zero and all-f values would fail those
// tests, so they are let in by name.
bool schema_uuid(std::string_view text) {
  if (!hyphenated(text)) return false;
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("no random bytes to be had");
}

std::string new_id() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  // Sets the marks of a random (version 4) UUID and leaves the other 122 bits random: 0xff becomes
  // 0x4f here and 0xbf in byte 8, so schema_uuid() accepts the result.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < 16; ++index) {
    // Two digits per byte put the hyphens after 8, 12, 16 and 20 digits.
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += digits[bytes[index] >> 4];
    text += digits[bytes[index] & 0x0f];
  }
  return text;
}

std::string base64url(std::string_view bytes) {
  std::string text;
  // The exact length without padding, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t index = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; index + 3 <= bytes.size(); index += 3) {
    const unsigned value = (unsigned{byte(index)} << 16) | (unsigned{byte(index + 1)} << 8) | byte(index + 2);
    text += url_alphabet[(value >> 18) & 63];
    text += url_alphabet[(value >> 12) & 63];
    text += url_alphabet[(value >> 6) & 63];
    text += url_alphabet[value & 63];
  }
  // One byte left over fills two characters and two bytes fill three; the unused low bits are
  // zero.
  if (bytes.size() - index == 1) {
    const unsigned value = unsigned{byte(index)} << 16;
    text += url_alphabet[(value >> 18) & 63];
    text += url_alphabet[(value >> 12) & 63];
  } else if (bytes.size() - index == 2) {
    const unsigned value = (unsigned{byte(index)} << 16) | (unsigned{byte(index + 1)} << 8);
    text += url_alphabet[(value >> 18) & 63];
    text += url_alphabet[(value >> 12) & 63];
    text += url_alphabet[(value >> 6) & 63];
  }
  return text;
}

// Lenient as jose's decoder is: padding is dropped, and leftover bits are ignored.
std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond whole groups of four carries 6 bits, too few for a byte, so no
  // encoder produces that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t value = url_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Bits already written out move up and fall off the unsigned value; the mask below keeps just
    // the next eight.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return bytes;
}

// 32 random bytes, 256 bits, become the 43 characters that token_form() asks for.
std::string new_token() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Tests length and alphabet only, which needs no hash or lookup; it does not say that the token
// was ever issued.
bool token_form(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    if (url_alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Digest token_digest(std::string_view token) {
  // A request's credential is digested for its rate limit and again when it is checked, one
  // right after the other on the same thread.
  thread_local std::string last_token;
  thread_local Digest last_digest{};
  thread_local bool known = false;
  if (known && token == last_token) return last_digest;
  Digest digest{};
  if (SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data()) == nullptr) throw std::runtime_error("SHA-256 failed");
  // Longer input is digested but not remembered, so an oversized credential does not stay in the
  // thread's memory. A 43-character token fits.
  if (token.size() <= 64) {
    last_token.assign(token);
    last_digest = digest;
    known = true;
  }
  return digest;
}

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

bool token_matches(std::string_view token, std::string_view digest_hex) {
  Digest stored{};
  // A stored digest that is not 64 hexadecimal digits matches nothing; Buffer.from(hex) would
  // have read it as fewer bytes, which never compared equal either.
  if (digest_hex.size() != 64) return false;
  for (std::size_t index = 0; index < 32; ++index) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(digest_hex[2 * index]);
    const int low = nibble(digest_hex[2 * index + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte: "a7" is 10 * 16 + 7 = 167. Comparing bytes makes the letter case
    // of the stored text irrelevant.
    stored[index] = static_cast<unsigned char>(high * 16 + low);
  }
  const Digest presented = token_digest(token);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of the digest agreed.
  return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

}  // namespace morvane::site
