// The relay's store on PostgreSQL where instances race: one desktop confirming ten offers at once
// through two instances (two engines on one database) gets one connection, and every other
// confirm a clean refusal, never a fault.
#include "site/db/open.hpp"
#include "site/postgres_test_server.hpp"
#include "site/relay/failure.hpp"
#include "site/relay/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::site {
namespace {

// Inside this namespace `testing` means morvane::site::testing, not GoogleTest's own.
class PostgresStoreTest : public testing::PostgresSuite {};

const Json browser_public = Json::parse(
    R"({"kty":"EC","crv":"P-256","x":"qNFU-znAFmi41Qc1gVQle6hq1mj--hYgxoD6Lt3oSwA","y":"iHrKBh8f8tmRlgz9j_iW9DCM-bpfeHiyJ33IwR4ro4U"})");

// Device id, digest and keys are the same in every claim, so all ten offers are claimed by one
// device. Only the offer id and the nonce differ: round 2, offer 7 gives "nonce-2-7".
Claim claim_for(const std::string& offer_id, int round, int offer) {
  Claim claim;
  claim.device_id = "3f2a6c1e-8d4b-4f7a-9c2e-5b1d0a9e7f31";
  claim.device_digest = std::string(64, 'd');
  claim.encryption_public = Json::parse(R"({"kty":"RSA","n":"AQAB","e":"AQAB"})");
  claim.signing_public = browser_public;
  claim.challenge = Json{{"id", offer_id},
                         {"deviceId", claim.device_id},
                         {"origin", "http://localhost:3000"},
                         {"browserThumbprint", "thumbprint"},
                         {"nonce", "nonce-" + std::to_string(round) + "-" + std::to_string(offer)}};
  return claim;
}

TEST_F(PostgresStoreTest, OneDeviceConfirmingTenOffersOverTwoInstancesGetsRefusalsNotFaults) {
  const DatabaseLocation location{DatabaseLocation::Engine::postgres, {}, fresh_database()};
  OpenedDatabase first_db = open_database(location);
  // A second opening of the same database, with a store of its own, plays the other instance.
  OpenedDatabase second_db = open_database(location);
  RelayStore first(*first_db.db, system_wall_milliseconds);
  RelayStore second(*second_db.db, system_wall_milliseconds);

  std::map<int, int> statuses;  // 200 for a connection made, else the refusal's status
  std::vector<std::string> faults;
  std::mutex results;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::pair<std::string, std::string>> offers;
    std::vector<Claim> claims;
    for (int offer = 0; offer < 10; ++offer) {
      // All offers are created through the first store, but the odd ones are claimed and confirmed
      // through the second, which therefore has to find them in the database.
      const Json made = first.create_offer("http://localhost:3000", browser_public, "192.0.2." + std::to_string(offer));
      offers.emplace_back(made.at("id").get<std::string>(), made.at("claimToken").get<std::string>());
      claims.push_back(claim_for(offers.back().first, round, offer));
      (offer % 2 == 0 ? first : second).register_claim(offers.back().first, offers.back().second, claims.back());
    }
    // The count must equal the number of threads below; with fewer arrivals every thread would
    // wait forever.
    std::barrier together(10);
    std::vector<std::thread> confirms;
    for (int offer = 0; offer < 10; ++offer) {
      // `offer` is copied because the loop goes on changing it; the rest may be referenced because
      // the threads are joined within the round.
      confirms.emplace_back([&, offer] {
        RelayStore& store = offer % 2 == 0 ? first : second;
        together.arrive_and_wait();
        int status = 0;
        try {
          store.complete_pairing(offers[offer].first, offers[offer].second, claims[offer]);
          status = 200;
        } catch (const RelayFailure& refusal) {
          status = refusal.status();
        } catch (const std::exception& fault) {
          // An exception leaving a thread would end the whole program, so its message is kept and
          // reported after the last round.
          std::lock_guard lock(results);
          faults.emplace_back(fault.what());
          return;
        }
        std::lock_guard lock(results);
        statuses[status] += 1;
      });
    }
    for (auto& confirm : confirms) confirm.join();
    // The desktop holds one connection whichever confirm won last.
    const Rows held = first_db.db->query("SELECT count(*) AS n FROM connections");
    // The rounds share one database, so a count of 1 in later rounds also shows that a new
    // connection replaces the device's earlier one instead of adding to it.
    EXPECT_EQ(held.at(0).integer("n"), 1) << "round " << round;
    // The running total is stored apart from the rows and has to agree with them after the race.
    EXPECT_EQ(first_db.db->query("SELECT connections FROM relay_totals").at(0).integer("connections"), 1) << "round " << round;
  }
  for (const auto& fault : faults) ADD_FAILURE() << "a confirm failed as a fault: " << fault;
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 409) << count << " confirms answered " << status;
  }
  // One success for each of the five rounds at least; more are allowed, as a later confirm may
  // succeed after an earlier one in the same round.
  EXPECT_GE(statuses[200], 5);
}

}  // namespace
}  // namespace morvane::site
