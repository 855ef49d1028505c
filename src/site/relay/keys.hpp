#pragma once
// The public keys the relay takes and the envelopes it makes or checks: P-256 signing keys
// (ES256), RSA encryption keys (RSA-OAEP-256), the pairing challenge sealed for the desktop and
// the signed proofs and receipts it sends back. The checks are those of the pages' JOSE library:
// what it accepts is accepted here, what it refuses is refused.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::site {

// A P-256 public key exactly as the pages export it: {"kty":"EC","crv":"P-256","x","y"} with
// 43 base64url characters each, and a point on the curve.
bool valid_ec_public_jwk(const nlohmann::json& jwk);
// An RSA public key {"kty":"RSA","n","e":"AQAB"} of 2,048 to 4,096 bits.
bool valid_rsa_public_jwk(const nlohmann::json& jwk);
// The members as the schema names them, in the schema's order (what is stored and answered).
nlohmann::ordered_json ec_public_jwk(const nlohmann::json& jwk);
nlohmann::ordered_json rsa_public_jwk(const nlohmann::json& jwk);

// The key's RFC 7638 SHA-256 thumbprint, unpadded base64url.
std::string ec_thumbprint(const nlohmann::ordered_json& jwk);

// A compact JWE of the text for the RSA key (RSA-OAEP-256, A256GCM) with this protected
// header type.
std::string seal_for(std::string_view plaintext, const nlohmann::ordered_json& rsa_jwk, std::string_view typ);

// The payload bytes of a compact ES256 JWS signed by the key, or nothing when it does not verify.
struct VerifiedJws {
  std::string payload;
  std::optional<std::string> typ;  // the protected header's "typ", when it is a string
  bool typ_present = false;
};
std::optional<VerifiedJws> verify_es256(std::string_view jws, const nlohmann::ordered_json& ec_jwk);

// Forgiving base64url as the pages' library reads it: ASCII whitespace skipped, padding allowed
// where it belongs, leftover bits ignored.
std::optional<std::string> forgiving_base64url_decode(std::string_view text);

}  // namespace morvane::site
