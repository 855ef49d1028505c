// Reads driven by an event loop on PostgreSQL: rows and failures come back on the loop, a
// statement that outlives its limit is answered unavailable rather than left waiting, and a
// server stopped while nothing is asked is noticed, with a new connection once it is back.
#include "site/db/postgres_database.hpp"
#include "site/postgres_test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace morvane::site {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresLoopReaderTest : public testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() { start_server(true); }
};

struct Outcome {
  Rows rows;
  std::exception_ptr failure;
};

// Runs the loop until `condition` holds or `limit` passes.
template <typename Condition>
bool run_until(boost::asio::io_context& loop, Condition condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition() && Clock::now() < until) {
    loop.restart();
    loop.run_for(10ms);
  }
  return condition();
}

std::optional<Outcome> read(boost::asio::io_context& loop, LoopReader& reader, std::string_view sql, std::initializer_list<SqlValue> params,
                            std::chrono::milliseconds limit = 5s) {
  std::optional<Outcome> outcome;
  reader.read(sql, std::span<const SqlValue>(params.begin(), params.size()), [&](Rows rows, std::exception_ptr failure) {
    outcome = Outcome{std::move(rows), failure};
  });
  run_until(loop, [&] { return outcome.has_value(); }, limit);
  return outcome;
}

template <typename Error>
bool fails_with(const Outcome& outcome) {
  if (!outcome.failure) return false;
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const Error&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST_F(PostgresLoopReaderTest, ReadsOnTheLoopAndOutlivesFailuresAndAStoppedServer) {
  auto db = open_postgres(PostgresOptions{.url = fresh_database(), .statement_timeout_ms = 500});
  boost::asio::io_context loop;
  boost::asio::thread_pool workers(2);
  auto reader = db->loop_reader(loop, workers);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(run_until(loop, [&] { return reader->ready(); }, 5s));

  // Rows, parameters bound, the same statement again on its plan.
  for (int round = 0; round < 3; ++round) {
    auto outcome = read(loop, *reader, "SELECT $1::int8 + 1 AS next, $2::text AS word", {SqlValue(std::int64_t{41}), SqlValue(std::string("it's"))});
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->failure);
    ASSERT_EQ(outcome->rows.size(), 1u);
    EXPECT_EQ(outcome->rows[0].integer("next"), 42);
    EXPECT_EQ(outcome->rows[0].text("word"), "it's");
    EXPECT_TRUE(reader->ready());
  }

  // A statement's own failure is the caller's; the connection stays.
  auto wrong = read(loop, *reader, "SELECT 1 / ($1::int8 - 1) AS never", {SqlValue(std::int64_t{1})});
  ASSERT_TRUE(wrong.has_value());
  EXPECT_TRUE(fails_with<std::runtime_error>(*wrong));
  EXPECT_FALSE(fails_with<DatabaseUnavailable>(*wrong));
  EXPECT_TRUE(reader->ready());

  // The server's statement timeout ends a statement that runs too long: unavailable, and no wait past it.
  const auto started = Clock::now();
  auto slow = read(loop, *reader, "SELECT pg_sleep($1::int8) IS NULL AS slept", {SqlValue(std::int64_t{30})}, 10s);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(fails_with<DatabaseUnavailable>(*slow));
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(run_until(loop, [&] { return reader->ready(); }, 5s));

  // A server stopped while nothing was asked: the reader sees its connection go, and comes back
  // by itself once the server does.
  ASSERT_TRUE(server().stop("fast")) << server().log();
  EXPECT_TRUE(run_until(loop, [&] { return !reader->ready(); }, 3s)) << "the closed connection went unnoticed";
  ASSERT_TRUE(server().restart()) << server().log();
  ASSERT_TRUE(run_until(loop, [&] { return reader->ready(); }, 10s)) << "no new connection after the restart";
  auto again = read(loop, *reader, "SELECT $1::int8 AS back", {SqlValue(std::int64_t{7})});
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(again->failure);
  EXPECT_EQ(again->rows.at(0).integer("back"), 7);

  // Closed: a read under way is answered, and nothing is read after.
  std::optional<Outcome> pending;
  const std::initializer_list<SqlValue> long_sleep = {SqlValue(std::int64_t{2})};
  reader->read("SELECT pg_sleep($1::int8) IS NULL AS slept", std::span<const SqlValue>(long_sleep.begin(), long_sleep.size()),
               [&](Rows rows, std::exception_ptr failure) { pending = Outcome{std::move(rows), failure}; });
  reader->close();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(fails_with<DatabaseUnavailable>(*pending));
  EXPECT_FALSE(reader->ready());
  loop.restart();
  loop.run_for(200ms);
  EXPECT_FALSE(reader->ready());
  workers.join();
  db->close();
}

}  // namespace
}  // namespace morvane::site
