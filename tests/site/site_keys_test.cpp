// Keys and envelopes checked as the pages' JOSE library checks them.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "site/relay/ids.hpp"
#include "site/relay/keys.hpp"

namespace morvane::site {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Pads with zero bytes on the left up to `size`. Coordinates and signature halves have a fixed
// width, and a number whose top byte is zero would otherwise come out one byte short.
std::string bytes(const BIGNUM* number, int size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

// Owns its key, so it is handed on by reference: a copy would free the same key twice.
struct EcPair {
  EVP_PKEY* key = nullptr;
  ordered_json jwk;
  ~EcPair() { EVP_PKEY_free(key); }
};

// Fills a reference and returns nothing because ASSERT_* can only be used in a function returning
// void.
void make_ec(EcPair& pair) {
  pair.key = EVP_EC_gen("P-256");
  ASSERT_NE(pair.key, nullptr);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair.key, OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair.key, OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  // 32 bytes become 43 base64url characters, the length the malformed keys in the tests are built
  // around.
  pair.jwk = ordered_json{{"kty", "EC"}, {"crv", "P-256"}, {"x", base64url(bytes(x, 32))}, {"y", base64url(bytes(y, 32))}};
  BN_free(x);
  BN_free(y);
}

// A compact ES256 JWS of the signing input as it is.
std::string sign_input(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  std::size_t size = 0;
  // The first call only gives the largest size the signature can have. The second sets `size` to
  // the bytes really written, which varies with DER, so the parser below is given `size` and not
  // der.size().
  EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(size, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(context);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size));
  // A JWS carries r and s side by side, 32 bytes each, instead of the DER form OpenSSL produces.
  const std::string raw = bytes(ECDSA_SIG_get0_r(signature), 32) + bytes(ECDSA_SIG_get0_s(signature), 32);
  ECDSA_SIG_free(signature);
  return input + "." + base64url(raw);
}

// Encodes both parts; the unencoded-payload case calls sign_input() directly because it must not
// encode the second.
std::string sign(EVP_PKEY* key, const std::string& header, const std::string& payload) {
  return sign_input(key, base64url(header) + "." + base64url(payload));
}

TEST(Keys, TakesAP256KeyOnlyInItsExportedFormAndOnTheCurve) {
  EcPair pair;
  make_ec(pair);
  const json good = json::parse(pair.jwk.dump());
  EXPECT_TRUE(valid_ec_public_jwk(good));
  json extra = good;
  extra["use"] = "sig";
  EXPECT_FALSE(valid_ec_public_jwk(extra)) << "a member beyond the four";
  json off_curve = good;
  std::string y = off_curve["y"];
  // The swap always changes the character. One in the middle is used because the last of the 43
  // also holds two bits that belong to no byte.
  y[10] = y[10] == 'A' ? 'B' : 'A';
  off_curve["y"] = y;
  EXPECT_FALSE(valid_ec_public_jwk(off_curve)) << "a point off the curve";
  json short_x = good;
  // 42 characters decode to 31 bytes, one too few for a coordinate.
  short_x["x"] = std::string(42, 'A');
  EXPECT_FALSE(valid_ec_public_jwk(short_x));
  json zero = good;
  // 43 times 'A' is 32 zero bytes, so the length is right and the refusal must come from the point
  // (0, 0), which is not on the curve.
  zero["x"] = std::string(43, 'A');
  zero["y"] = std::string(43, 'A');
  EXPECT_FALSE(valid_ec_public_jwk(zero));
}

TEST(Keys, TakesRsaKeysOf2048To4096Bits) {
  // 2040 bits is a whole 255 bytes, just under the lower limit, so only the size can be the reason
  // for refusing it.
  for (const auto& [bits, expected] : std::vector<std::pair<unsigned, bool>>{{2048, true}, {3072, true}, {4096, true}, {2040, false}}) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    ASSERT_NE(key, nullptr);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    const json jwk = {{"kty", "RSA"}, {"n", base64url(bytes(n, BN_num_bytes(n)))}, {"e", "AQAB"}};
    EXPECT_EQ(valid_rsa_public_jwk(jwk), expected) << bits;
    // The variants start from a key that was just accepted, so each refusal is due to the one
    // thing changed.
    if (bits == 2048) {
      json leading_zero = jwk;
      // The same number in 257 bytes: the modulus has to come in its shortest form.
      leading_zero["n"] = base64url(std::string(1, '\0') + bytes(n, BN_num_bytes(n)));
      EXPECT_FALSE(valid_rsa_public_jwk(leading_zero));
      std::string even = bytes(n, BN_num_bytes(n));
      // A product of two odd primes is odd, so clearing the lowest bit always changes it.
      even.back() = static_cast<char>(even.back() & ~1);
      json even_modulus = jwk;
      even_modulus["n"] = base64url(even);
      EXPECT_FALSE(valid_rsa_public_jwk(even_modulus)) << "nothing can be sealed for an even modulus";
      json other_exponent = jwk;
      // "Aw" is the exponent 3, where "AQAB" is 65537.
      other_exponent["e"] = "Aw";
      EXPECT_FALSE(valid_rsa_public_jwk(other_exponent));
    }
    BN_free(n);
    EVP_PKEY_free(key);
  }
}

