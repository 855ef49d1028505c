// What a SQLSTATE means to the service, and the address read and said without its password.
#include "site/db/database.hpp"
#include "site/db/postgres_address.hpp"
#include "site/db/postgres_location.hpp"
#include "site/db/postgres_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace morvane::site::postgres {
namespace {

TEST(PostgresState, EachCodeHasItsMeaning) {
  const struct {
    const char* state;
    StateMeaning meaning;
  } cases[] = {
      {"23505", StateMeaning::unique_violation},
      {"40001", StateMeaning::retry},     // serialization failure
      {"40P01", StateMeaning::retry},     // deadlock
      {"08006", StateMeaning::unavailable},  // connection failure
      {"08001", StateMeaning::unavailable},
      {"53300", StateMeaning::unavailable},  // too many connections
      {"53100", StateMeaning::unavailable},  // disk full
      {"57P01", StateMeaning::unavailable},  // administrator shutdown
      {"57P03", StateMeaning::unavailable},  // cannot connect now (starting up)
      {"57014", StateMeaning::unavailable},  // statement timeout
      {"58030", StateMeaning::unavailable},  // I/O error
      {"55P03", StateMeaning::unavailable},  // lock not available
      {"", StateMeaning::unavailable},       // no answer at all
      {"55006", StateMeaning::other},        // object in use: not a "not now"
      {"23503", StateMeaning::other},        // foreign key
      {"23514", StateMeaning::other},        // check
      {"42601", StateMeaning::other},        // syntax
      {"40002", StateMeaning::other},        // integrity constraint at commit is no race
      {"22P02", StateMeaning::other},
  };
  for (const auto& [state, meaning] : cases) EXPECT_EQ(meaning_of_state(state), meaning) << state;
}

TEST(PostgresLocation, ReadsWhatLibpqReads) {
  for (const char* good : {"postgres://relay@127.0.0.1:5432/relay", "postgresql://relay:secret@db.example:6543/relay",
                           "postgres://relay@%2Ftmp%2Fpg/relay", "postgres://[::1]:5432/relay?sslmode=disable",
                           "postgres://localhost/relay?connect_timeout=3"}) {
    EXPECT_TRUE(parse_postgres_url(good).has_value()) << good;
  }
  // The service's own setting takes them too.
  for (const char* good : {"postgres://morvane@%2Frun%2Fpostgresql/morvane", "postgresql://relay:secret@db.example:6543/relay?sslmode=verify-full"}) {
    EXPECT_TRUE(std::holds_alternative<DatabaseLocation>(parse_database_location(good))) << good;
  }
  for (const char* bad : {"postgres://relay@host:notaport/relay", "postgres://relay@host:70000/relay", "postgres://relay@host/relay?nosuchoption=1",
                          "postgres://relay:secret@[::1/relay", "mysql://relay@host/relay"}) {
    const auto parsed = parse_postgres_url(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
  }
}

TEST(PostgresLocation, NeverShowsThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://relay:s3cr%40t@db:5432/relay", "postgres://relay:***@db:5432/relay"},
      {"postgresql://relay:p@ss@db/relay", "postgresql://relay:***@db/relay"},
      {"postgres://relay@db:5432/relay", "postgres://relay@db:5432/relay"},
      {"postgres://relay:@db/relay", "postgres://relay:@db/relay"},
      {"postgres://db/relay", "postgres://db/relay"},
      {"postgres://relay:x@db", "postgres://relay:***@db"},
      {"postgres://db/relay?sslmode=require&password=hunter2", "postgres://db/relay?sslmode=require&password=***"},
      {"postgres://u:a@db/r?password=b#frag", "postgres://u:***@db/r?password=***#frag"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(describe_postgres_url(url), shown) << url;
  // What the service logs at start.
  const DatabaseLocation location{DatabaseLocation::Engine::postgres, {}, "postgres://u:a@db?password=b"};
  EXPECT_EQ(describe_location(location), "postgres://u:***@db?password=***");
}

TEST(PostgresAddress, LooksUpHostNamesWithinTheDeadline) {
  using namespace std::chrono_literals;
  const auto soon = [] { return Clock::now() + 5s; };
  // Nothing to look up: numeric addresses, socket folders, addresses given already.
  for (const char* url : {"postgres://u@127.0.0.1:5432/db", "postgres://u@[::1]/db", "postgres://u@%2Frun%2Fpostgresql/db",
                          "postgres://u@db.example/db?hostaddr=192.0.2.1", "postgres:///db"}) {
    auto resolved = resolve_hosts(url, soon());
    ASSERT_TRUE(resolved.has_value()) << url;
    EXPECT_FALSE(resolved->has_value()) << url;
  }
  // A name becomes one entry per address, its port beside each; other hosts keep their place.
  auto local = resolve_hosts("postgres://u@localhost:6000,127.0.0.2:6001/db", soon());
  ASSERT_TRUE(local.has_value() && local->has_value());
  const auto hosts = split_list((*local)->host);
  const auto addresses = split_list((*local)->hostaddr);
  const auto ports = split_list((*local)->port);
  ASSERT_GE(hosts.size(), 2u);
  ASSERT_EQ(addresses.size(), hosts.size());
  ASSERT_EQ(ports.size(), hosts.size());
  for (std::size_t index = 0; index + 1 < hosts.size(); ++index) {
    EXPECT_EQ(hosts[index], "localhost");
    EXPECT_TRUE(addresses[index] == "127.0.0.1" || addresses[index] == "::1") << addresses[index];
    EXPECT_EQ(ports[index], "6000");
  }
  EXPECT_EQ(hosts.back(), "127.0.0.2");
  EXPECT_EQ(addresses.back(), "");
  EXPECT_EQ(ports.back(), "6001");
  // A name without an address fails as "not now", by the deadline at the latest.
  const auto before = Clock::now();
  auto missing = resolve_hosts("postgres://u@no-such-host.invalid/db", Clock::now() + 2s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().meaning, StateMeaning::unavailable);
  EXPECT_LT(Clock::now() - before, 3s);
}

}  // namespace
}  // namespace morvane::site::postgres
