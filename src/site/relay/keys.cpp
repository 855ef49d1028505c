/*
 * Checks public keys in JWK form, seals text for an RSA key and verifies ES256 signatures with
 * OpenSSL. A JWK passes strict shape checks first; then its base64url numbers are decoded and
 * built into an OpenSSL key by ec_key or rsa_key, and sealing and verifying build their keys again
 * through the same helpers. In the checks and the verifier, bad values end in false or nothing,
 * while OpenSSL steps that cannot run throw; sealing has no softer answer and throws for an
 * unusable key too. No state is kept between calls.
 */
#include "site/relay/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "base/json_reader.hpp"
#include "site/relay/ids.hpp"

namespace morvane::site {
namespace {

// The OpenSSL free function is a template argument, so the deleter holds no data and one template
// serves all the pointer types below. unique_ptr skips the call for null, so a failed allocation
// needs no cleanup of its own.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The result points into the caller's text, which must outlive its use.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Lengths count encoded characters, not decoded bytes: 43 characters carry 258 bits, which is 32
// bytes and 2 leftover bits. Padding and whitespace are refused here, so the decoder's tolerance
// of them does not reach a key checked this way.
bool url_text(const nlohmann::json& value, std::size_t min, std::size_t max) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Equal counts plus the presence of each name rule out extra members, provided the names differ.
// Callers need this before they index a const object, where a missing member is undefined
// behaviour.
bool only_members(const nlohmann::json& value, std::initializer_list<const char*> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

// Null means the coordinates make no usable P-256 key; a throw means OpenSSL could not do the
// work. Each coordinate must be a full 32 bytes, leading zeros included, because the two are
// joined without a separator.
Pkey ec_key(const std::string& x, const std::string& y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The uncompressed point form: a marker byte 4, then x, then y, 65 bytes in all.
  std::string point = "\x04" + x + y;
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder) throw std::runtime_error("out of memory");
  // The builder keeps references to the pushed data, so the point must stay alive until
  // OSSL_PARAM_BLD_to_param has copied it.
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    throw std::runtime_error("out of memory");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) throw std::runtime_error("no EC support");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  Pkey key(raw);
  // The point must lie on the curve, inside the field, and not be the point at infinity.
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Expects string members x and y; a JWK without them makes at() or get() throw rather than give
// null.
Pkey ec_key(const nlohmann::ordered_json& jwk) {
  const auto x = forgiving_base64url_decode(jwk.at("x").get<std::string>());
  const auto y = forgiving_base64url_decode(jwk.at("y").get<std::string>());
  if (!x || !y) return nullptr;
  return ec_key(*x, *y);
}

// Reads both numbers as big-endian bytes. Size and parity are not looked at here: those rules
// belong to valid_rsa_public_jwk, which a JWK should have passed before it is stored or sealed
// for.
Pkey rsa_key(const std::string& n, const std::string& e) {
  Bignum modulus(BN_bin2bn(bytes_of(n), static_cast<int>(n.size()), nullptr));
  Bignum exponent(BN_bin2bn(bytes_of(e), static_cast<int>(e.size()), nullptr));
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    throw std::runtime_error("out of memory");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) throw std::runtime_error("no RSA support");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Pkey(raw);
}

}  // namespace

std::optional<std::string> forgiving_base64url_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    // These two belong to plain base64; the URL alphabet has '-' and '_' in their place.
    if (c == '+' || c == '/') return std::nullopt;
    compact += c;
  }
  // Padding counts only when it completes a group of four: "QQ==" becomes "QQ", but "QQ=" keeps
  // its sign and is refused below. "A===" loses two signs, and the one left over refuses it as
  // well.
  if (compact.size() % 4 == 0) {
    if (compact.ends_with("==")) {
      compact.resize(compact.size() - 2);
    } else if (compact.ends_with("=")) {
      compact.resize(compact.size() - 1);
    }
  }
  // One character beyond a full group holds 6 bits, too few for a byte.
  if (compact.size() % 4 == 1) return std::nullopt;
  if (compact.find('=') != std::string::npos) return std::nullopt;
  return base64url_decode(compact);
}

bool valid_ec_public_jwk(const nlohmann::json& jwk) {
  if (!only_members(jwk, {"kty", "crv", "x", "y"})) return false;
  // The shape is settled before any decoding, so the coordinates below are known to be strings of
  // the right length.
  if (jwk["kty"] != "EC" || jwk["crv"] != "P-256" || !url_text(jwk["x"], 43, 43) || !url_text(jwk["y"], 43, 43)) return false;
  const auto x = forgiving_base64url_decode(jwk["x"].get<std::string>());
  const auto y = forgiving_base64url_decode(jwk["y"].get<std::string>());
  return x && y && ec_key(*x, *y) != nullptr;
}