TEST(Keys, SealsAChallengeTheDesktopCanOpen) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  const ordered_json jwk = {{"kty", "RSA"}, {"n", base64url(bytes(n, BN_num_bytes(n)))}, {"e", "AQAB"}};
  BN_free(n);
  const std::string sealed = seal_for(R"({"id":"x"})", jwk, "brastel-proof+jwe");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Cuts at each dot, and the piece after the last one is added below: four dots give header,
  // wrapped key, IV, ciphertext and tag.
  for (std::size_t dot; (dot = sealed.find('.', start)) != std::string::npos; start = dot + 1) parts.push_back(sealed.substr(start, dot - start));
  parts.push_back(sealed.substr(start));
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(*base64url_decode(parts[0]), R"({"alg":"RSA-OAEP-256","enc":"A256GCM","typ":"brastel-proof+jwe"})");

  const std::string wrapped = *base64url_decode(parts[1]);
  EVP_PKEY_CTX* unwrap = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(unwrap);
  EVP_PKEY_CTX_set_rsa_padding(unwrap, RSA_PKCS1_OAEP_PADDING);
  // RSA-OAEP-256 uses SHA-256 both for the OAEP digest and for its mask function, so both are set;
  // OpenSSL's default digest is SHA-1, which would not unwrap this key.
  EVP_PKEY_CTX_set_rsa_oaep_md(unwrap, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(unwrap, EVP_sha256());
  unsigned char content_key[512];
  // Goes in as the room in the buffer and comes back as the length of the unwrapped key, 32 bytes
  // for A256GCM.
  std::size_t key_size = sizeof content_key;
  ASSERT_EQ(EVP_PKEY_decrypt(unwrap, content_key, &key_size, reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()), 1);
  ASSERT_EQ(key_size, 32u);
  EVP_PKEY_CTX_free(unwrap);

  const std::string iv = *base64url_decode(parts[2]);
  const std::string ciphertext = *base64url_decode(parts[3]);
  std::string tag = *base64url_decode(parts[4]);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The IV length has to be set after the cipher is chosen and before the IV itself is given,
  // hence the two init calls.
  EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_DecryptInit_ex(cipher, nullptr, nullptr, content_key, reinterpret_cast<const unsigned char*>(iv.data()));
  int written = 0;
  // With no output buffer the input is taken as additional data. It is the header still in
  // base64url, as sealed, not the decoded JSON.
  EVP_DecryptUpdate(cipher, nullptr, &written, reinterpret_cast<const unsigned char*>(parts[0].data()), static_cast<int>(parts[0].size()));
  std::string plain(ciphertext.size(), '\0');
  EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char*>(plain.data()), &written, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                    static_cast<int>(ciphertext.size()));
  // The tag must be in place before the final call, which is the step that compares it; the
  // updates above already give out plaintext unchecked.
  EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int final_size = 0;
  EXPECT_EQ(EVP_DecryptFinal_ex(cipher, nullptr, &final_size), 1) << "the tag covers the header";
  EVP_CIPHER_CTX_free(cipher);
  EXPECT_EQ(plain, R"({"id":"x"})");
  EVP_PKEY_free(key);
}

TEST(Keys, VerifiesES256EnvelopesAndNothingElse) {
  EcPair pair;
  make_ec(pair);
  EcPair other;
  make_ec(other);
  const std::string header = R"({"alg":"ES256","typ":"brastel-receipt+jws"})";
  const std::string good = sign(pair.key, header, R"({"a":1})");
  const auto verified = verify_es256(good, pair.jwk);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->payload, R"({"a":1})");
  EXPECT_EQ(verified->typ, "brastel-receipt+jws");

  EXPECT_FALSE(verify_es256(good, other.jwk)) << "another key";
  std::string tampered = good;
  // The third character after the dot lies in the payload, so header and signature stay intact and
  // only the signed text differs.
  tampered[good.find('.') + 3] = tampered[good.find('.') + 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_es256(tampered, pair.jwk)) << "a changed payload";
  // The first three parts are still a valid envelope, so the number of parts alone must refuse it.
  EXPECT_FALSE(verify_es256(good + ".x", pair.jwk)) << "four parts";
  // sign() makes a real ES256 signature whatever the header says, so in this and the next two
  // cases the header is the only ground for refusal.
  EXPECT_FALSE(verify_es256(sign(pair.key, R"({"alg":"ES384"})", "{}"), pair.jwk)) << "another algorithm";
  EXPECT_FALSE(verify_es256(sign(pair.key, R"({"alg":"ES256","crit":["exp"],"exp":1})", "{}"), pair.jwk)) << "a critical header it does not know";
  EXPECT_FALSE(verify_es256(sign(pair.key, R"(["ES256"])", "{}"), pair.jwk)) << "a header that is no object";
  // The payload as it stands, where the header says so and marks that as critical.
  const std::string header_b64 = R"({"alg":"ES256","b64":false,"crit":["b64"]})";
  // The text after the dot is signed and sent as "{}" itself, and must come back without being
  // decoded.
  const auto unencoded = verify_es256(sign_input(pair.key, base64url(header_b64) + ".{}"), pair.jwk);
  ASSERT_TRUE(unencoded);
  EXPECT_EQ(unencoded->payload, "{}");
  // `typ` is optional: without it the envelope still verifies and the field stays empty.
  const auto untyped = verify_es256(sign(pair.key, R"({"alg":"ES256"})", "{}"), pair.jwk);
  ASSERT_TRUE(untyped);
  EXPECT_FALSE(untyped->typ);
}

TEST(Keys, ThumbprintIsRfc7638s) {
  // Taken from the pages' JOSE library for this key.
  const ordered_json jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", "siFyXFtzaABLfwhkusfmA44plhZpx0iiG1ptZvYSOu4"}, {"y", "AD6eLn0Sr-5LlCMpz9KjUVWOoh-9I2FA8XjN4dHQnyM"}};
  // The digest is taken over the members in the order crv, kty, x, y, while this key lists kty
  // first and ordered_json keeps that order, so the match also shows that the input order does not
  // matter.
  EXPECT_EQ(ec_thumbprint(jwk), "Js5BpYROpy2HFJRF_LkBpkSMJJQhWz_83t7atbMLsw0");
}

}  // namespace
}  // namespace morvane::site
