// The website service's request bodies, through the relay's own routes and a store on an
// in-memory database: whatever the body, a call ends in an answer or a refusal (RelayFailure),
// never in another exception, a crash or a hang. The first byte picks the call.
// fuzz-options: -max_len=70000 -dict=json.dict
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "site/db/open.hpp"
#include "site/relay/failure.hpp"
#include "site/relay/ids.hpp"
#include "site/relay/routes.hpp"

namespace {

using namespace morvane::site;
using morvane::fuzz_support::require;

// The ids and tokens the calls need to get past look-up and reach the body handling. The store is
// declared after the database it works on, so it is destroyed first.
struct World {
  std::unique_ptr<Database> db;
  std::unique_ptr<RelayStore> store;
  std::string offer_id, claim_token, connection_id, browser_token, transaction_id, device_token;
};

// Built once, on the first non-empty input, and kept for the whole run. Changes made by one input
// therefore remain for the next ones.
World& world() {
  static World made = [] {
    World w;
    w.db = open_database(DatabaseLocation{DatabaseLocation::Engine::sqlite, ":memory:", {}}).db;
    w.store = std::make_unique<RelayStore>(*w.db, system_wall_milliseconds);
    const Json key = {{"kty", "EC"}, {"crv", "P-256"}, {"x", "siFyXFtzaABLfwhkusfmA44plhZpx0iiG1ptZvYSOu4"}, {"y", "AD6eLn0Sr-5LlCMpz9KjUVWOoh-9I2FA8XjN4dHQnyM"}};
    // This offer stays unclaimed for the claim and confirm calls; the second one is taken through
    // pairing below to obtain a connection.
    const Json open = w.store->create_offer("http://localhost:3000", key, "fuzz");
    w.offer_id = open["id"];
    w.claim_token = open["claimToken"];
    const Json paired = w.store->create_offer("http://localhost:3000", key, "fuzz");
    w.device_token = new_token();
    const std::string device_id = new_id();
    const Json challenge = {{"id", paired["id"]}, {"deviceId", device_id}, {"origin", "http://localhost:3000"}, {"browserThumbprint", "t"}, {"nonce", "n"}};
    // The claim carries only the digest of the device token. The token itself stays in the World,
    // where the receipt call presents it.
    const Claim claim{device_id, hex(token_digest(w.device_token)), Json{{"kty", "RSA"}, {"n", "n"}, {"e", "AQAB"}}, key, challenge};
    // The claim is registered first, then completed with the same values; the resulting connection
    // must exist before a transaction can be added to it.
    w.store->register_claim(paired["id"], paired["claimToken"], claim);
    w.connection_id = w.store->complete_pairing(paired["id"], paired["claimToken"], claim)["id"];
    w.browser_token = paired["browserToken"];
    w.transaction_id = new_id();
    w.store->add_transaction(w.connection_id, w.browser_token, NewTransaction{w.transaction_id, 1, std::string(64, 'a'), "a.b.c.d.e"});
    return w;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The pointers refer to strings in the static World, so they stay valid; null marks a call that
  // has no id or token.
  struct Call {
    std::string_view method, resource, action;
    const std::string* id;
    const std::string* token;
  };
  const Call calls[] = {
      {"POST", "pairings", "", nullptr, nullptr},
      {"POST", "pairings", "claim", &w.offer_id, &w.claim_token},
      {"POST", "pairings", "confirm", &w.offer_id, &w.claim_token},
      {"POST", "connections", "transactions", &w.connection_id, &w.browser_token},
      {"POST", "transactions", "receipt", &w.transaction_id, &w.device_token},
  };
  // The remainder maps every first byte to one of the five calls: 7 picks index 2, confirm.
  const Call& chosen = calls[data[0] % std::size(calls)];
  for (const Route& route : relay_routes()) {
    // A route without an action is matched by the empty action of the table above.
    if (route.method != chosen.method || route.resource != chosen.resource || route.action.value_or("") != chosen.action) continue;
    RouteContext context{*w.store, chosen.id ? *chosen.id : std::string(), chosen.token ? *chosen.token : std::string(),
                         std::string("http://localhost:3000"), "fuzz"};
    // Parsing sits inside the try as well, so a body refused with RelayFailure counts as a proper
    // outcome. Any other exception leaves the function and stops the fuzzer.
    try {
      const nlohmann::json parsed = json_body("application/json", body);
      const Answer answer = route.handle(context, &parsed);
      require(answer.status >= 200 && answer.status < 300 && !answer.body.empty());
    } catch (const RelayFailure& failure) {
      require(failure.status() >= 400 && failure.status() < 600);
    }
  }
  return 0;
}
