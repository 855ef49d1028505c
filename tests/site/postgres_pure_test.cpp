// What a SQLSTATE means to the service, and the address read and said without its password.
#include "site/db/database.hpp"
#include "site/db/postgres_location.hpp"
#include "site/db/postgres_state.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvane::site::postgres
