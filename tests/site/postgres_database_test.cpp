// The PostgreSQL engine behind the site's database interface, against servers of the tests' own:
// the schema and its upgrade, what each failure is reported as, races run again, many threads
// at once, and the server going away under load and coming back.
#include "site/db/open.hpp"
#include "site/db/postgres_database.hpp"
#include "site/postgres_test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace morvane::site {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Database> open_engine(const std::string& url, PostgresOptions options = {}) {
  options.url = url;
  return open_postgres(options);
}

std::int64_t count_of(Database& db, const std::string& sql) { return db.query(sql).at(0).integer("n"); }

class PostgresDatabaseTest : public testing::PostgresSuite {};

TEST_F(PostgresDatabaseTest, MakesTheSchemaAndOpensItAgainUnchanged) {
  const std::string url = fresh_database();
  const DatabaseLocation location{DatabaseLocation::Engine::postgres, {}, url};
  {
    OpenedDatabase opened = open_database(location);
    EXPECT_EQ(opened.migrated.from, 0);
    EXPECT_EQ(opened.migrated.to, schema_version());
    EXPECT_EQ(opened.db->dialect(), Dialect::postgres);
    opened.db->ping();
    opened.db->close();
  }
  OpenedDatabase again = open_database(location);
  EXPECT_EQ(again.migrated.from, schema_version());
  EXPECT_EQ(again.migrated.to, schema_version());
  EXPECT_EQ(count_of(*again.db, "SELECT count(*) AS n FROM schema_migrations"), schema_version());
}

// The first schema exactly as the TypeScript service made it, with a connection and a delivery
// in it: it opens, is upgraded in place, and keeps both.
TEST_F(PostgresDatabaseTest, UpgradesADatabaseMadeByTheEarlierService) {
  const std::string url = fresh_database();
  {
    auto db = open_engine(url);
    db->transaction([](SqlExecutor& tx) {
      for (const char* statement : {
               "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at BIGINT NOT NULL)",
               R"(CREATE TABLE offers (id TEXT PRIMARY KEY, origin TEXT NOT NULL, browser_public TEXT NOT NULL,
                  claim_digest TEXT NOT NULL, browser_digest TEXT NOT NULL, expires_at BIGINT NOT NULL,
                  holds_slot SMALLINT NOT NULL DEFAULT 1, claim TEXT, claim_nonce TEXT, connection_id TEXT UNIQUE))",
               "CREATE INDEX offers_slot ON offers (expires_at) WHERE holds_slot = 1",
               "CREATE INDEX offers_waiting ON offers (expires_at) WHERE connection_id IS NULL",
               R"(CREATE TABLE connections (id TEXT PRIMARY KEY, pairing_id TEXT NOT NULL UNIQUE, origin TEXT NOT NULL,
                  browser_public TEXT NOT NULL, browser_digest TEXT NOT NULL, device_key TEXT NOT NULL UNIQUE,
                  device_id TEXT NOT NULL, device_digest TEXT NOT NULL, signing_public TEXT NOT NULL,
                  encryption_public TEXT NOT NULL))",
               R"(CREATE TABLE transactions (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, key TEXT NOT NULL UNIQUE,
                  id TEXT NOT NULL, connection_id TEXT NOT NULL REFERENCES connections (id), device_id TEXT NOT NULL,
                  revision BIGINT NOT NULL, digest TEXT NOT NULL, jwe TEXT NOT NULL, jwe_size BIGINT NOT NULL,
                  expires_at BIGINT NOT NULL, received SMALLINT NOT NULL DEFAULT 0, receipt TEXT,
                  receipt_size BIGINT NOT NULL DEFAULT 0, answered_at BIGINT, keep_until BIGINT NOT NULL))",
               "CREATE INDEX transactions_pending ON transactions (connection_id, seq) WHERE receipt IS NULL",
               "CREATE INDEX transactions_connection ON transactions (connection_id, seq)",
               "CREATE INDEX transactions_envelope ON transactions (expires_at) WHERE jwe_size > 0",
               "CREATE INDEX transactions_keep ON transactions (keep_until)",
               R"(CREATE TABLE relay_totals (id SMALLINT PRIMARY KEY CHECK (id = 1), waiting_offers BIGINT NOT NULL,
                  connections BIGINT NOT NULL, stored_characters BIGINT NOT NULL))",
               "INSERT INTO relay_totals (id, waiting_offers, connections, stored_characters) VALUES (1, 0, 1, 5)",
               "INSERT INTO schema_migrations VALUES (1, 'offers, connections, deliveries and the totals their caps are kept on', 1767225600000)",
               R"(INSERT INTO connections VALUES ('c1', 'p1', 'https://example.org', '{}', 'bd', 'dk', 'device', 'dd', '{}', '{}'))",
               R"(INSERT INTO transactions (key, id, connection_id, device_id, revision, digest, jwe, jwe_size, expires_at, keep_until)
                  VALUES ('k1', 'K1', 'c1', 'device', 3, 'digest', 'abcde', 5, 99, 199))",
           }) {
        tx.query(statement);
      }
    });
    db->close();
  }
  OpenedDatabase opened = open_database(DatabaseLocation{DatabaseLocation::Engine::postgres, {}, url});
  EXPECT_EQ(opened.migrated.from, 1);
  EXPECT_EQ(opened.migrated.to, schema_version());
  const Rows rows = opened.db->query("SELECT t.jwe, t.revision, c.device_key FROM transactions t JOIN connections c ON c.id = t.connection_id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("jwe"), "abcde");
  EXPECT_EQ(rows[0].integer("revision"), 3);
  EXPECT_EQ(opened.db->query("SELECT stored_characters FROM relay_totals").at(0).integer("stored_characters"), 5);
  // The connection counts as used at the upgrade, so its first poll need not write it down.
  const std::int64_t upgraded_at = count_of(*opened.db, "SELECT applied_at AS n FROM schema_migrations WHERE version = 2");
  EXPECT_GT(upgraded_at, 0);
  EXPECT_EQ(count_of(*opened.db, "SELECT used_at AS n FROM connections"), upgraded_at);
}