bool valid_rsa_public_jwk(const nlohmann::json& jwk) {
  if (!only_members(jwk, {"kty", "n", "e"})) return false;
  // The length bounds follow from the key size: 256 bytes take 342 characters and 512 bytes take
  // 683. The exponent is fixed to the one spelling of 65537.
  if (jwk["kty"] != "RSA" || jwk["e"] != "AQAB" || !url_text(jwk["n"], 342, 683)) return false;
  const auto modulus = forgiving_base64url_decode(jwk["n"].get<std::string>());
  // A leading zero byte would be a second spelling of the same number. Refusing it also guarantees
  // that the bit count below meets a set bit and ends.
  if (!modulus || modulus->empty() || static_cast<unsigned char>((*modulus)[0]) == 0) return false;
  int bits = static_cast<int>(modulus->size()) * 8;
  // Takes off the zero bits above the highest set one. For 256 bytes, a top byte of 0x80 leaves
  // 2048 bits and passes, while 0x7f leaves 2047 and is refused.
  for (unsigned char top = static_cast<unsigned char>((*modulus)[0]); (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1)) --bits;
  if (bits < 2048 || bits > 4096) return false;
  // An even modulus is no RSA key: nothing could be sealed for it.
  if ((static_cast<unsigned char>(modulus->back()) & 1) == 0) return false;
  // The explicit length matters: the exponent has a zero byte in the middle, where a plain C
  // string would end.
  return rsa_key(*modulus, std::string("\x01\x00\x01", 3)) != nullptr;
}

// Copies member by member so that the order is fixed whatever order the request used. A missing
// member throws, so the JWK should be validated first.
nlohmann::ordered_json ec_public_jwk(const nlohmann::json& jwk) {
  nlohmann::ordered_json ordered;
  ordered["kty"] = jwk.at("kty");
  ordered["crv"] = jwk.at("crv");
  ordered["x"] = jwk.at("x");
  ordered["y"] = jwk.at("y");
  return ordered;
}

nlohmann::ordered_json rsa_public_jwk(const nlohmann::json& jwk) {
  nlohmann::ordered_json ordered;
  ordered["kty"] = jwk.at("kty");
  ordered["n"] = jwk.at("n");
  ordered["e"] = jwk.at("e");
  return ordered;
}

