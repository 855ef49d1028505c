/*
 * Defines the relay's HTTP calls as a table and the JSON checks they share. A pairing runs through
 * the table in order: the website creates an offer, the desktop reads it, claims it with its keys
 * and gets a sealed challenge, then confirms with a signed proof. After that the website queues
 * deliveries, and the desktop fetches them and answers with signed receipts. Handlers check the
 * body's shape, then keys or signatures, and only then change the store, which holds all lasting
 * state. Refusals leave as RelayFailure with a status and a fixed text.
 */
#include "site/relay/routes.hpp"

#include <cmath>

#include "base/json_reader.hpp"
#include "site/relay/ids.hpp"
#include "site/relay/keys.hpp"
#include "site/relay/messages.hpp"

namespace morvane::site {
namespace {

using nlohmann::json;

[[noreturn]] void bad_body() { throw RelayFailure(400, messages::bad_body); }

// A JavaScript number's value, as JSON.parse reads the text.
std::optional<double> js_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Comparing as a double accepts 1, 1.0 and 1e0 alike, as JavaScript would; true and "1" are not
// numbers and fail.
bool is_literal_one(const json& value) {
  const auto number = js_number(value);
  return number && *number == 1.0;
}

// z.int(): a safe integer.
std::optional<std::int64_t> safe_integer(const json& value) {
  const auto number = js_number(value);
  // 1e3 passes as 1000 and 1.5 fails. The bound is 2^53 - 1, beyond which a double no longer tells
  // neighbouring integers apart; it also keeps the cast below within range.
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || std::fabs(*number) > 9007199254740991.0) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

// The names must differ: equal counts plus the presence of each then mean there are no extra
// members. Handlers call this first, because indexing a const object by a missing name is
// undefined behaviour.
bool has_exactly(const json& value, std::initializer_list<const char*> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

bool url_chars(std::string_view text) {
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Sizes are in bytes, which here equal characters, since the accepted alphabet is plain ASCII.
bool string_matching(const json& value, std::size_t min, std::size_t max) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= min && text.size() <= max && url_chars(text);
}

// Looks at the form alone, so a failure is answered as a bad body. Whether the point lies on the
// curve is left to check_key, which answers with a different text.
bool ec_shape(const json& value) {
  return has_exactly(value, {"kty", "crv", "x", "y"}) && value["kty"] == "EC" && value["crv"] == "P-256" && string_matching(value["x"], 43, 43) &&
         string_matching(value["y"], 43, 43);
}

// The lengths fit moduli of 2,048 to 4,096 bits; the exact bit count is checked later by
// check_key.
bool rsa_shape(const json& value) {
  return has_exactly(value, {"kty", "n", "e"}) && value["kty"] == "RSA" && string_matching(value["n"], 342, 683) && value["e"] == "AQAB";
}

bool uuid_value(const json& value) { return value.is_string() && schema_uuid(value.get_ref<const std::string&>()); }

// Upper-case digits are refused, so a digest has one spelling and can later be compared as plain
// text.
bool lower_hex_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Five non-empty parts are needed: "a.b.c.d.e" passes, "a..c.d.e" fails at the second dot and
// "a.b.c.d." fails at the end, where the last run is 0. Only the form is checked; the first part
// may still not decode.
bool compact_jwe(std::string_view text) {
  int parts = 1;
  std::size_t run = 0;
  for (const char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (url_chars(std::string_view(&c, 1))) {
      ++run;
    } else {
      return false;
    }
  }
  return parts == 5 && run > 0;
}

// Expects a JWK that passed ec_shape or rsa_shape. Whatever is not "EC" goes to the RSA check,
// which itself refuses other key types.
void check_key(const json& jwk) {
  const bool usable = jwk["kty"] == "EC" ? valid_ec_public_jwk(jwk) : valid_rsa_public_jwk(jwk);
  if (!usable) throw RelayFailure(400, messages::bad_key);
}

// The relay cannot open a delivery, but it refuses one whose header says it is no delivery.
void check_apply_header(const std::string& jwe) {
  // Decodes the part before the first dot; the caller has already made sure by compact_jwe that
  // there is one.
  const auto decoded = forgiving_base64url_decode(std::string_view(jwe).substr(0, jwe.find('.')));
  if (!decoded) throw RelayFailure(400, messages::apply_malformed);
  const auto header = read_json(*decoded, {.max_depth = request_depth_limit});
  if (!header || !header->is_object()) throw RelayFailure(400, messages::apply_malformed);
  const json& h = *header;
  if (!h.contains("alg") || h["alg"] != "RSA-OAEP-256" || !h.contains("enc") || h["enc"] != "A256GCM" || !h.contains("typ") ||
      h["typ"] != "brastel-apply+jwe") {
    throw RelayFailure(400, messages::apply_malformed);
  }
}

// A signed envelope's payload as JSON, or nothing: the signature, the type and the payload's
// UTF-8 and grammar must all hold.
enum class EnvelopeFault { none, invalid, wrong_type };
// The signature is checked before the type, so wrong_type is reported only for an envelope the key
// really signed. With any fault the returned JSON is null and should not be read.
std::pair<EnvelopeFault, json> verify_envelope(const std::string& jws, const Json& signing_public, std::string_view typ) {
  const auto verified = verify_es256(jws, signing_public);
  if (!verified) return {EnvelopeFault::invalid, nullptr};
  if (!verified->typ || *verified->typ != typ) return {EnvelopeFault::wrong_type, nullptr};
  if (verified->payload.starts_with("\xEF\xBB\xBF")) {
    // TextDecoder drops a byte order mark before JSON.parse sees the text.
    auto payload = read_json(std::string_view(verified->payload).substr(3), {.max_depth = request_depth_limit});
    if (!payload) return {EnvelopeFault::invalid, nullptr};
    return {EnvelopeFault::none, std::move(*payload)};
  }
  auto payload = read_json(verified->payload, {.max_depth = request_depth_limit});
  if (!payload) return {EnvelopeFault::invalid, nullptr};
  return {EnvelopeFault::none, std::move(*payload)};
}

// The limit counts UTF-16 units, as a JavaScript string's length does, not bytes.
bool string_up_to(const json& value, std::size_t max) { return value.is_string() && utf16_length(value.get_ref<const std::string&>()) <= max; }

// The receipt's check as the desktop's pages make it: the text of the first fault, or nothing.
std::optional<std::string> receipt_fault(const std::string& receipt, const ReceiptContext& context) {
  // The checks run from cheap to specific: size, signature and type, members, match with this
  // delivery, and last the screens. Each later step relies on the ones before it.
  if (utf16_length(receipt) > stored_receipt_limit) return messages::receipt_too_large;
  auto [fault, payload] = verify_envelope(receipt, context.connection.at("signingPublic"), "brastel-receipt+jws");
  if (fault == EnvelopeFault::wrong_type) return messages::wrong_message_type;
  if (fault != EnvelopeFault::none) return messages::receipt_invalid;
  const json& p = payload;
  if (!p.is_object()) return messages::receipt_invalid;
  // A missing member is read as null, which then fails its type check, so absence needs no
  // separate test. Members beyond the known ones are tolerated here, unlike in request bodies.
  const auto member = [&](const char* name) -> const json& {
    static const json missing;
    const auto found = p.find(name);
    return found == p.end() ? missing : *found;
  };
  const auto revision = safe_integer(member("revision"));
  const auto applied_at = safe_integer(member("appliedAt"));
  const json& status = member("status");
  const json& screens = member("screens");
  // The order inside matters: revision and applied_at are tested for a value before they are
  // dereferenced, and screens must be an array before its size means anything.
  bool shaped = is_literal_one(member("protocol")) && uuid_value(member("id")) && uuid_value(member("connectionId")) &&
                uuid_value(member("deviceId")) && revision && *revision >= 0 && lower_hex_digest(member("digest")) &&
                (status == "applied" || status == "partial" || status == "failed") && screens.is_array() && screens.size() <= 32 &&
                string_up_to(member("message"), 1024) && applied_at && *applied_at >= 0;
  // Skipped when the outer shape already failed, since screens may then not be an array.
  if (shaped) {
    for (const json& screen : screens) {
      if (!screen.is_object() || !screen.contains("name") || !string_up_to(screen["name"], 512) || !screen.contains("ready") ||
          !screen["ready"].is_boolean() || !screen.contains("error") || !(screen["error"].is_null() || string_up_to(screen["error"], 1024))) {
        shaped = false;
        break;
      }
    }
  }
  if (!shaped) return messages::receipt_invalid;
  // Indexing is sound here because the shape check proved these members present. The ids are
  // compared as text, so one that differs only in letter case does not match.
  if (p["connectionId"] != context.connection.at("id").get<std::string>() || p["deviceId"] != context.connection.at("deviceId").get<std::string>() ||
      p["id"] != context.transaction_id || *revision != context.revision || p["digest"] != context.digest) {
    return messages::receipt_for_other_delivery;
  }
  // An empty list confirms nothing, so "applied" needs at least one screen. Of two screens with
  // one not ready, "applied" is refused, while "partial" with the same list passes.
  if (status == "applied") {
    bool confirmed = !screens.empty();
    for (const json& screen : screens) confirmed = confirmed && screen["ready"] == true && screen["error"].is_null();
    if (!confirmed) return messages::receipt_screens_unconfirmed;
  }
  return std::nullopt;
}

// The proof must carry exactly the challenge: same members, same values.
bool answers_challenge(const json& proven, const Json& challenge) {
  // Equal sizes together with a match for each challenge member leave no room for extra members in
  // the proof.
  if (!proven.is_object() || proven.size() != challenge.size()) return false;
  for (const auto& [member, value] : challenge.items()) {
    const auto found = proven.find(member);
    if (found == proven.end() || !found->is_string() || !value.is_string() || found->get<std::string>() != value.get<std::string>()) return false;
  }
  return true;
}

// Routes that create something pass 201 instead.
Answer ok(const Json& body, int status = 200) { return Answer{status, json_text(body)}; }

std::vector<Route> make_routes() {
  // Each entry ends with two callbacks. The first, where present, sees the context without a body
  // and refuses callers lacking access; the second does the work. Where both exist, the second
  // does not rely on the first and asks the origin or the store again.
  std::vector<Route> routes;
  // --- the website's calls ---
  routes.push_back(Route{
      "POST", "pairings", false, std::nullopt, false, offer_body_limit,
      [](RouteContext& context) {
        if (!context.origin) throw RelayFailure(403, messages::origin_refused);
      },
      [](RouteContext& context, const json* body) {
        if (!context.origin) throw RelayFailure(403, messages::origin_refused);
        // Shape faults are ruled out before the key is examined, because check_key indexes its
        // members directly.
        if (!has_exactly(*body, {"protocol", "browserPublic"}) || !is_literal_one((*body)["protocol"]) || !ec_shape((*body)["browserPublic"])) bad_body();
        check_key((*body)["browserPublic"]);
        // The key is rebuilt in the schema's member order, so what is stored does not depend on
        // how the page ordered it.
        return ok(context.store.create_offer(*context.origin, ec_public_jwk((*body)["browserPublic"]), context.client), 201);
      }});
  routes.push_back(Route{"GET", "pairings", true, "connection", true, 0, nullptr, [](RouteContext& context, const json*) {
                           return ok(context.store.offer_for_browser(context.id, context.token));
                         }});
  routes.push_back(Route{
      "POST", "connections", true, "transactions", true, transaction_body_limit,
      [](RouteContext& context) { context.store.check_browser_access(context.id, context.token); },
      [](RouteContext& context, const json* body) {
        const json& b = *body;
        // The order of the checks lets later lines index the members: the exact set of names comes
        // first, then each type.
        if (!has_exactly(b, {"id", "revision", "digest", "jwe"}) || !uuid_value(b["id"])) bad_body();
        const auto revision = safe_integer(b["revision"]);
        if (!revision || *revision < 0 || !lower_hex_digest(b["digest"]) || !b["jwe"].is_string()) bad_body();
        const std::string& jwe = b["jwe"].get_ref<const std::string&>();
        // The size limit is applied before the text is scanned.
        if (utf16_length(jwe) > apply_envelope_limit || !compact_jwe(jwe)) bad_body();
        check_apply_header(jwe);
        const NewTransaction delivery{b["id"].get<std::string>(), *revision, b["digest"].get<std::string>(), jwe};
        // The store gets the browser's token along with the delivery, so access is decided again
        // at the moment of writing.
        context.store.add_transaction(context.id, context.token, delivery);
        Json answer;
        answer["id"] = delivery.id;
        answer["state"] = "queued";
        return ok(answer, 201);
      }});
  routes.push_back(Route{"GET", "transactions", true, "receipt", true, 0, nullptr, [](RouteContext& context, const json*) {
                           return ok(context.store.receipt_for_browser(context.id, context.token));
                         }});
  // --- the desktop's calls ---
  routes.push_back(Route{"GET", "pairings", true, std::nullopt, true, 0, nullptr, [](RouteContext& context, const json*) {
                           // The answer picks four fields of the offer and leaves out the claim,
                           // whose challenge must not be shown in the clear.
                           const OfferForDesktop offer = context.store.offer_for_desktop(context.id, context.token);
                           Json answer;
                           answer["protocol"] = 1;
                           answer["origin"] = offer.origin;
                           answer["browserPublic"] = offer.browser_public;
                           answer["expiresAt"] = offer.expires_at;
                           return ok(answer);
                         }});
  routes.push_back(Route{
      "POST", "pairings", true, "claim", true, desktop_body_limit,
      [](RouteContext& context) { context.store.offer_for_desktop(context.id, context.token); },
      [](RouteContext& context, const json* body) {
        const json& b = *body;
        // The token's type is tested before get_ref, which throws on a value that is not a string.
        if (!has_exactly(b, {"deviceId", "deviceToken", "encryptionPublic", "signingPublic"}) || !uuid_value(b["deviceId"]) ||
            !b["deviceToken"].is_string() || !token_form(b["deviceToken"].get_ref<const std::string&>()) || !rsa_shape(b["encryptionPublic"]) ||
            !ec_shape(b["signingPublic"])) {
          bad_body();
        }
        // The encryption key must open the challenge and the signing key must sign the proof, so
        // both are validated before anything is sealed or stored.
        check_key(b["encryptionPublic"]);
        check_key(b["signingPublic"]);
        const OfferForDesktop offer = context.store.offer_for_desktop(context.id, context.token);
        // The nonce makes the proof show that the desktop could open this very challenge with
        // its encryption key, not merely that it can sign.
        unsigned char nonce[32];
        random_bytes(nonce, sizeof nonce);
        Json challenge;
        challenge["id"] = context.id;
        challenge["deviceId"] = b["deviceId"].get<std::string>();
        challenge["origin"] = offer.origin;
        challenge["browserThumbprint"] = ec_thumbprint(offer.browser_public);
        challenge["nonce"] = base64url(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
        // Of the device token only the digest goes into the claim. The challenge is kept in plain
        // form, so that confirm can compare the proof with it.
        const Claim claim{b["deviceId"].get<std::string>(), hex(token_digest(b["deviceToken"].get<std::string>())),
                          rsa_public_jwk(b["encryptionPublic"]), ec_public_jwk(b["signingPublic"]), challenge};
        // Sealing comes before the claim is registered: if it throws, no claim is left behind
        // whose challenge the desktop did not receive.
        const std::string sealed = seal_for(json_text(challenge), claim.encryption_public, "brastel-proof+jwe");
        context.store.register_claim(context.id, context.token, claim);
        Json answer;
        answer["challenge"] = sealed;
        return ok(answer);
      }});
  routes.push_back(Route{
      "POST", "pairings", true, "confirm", true, desktop_body_limit,
      [](RouteContext& context) { context.store.offer_for_desktop(context.id, context.token); },
      [](RouteContext& context, const json* body) {
        const json& b = *body;
        if (!has_exactly(b, {"proof"}) || !b["proof"].is_string()) bad_body();
        const std::string& proof = b["proof"].get_ref<const std::string&>();
        const std::size_t length = utf16_length(proof);
        // An empty proof and one above 8,192 UTF-16 units are both refused before any signature
        // work.
        if (length < 1 || length > 8'192) bad_body();
        const OfferForDesktop offer = context.store.offer_for_desktop(context.id, context.token);
        // The claim carries the signing key and the challenge, so without it there is nothing to
        // check the proof against.
        if (!offer.claim) throw RelayFailure(409, messages::offer_not_claimed);
        const auto [fault, proven] = verify_envelope(proof, offer.claim->signing_public, "brastel-proof+jws");
        // A bad signature, a wrong type and a wrong challenge share one answer. The fault is
        // tested first, as the payload is null when it is set.
        if (fault != EnvelopeFault::none || !answers_challenge(proven, offer.claim->challenge)) throw RelayFailure(400, messages::proof_invalid);
        Json answer;
        // Hands over the very claim the proof was checked against, not one read afresh.
        answer["connection"] = context.store.complete_pairing(context.id, context.token, *offer.claim);
        return ok(answer);
      }});
  routes.push_back(Route{"GET", "devices", true, "inbox", true, 0, nullptr, [](RouteContext& context, const json*) {
                           Json answer;
                           answer["transaction"] = context.store.inbox(context.id, context.token);
                           return ok(answer);
                         }});
  routes.push_back(Route{"POST", "transactions", true, "received", true, 0, nullptr, [](RouteContext& context, const json*) {
                           context.store.mark_received(context.id, context.token);
                           return Answer{200, "{}"};
                         }});
  routes.push_back(Route{
      "POST", "transactions", true, "receipt", true, desktop_body_limit,
      [](RouteContext& context) { context.store.receipt_context(context.id, context.token); },
      [](RouteContext& context, const json* body) {
        const json& b = *body;
        if (!has_exactly(b, {"receipt"}) || !b["receipt"].is_string() || b["receipt"].get_ref<const std::string&>().empty()) bad_body();
        const std::string& receipt = b["receipt"].get_ref<const std::string&>();
        const ReceiptContext found = context.store.receipt_context(context.id, context.token);
        // A receipt identical to the one already held skips the check, so a desktop that repeats
        // its call after a lost answer is not refused here. Anything else must pass in full before
        // it is stored.
        if (found.receipt != receipt) {
          // The envelope layer's own texts say what is wrong, in the user's language.
          if (const auto fault = receipt_fault(receipt, found)) throw RelayFailure(400, *fault);
        }
        context.store.store_receipt(context.id, context.token, receipt);
        return Answer{200, "{}"};
      }});
  routes.push_back(Route{"DELETE", "connections", true, std::nullopt, true, 0, nullptr, [](RouteContext& context, const json*) {
                           context.store.disconnect(context.id, context.token);
                           return Answer{200, "{}"};
                         }});
  return routes;
}

}  // namespace

std::span<const Route> relay_routes() {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  static const std::vector<Route> routes = make_routes();
  return routes;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes count nothing. A lead byte of 0xf0 or more starts a four-byte character,
    // which takes a surrogate pair in UTF-16. So a Latin letter, a Chinese character and an emoji,
    // 1 + 3 + 4 bytes, count 1 + 1 + 2 = 4 units.
    if ((byte & 0xc0) != 0x80) units += byte >= 0xf0 ? 2 : 1;
  }
  return units;
}

// Compact output with non-ASCII text kept as it is. Invalid UTF-8 is replaced; the library's
// default would throw while the answer is being written.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

json json_body(std::string_view content_type, std::string_view bytes) {
  // Parameters after the semicolon are ignored and case does not matter: "Application/JSON;
  // charset=utf-8" passes. The type is judged before the bytes, so a wrong one gives 415 even when
  // the body is broken too.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "application/json") throw RelayFailure(415, messages::not_json);
  // JSON.parse takes no byte order mark; the reader would skip one.
  if (bytes.starts_with("\xEF\xBB\xBF")) bad_body();
  auto parsed = read_json(bytes, {.max_depth = request_depth_limit});
  if (!parsed) bad_body();
  return std::move(*parsed);
}

}  // namespace morvane::site