TEST_F(PostgresDatabaseTest, ReportsEachFailureAsWhatItMeans) {
  auto db = open_engine(fresh_database(), PostgresOptions{.url = {}, .statement_timeout_ms = 300});
  db->query("CREATE TABLE things (id TEXT PRIMARY KEY, size BIGINT NOT NULL)");
  db->query("INSERT INTO things VALUES ($1, $2)", {SqlValue(std::string("a")), SqlValue(std::int64_t{1})});
  // Outside and inside a transaction; inside, the statements after it hear the same.
  EXPECT_THROW(db->query("INSERT INTO things VALUES ($1, $2)", {SqlValue(std::string("a")), SqlValue(std::int64_t{2})}),
               UniqueViolation);
  int statements_after = 0;
  EXPECT_THROW(db->transaction([&](SqlExecutor& tx) {
    try {
      tx.query("INSERT INTO things VALUES ('a', 3)");
    } catch (const UniqueViolation&) {
      ++statements_after;
      tx.query("SELECT 1");
    }
  }),
               UniqueViolation);
  EXPECT_EQ(statements_after, 1);
  EXPECT_THROW(db->query("SELECT pg_sleep(2)"), DatabaseUnavailable);
  try {
    db->query("SELECT nosuchcolumn FROM things");
    ADD_FAILURE() << "no error";
  } catch (const UniqueViolation&) {
    ADD_FAILURE() << "a fault reported as a race";
  } catch (const DatabaseUnavailable&) {
    ADD_FAILURE() << "a fault reported as unavailable";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("nosuchcolumn"), std::string::npos);
  }
  // A refusal of the caller's own rolls back what the transaction did.
  struct Refused {};
  EXPECT_THROW(db->transaction([](SqlExecutor& tx) {
    tx.query("UPDATE things SET size = 100");
    throw Refused{};
  }),
               Refused);
  EXPECT_EQ(db->query("SELECT size FROM things").at(0).integer("size"), 1);
  // Integers and texts go out as parameters, NULL as NULL, whatever they hold.
  const std::string hostile = "x'); DROP TABLE things; --";
  db->query("INSERT INTO things VALUES ($1, $2)", {SqlValue(hostile), SqlValue(std::int64_t{-9'007'199'254'740'991})});
  const Rows back = db->query("SELECT size, $2::text IS NULL AS none FROM things WHERE id = $1",
                              {SqlValue(hostile), SqlValue(nullptr)});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].integer("size"), -9'007'199'254'740'991);
  EXPECT_EQ(back[0].text("none"), "t");
  // The relay's counted caps compare against integer parameters.
  EXPECT_EQ(db->query("SELECT 1 AS n WHERE $1 + $2 <= $3", {SqlValue(std::int64_t{2}), SqlValue(std::int64_t{3}), SqlValue(std::int64_t{5})})
                .size(),
            1u);
}

TEST_F(PostgresDatabaseTest, RunsTheLoserOfADeadlockAgain) {
  const std::string url = fresh_database();
  auto db = open_engine(url);
  db->query("CREATE TABLE pair (id INTEGER PRIMARY KEY, hits INTEGER NOT NULL)");
  db->query("INSERT INTO pair VALUES (1, 0), (2, 0)");
  std::barrier both_hold_one(2);
  std::atomic<int> runs{0};
  // The first runs take the rows in opposite orders and so deadlock; the loser's run again takes
  // them in the winner's order. Crossing again could deadlock a second time: the loser's new run
  // may take its first row before the winner, woken by the loser's end, gets to it.
  auto crossing = [&](int first, int second) {
    int own_runs = 0;
    db->transaction([&](SqlExecutor& tx) {
      runs += 1;
      own_runs += 1;
      const std::int64_t one = own_runs == 1 ? first : second;
      const std::int64_t other = own_runs == 1 ? second : first;
      tx.query("UPDATE pair SET hits = hits + 1 WHERE id = $1", {SqlValue(one)});
      if (own_runs == 1) both_hold_one.arrive_and_wait();
      tx.query("UPDATE pair SET hits = hits + 1 WHERE id = $1", {SqlValue(other)});
    });
  };
  std::thread one(crossing, 1, 2);
  std::thread two(crossing, 2, 1);
  one.join();
  two.join();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(count_of(*db, "SELECT sum(hits) AS n FROM pair"), 4);
}

TEST_F(PostgresDatabaseTest, ServesManyThreadsOnAFewConnections) {
  auto db = open_engine(fresh_database(), PostgresOptions{.url = {}, .pool_size = 4});
  db->query("CREATE TABLE counter (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)");
  db->query("INSERT INTO counter VALUES (1, 0)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int thread = 0; thread < 32; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        try {
          db->transaction([](SqlExecutor& tx) {
            const std::int64_t n = tx.query("SELECT n FROM counter WHERE id = 1 FOR UPDATE").at(0).integer("n");
            tx.query("UPDATE counter SET n = $1 WHERE id = 1", {SqlValue(n + 1)});
          });
        } catch (...) {
          failures += 1;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_of(*db, "SELECT n FROM counter"), 32 * 25);
  EXPECT_LE(count_of(*db, "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = 'morvane-site'"), 4);
}

TEST_F(PostgresDatabaseTest, WaitsForABusyPoolOnlySoLong) {
  auto db = open_engine(fresh_database(), PostgresOptions{.url = {}, .pool_size = 1, .pool_wait_ms = 200});
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    db->transaction([&](SqlExecutor& tx) {
      holding = true;
      tx.query("SELECT pg_sleep(1.5)");
    });
  });
  while (!holding) std::this_thread::sleep_for(5ms);
  const auto before = Clock::now();
  EXPECT_THROW(db->query("SELECT 1"), DatabaseUnavailable);
  EXPECT_LT(Clock::now() - before, 1s);
  holder.join();
  EXPECT_NO_THROW(db->query("SELECT 1"));
  db->close();
  EXPECT_THROW(db->query("SELECT 1"), DatabaseUnavailable);
}

