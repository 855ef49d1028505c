#pragma once
// Record ids and bearer credentials. Only a digest of each credential is kept, and digests are
// compared in constant time.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::site {

// The lower-case hyphenated form of a UUID written any way the desktop accepts one in a link
// (hyphenated, 32 bare digits, in braces, after "urn:uuid:"), or nothing. Records are keyed by
// this form, so every spelling of an id finds the same record.
std::optional<std::string> canonical_uuid(std::string_view text);

// Whether the text is a UUID as the request schemas take one: hyphenated, version 1-8, variant
// 8/9/a/b in either case, or the all-zero or all-f UUID.
bool schema_uuid(std::string_view text);

std::string new_id();     // a random (version 4) UUID, lower case
std::string new_token();  // 32 random bytes, unpadded base64url (43 characters)
bool token_form(std::string_view text);  // 43 characters of the base64url alphabet

using Digest = std::array<unsigned char, 32>;
Digest token_digest(std::string_view token);
std::string hex(const Digest& digest);
// Whether the token's digest is the one written in hexadecimal, compared in constant time.
bool token_matches(std::string_view token, std::string_view digest_hex);

std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// Fills the buffer from the system's random source; throws when it cannot.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace morvane::site