// The thumbprint hashes the required members in alphabetical order without whitespace, so the text
// is put together by hand instead of dumped from the JWK, which has another order. Values go in
// unescaped, which holds for keys that passed valid_ec_public_jwk.
std::string ec_thumbprint(const nlohmann::ordered_json& jwk) {
  const std::string canonical = "{\"crv\":\"" + jwk.at("crv").get<std::string>() + "\",\"kty\":\"" + jwk.at("kty").get<std::string>() +
                                "\",\"x\":\"" + jwk.at("x").get<std::string>() + "\",\"y\":\"" + jwk.at("y").get<std::string>() + "\"}";
  const Digest digest = token_digest(canonical);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The result has five base64url parts joined by dots: header, wrapped content key, IV, ciphertext
// and tag. Any failure throws, so a caller does not see a partial envelope.
std::string seal_for(std::string_view plaintext, const nlohmann::ordered_json& rsa_jwk, std::string_view typ) {
  const auto n = forgiving_base64url_decode(rsa_jwk.at("n").get<std::string>());
  const auto e = forgiving_base64url_decode(rsa_jwk.at("e").get<std::string>());
  if (!n || !e) throw std::runtime_error("unusable encryption key");
  const Pkey key = rsa_key(*n, *e);
  if (!key) throw std::runtime_error("unusable encryption key");

  nlohmann::ordered_json header;
  header["alg"] = "RSA-OAEP-256";
  header["enc"] = "A256GCM";
  header["typ"] = std::string(typ);
  // This encoded text, not the JSON behind it, is what the cipher authenticates, so the same
  // string must open the result.
  const std::string protected_header = base64url(header.dump());

  // Both are drawn anew for each call; GCM breaks down when a key and IV pair is used twice.
  unsigned char content_key[32];
  unsigned char iv[12];
  random_bytes(content_key, sizeof content_key);
  random_bytes(iv, sizeof iv);

  // The content key, wrapped for the desktop's RSA key with OAEP over SHA-256.
  PkeyContext wrap(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t wrapped_size = 0;
  // SHA-256 is set for both the OAEP label and the mask generation, as RSA-OAEP-256 demands;
  // OpenSSL would otherwise use SHA-1. The last call has no output buffer and only asks how large
  // one must be.
  if (!wrap || EVP_PKEY_encrypt_init(wrap.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(wrap.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(wrap.get(), EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(wrap.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(wrap.get(), nullptr, &wrapped_size, content_key, sizeof content_key) != 1) {
    throw std::runtime_error("RSA-OAEP failed");
  }
  std::string wrapped(wrapped_size, '\0');
  if (EVP_PKEY_encrypt(wrap.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrapped_size, content_key, sizeof content_key) != 1) {
    throw std::runtime_error("RSA-OAEP failed");
  }
  // The size asked for earlier is an upper bound; the second call stores the length really
  // written.
  wrapped.resize(wrapped_size);

  CipherContext cipher(EVP_CIPHER_CTX_new());
  std::string ciphertext(plaintext.size(), '\0');
  unsigned char tag[16];
  int written = 0;
  int total = 0;
  // The order is fixed: cipher, IV length, then key and IV. The update without an output buffer
  // feeds the header in as authenticated data and must come before the plaintext.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, content_key, iv) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &written, bytes_of(protected_header), static_cast<int>(protected_header.size())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &written, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("A256GCM failed");
  }
  total = written;
  // The tag can be read only after the final step.
  if (EVP_EncryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + total, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
    throw std::runtime_error("A256GCM failed");
  }
  ciphertext.resize(static_cast<std::size_t>(total + written));
  return protected_header + "." + base64url(wrapped) + "." + base64url(std::string_view(reinterpret_cast<const char*>(iv), sizeof iv)) + "." +
         base64url(ciphertext) + "." + base64url(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
}

// Nothing is returned for a malformed or wrongly signed token; a throw means OpenSSL itself
// failed. The payload is decoded only after the signature holds.
std::optional<VerifiedJws> verify_es256(std::string_view jws, const nlohmann::ordered_json& ec_jwk) {
  const std::size_t first = jws.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = jws.find('.', first + 1);
  // Exactly two dots are allowed, so an unencoded payload cannot contain one.
  if (second == std::string_view::npos || jws.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view protected_part = jws.substr(0, first);
  const std::string_view payload_part = jws.substr(first + 1, second - first - 1);
  const std::string_view signature_part = jws.substr(second + 1);

  const auto header_bytes = forgiving_base64url_decode(protected_part);
  if (!header_bytes) return std::nullopt;
  // A header is a flat object; one nested deeper than any header is refused unread.
  auto parsed_header = read_json(*header_bytes, {.max_depth = 32});
  if (!parsed_header || !parsed_header->is_object()) return std::nullopt;
  const nlohmann::json& header = *parsed_header;
  // Header parameters that must be understood ("crit"): only "b64" is, and then it says whether
  // the payload is base64url or the text itself. Without "crit", "b64" means nothing.
  bool encoded_payload = true;
  if (header.contains("crit")) {
    const nlohmann::json& crit = header.at("crit");
    if (!crit.is_array() || crit.empty()) return std::nullopt;
    for (const nlohmann::json& name : crit) {
      // Each listed name must be "b64" and that member must be present; any other extension
      // refuses the whole token.
      if (!name.is_string() || name != "b64" || !header.contains("b64")) return std::nullopt;
    }
    if (!header.at("b64").is_boolean()) return std::nullopt;
    encoded_payload = header.at("b64").get<bool>();
  }
  // The algorithm is pinned, so the token cannot choose how it is checked.
  if (!header.contains("alg") || !header.at("alg").is_string() || header.at("alg") != "ES256") return std::nullopt;
  for (const char c : payload_part) {
    if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
  }
  const auto signature = forgiving_base64url_decode(signature_part);
  // r and s take 32 bytes each, at fixed width.
  if (!signature || signature->size() != 64) return std::nullopt;
  const Pkey key = ec_key(ec_jwk);
  if (!key) return std::nullopt;

  // The raw r || s signature as DER, which OpenSSL verifies.
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes_of(*signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes_of(*signature) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on failure they are still ours to
  // free; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw std::runtime_error("out of memory");
  }
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) throw std::runtime_error("out of memory");
  // i2d_ECDSA_SIG allocated the buffer. OPENSSL_free is a macro, hence the lambda.
  const std::unique_ptr<unsigned char, Deleter<[](unsigned char* p) { OPENSSL_free(p); }>> der_owner(der);

  // The signature covers the first two parts exactly as they arrived, dot included, not their
  // decoded bytes.
  const std::string_view signing_input = jws.substr(0, second);
  MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) throw std::runtime_error("no ES256 support");
  // OpenSSL answers 0 for a wrong signature and may answer below 0 for an error; both count as
  // unverified.
  if (EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_size), bytes_of(signing_input), signing_input.size()) != 1) return std::nullopt;

  auto payload = encoded_payload ? forgiving_base64url_decode(payload_part) : std::optional<std::string>(std::string(payload_part));
  if (!payload) return std::nullopt;
  // A "typ" that is not a string leaves typ empty but typ_present true, so callers can tell it
  // from a missing one.
  VerifiedJws verified{std::move(*payload), std::nullopt, header.contains("typ")};
  if (header.contains("typ") && header.at("typ").is_string()) verified.typ = header.at("typ").get<std::string>();
  return verified;
}

}  // namespace morvane::site