TEST_F(PostgresDatabaseTest, ClosesAfterTheCallsUnderWay) {
  auto db = open_engine(fresh_database());
  std::atomic<bool> answered{false};
  std::atomic<bool> running{false};
  std::thread call([&] {
    db->transaction([&](SqlExecutor& tx) {
      running = true;
      tx.query("SELECT pg_sleep(0.5)");
      answered = true;
    });
  });
  while (!running) std::this_thread::sleep_for(5ms);
  db->close();
  EXPECT_TRUE(answered.load());
  call.join();
  EXPECT_THROW(db->ping(), DatabaseUnavailable);
}

TEST_F(PostgresDatabaseTest, RefusesAServerThatIsNotThere) {
  const auto before = Clock::now();
  EXPECT_THROW(open_engine("postgres://morvane:secret@127.0.0.1:1/relay"), DatabaseUnavailable);
  EXPECT_LT(Clock::now() - before, 6s);
  EXPECT_THROW(open_engine("postgres://morvane@127.0.0.1:notaport/relay"), std::runtime_error);
}

// Two service instances (two engines), one device confirming ten offers at once: one wins, each
// other one hears of the race as a unique violation the store turns into a 409.
TEST_F(PostgresDatabaseTest, ConcurrentPairingsOfOneDeviceAreRacesNotFaults) {
  const std::string url = fresh_database();
  const DatabaseLocation location{DatabaseLocation::Engine::postgres, {}, url};
  OpenedDatabase first = open_database(location);
  OpenedDatabase second = open_database(location);
  for (int offer = 0; offer < 10; ++offer) {
    first.db->query("INSERT INTO offers (id, origin, browser_public, claim_digest, browser_digest, expires_at, claim_nonce) "
                    "VALUES ($1, 'https://example.org', '{}', 'cd', 'bd', 99999999999999, 'nonce')",
                    {SqlValue("offer-" + std::to_string(offer))});
  }
  struct Conflict {};
  std::atomic<int> paired{0}, conflicts{0}, other{0};
  std::barrier start(10);
  std::vector<std::thread> threads;
  for (int offer = 0; offer < 10; ++offer) {
    threads.emplace_back([&, offer] {
      Database& db = offer % 2 == 0 ? *first.db : *second.db;
      const std::string id = "offer-" + std::to_string(offer);
      start.arrive_and_wait();
      try {
        db.transaction([&](SqlExecutor& tx) {
          tx.query("SELECT id FROM offers WHERE id = $1 FOR UPDATE", {SqlValue(id)});
          tx.query("SELECT id FROM connections WHERE device_key = 'the-device' FOR UPDATE");
          tx.query("UPDATE relay_totals SET connections = connections + 1 WHERE id = 1 AND connections < $1 RETURNING id",
                   {SqlValue(std::int64_t{1000})});
          tx.query("UPDATE offers SET connection_id = $1, claim_nonce = NULL WHERE id = $2 AND connection_id IS NULL",
                   {SqlValue("connection-" + id), SqlValue(id)});
          try {
            tx.query("INSERT INTO connections (id, pairing_id, origin, browser_public, browser_digest, device_key, device_id, "
                     "device_digest, signing_public, encryption_public) "
                     "VALUES ($1, $2, 'https://example.org', '{}', 'bd', 'the-device', 'device', 'dd', '{}', '{}')",
                     {SqlValue("connection-" + id), SqlValue(id)});
          } catch (const UniqueViolation&) {
            throw Conflict{};
          }
        });
        paired += 1;
      } catch (const Conflict&) {
        conflicts += 1;
      } catch (...) {
        other += 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(paired.load(), 1);
  EXPECT_EQ(conflicts.load(), 9);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(count_of(*first.db, "SELECT connections AS n FROM relay_totals"), 1);
  EXPECT_EQ(count_of(*first.db, "SELECT count(*) AS n FROM offers WHERE connection_id IS NOT NULL"), 1);
}

// The server stopped under 64 writers, fast and immediately: every call meanwhile fails as
// "unavailable" and nothing else, nothing answered as done is lost, and once the server is back
// the same engine serves again by itself.
class PostgresStoppedTest : public testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() { start_server(true); }
};

TEST_F(PostgresStoppedTest, WritersHearUnavailableUntilTheServerIsBack) {
  OpenedDatabase opened = open_database(DatabaseLocation{DatabaseLocation::Engine::postgres, {}, fresh_database()});
  Database* db = opened.db.get();
  db->query("CREATE TABLE written (id TEXT PRIMARY KEY)");
  db->query("CREATE TABLE tally (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)");
  db->query("INSERT INTO tally VALUES (1, 0)");

  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    std::atomic<bool> stop_writing{false};
    std::atomic<int> succeeded{0}, unavailable{0}, other{0};
    std::mutex answered_mutex;
    std::set<std::string> answered;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 64; ++writer) {
      writers.emplace_back([&, writer] {
        for (int round = 0; !stop_writing; ++round) {
          const std::string id = std::string(mode) + "-" + std::to_string(writer) + "-" + std::to_string(round);
          try {
            db->transaction([&](SqlExecutor& tx) {
              tx.query("INSERT INTO written VALUES ($1)", {SqlValue(id)});
              tx.query("UPDATE tally SET n = n + 1 WHERE id = 1");
            });
            succeeded += 1;
            std::lock_guard lock(answered_mutex);
            answered.insert(id);
          } catch (const DatabaseUnavailable&) {
            unavailable += 1;
            std::this_thread::sleep_for(10ms);
          } catch (const std::exception& error) {
            other += 1;
            ADD_FAILURE() << error.what();
          }
        }
      });
    }
    auto wait_for = [&](auto condition, std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (!condition() && Clock::now() < until) std::this_thread::sleep_for(20ms);
      return condition();
    };
    EXPECT_TRUE(wait_for([&] { return succeeded > 200; }, 20s));
    ASSERT_TRUE(server().stop(mode)) << server().log();
    const int before_stop = succeeded.load();
    // Stopped: calls fail quickly and as "unavailable", the health check too.
    const auto asked = Clock::now();
    EXPECT_THROW(db->ping(), DatabaseUnavailable);
    EXPECT_LT(Clock::now() - asked, 3s);
    EXPECT_TRUE(wait_for([&] { return unavailable > 500; }, 20s));
    EXPECT_LE(succeeded.load() - before_stop, 64);  // only those that had committed as it stopped
    ASSERT_TRUE(server().restart()) << server().log();
    const int at_restart = succeeded.load();
    EXPECT_TRUE(wait_for([&] { return succeeded > at_restart + 500; }, 30s)) << "no recovery";
    stop_writing = true;
    for (auto& writer : writers) writer.join();
    EXPECT_NO_THROW(db->ping());
    EXPECT_EQ(other.load(), 0);

    const Rows rows = db->query("SELECT id FROM written WHERE id LIKE $1", {SqlValue(std::string(mode) + "-%")});
    std::set<std::string> stored;
    for (const Row& row : rows) stored.insert(row.text("id"));
    for (const std::string& id : answered) EXPECT_TRUE(stored.contains(id)) << id << " was answered as written and is gone";
  }
  EXPECT_EQ(count_of(*db, "SELECT n FROM tally"), count_of(*db, "SELECT count(*) AS n FROM written"));
}

}  // namespace
}  // namespace morvane::site
