// One libpq connection against a server of the test's own: statements with bound parameters,
// the server's codes carried through, and every wait ending by its deadline.
#include "site/postgres_test_server.hpp"
#include "site/db/postgres_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane::site::postgres {
namespace {

using namespace std::chrono_literals;

class PostgresConnectionTest : public testing::PostgresSuite {
 protected:
  static Deadline soon() { return Clock::now() + 10s; }
  static Connection open(ConnectionSettings settings = {}) {
    auto connection = Connection::open(server().url(), settings, soon());
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
    return std::move(*connection);
  }
};

TEST_F(PostgresConnectionTest, RunsStatementsWithBoundParameters) {
  Connection connection = open();
  ASSERT_TRUE(connection.run_simple("CREATE TABLE things (id TEXT PRIMARY KEY, size BIGINT, note TEXT)", soon()));
  // Quotes and semicolons stay data; NULL is NULL.
  const std::vector<Parameter> row{{"a'; DROP TABLE things; --"}, {"42", kInt8}, {std::nullopt}};
  for (int time = 0; time < 2; ++time) {  // the second run uses the prepared statement
    auto inserted = connection.run("INSERT INTO things (id, size, note) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING", row, soon());
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(inserted->affected(), time == 0 ? 1 : 0);
  }
  const std::vector<Parameter> key{row[0]};
  auto found = connection.run("SELECT id, size, note, count(*) OVER () AS n FROM things WHERE id = $1", key, soon());
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->rows(), 1);
  EXPECT_EQ(found->text(0, 0), *row[0].text);
  EXPECT_EQ(found->text(0, 1), "42");
  EXPECT_EQ(found->column_type(1), 20u);
  EXPECT_TRUE(found->is_null(0, 2));
  EXPECT_EQ(found->column_name(3), "n");
  // A large parameter goes out in pieces in non-blocking mode.
  const std::vector<Parameter> big{{"big"}, {"1"}, {std::string(8 << 20, 'x')}};
  ASSERT_TRUE(connection.run("INSERT INTO things (id, size, note) VALUES ($1, $2, $3)", big, soon()));
  auto length = connection.run("SELECT length(note) FROM things WHERE id = 'big'", {}, soon());
  ASSERT_TRUE(length);
  EXPECT_EQ(length->text(0, 0), std::to_string(8 << 20));
}

TEST_F(PostgresConnectionTest, CarriesTheServersCodeAndStaysUsable) {
  Connection connection = open();
  ASSERT_TRUE(connection.run_simple("CREATE TABLE unique_things (id TEXT PRIMARY KEY)", soon()));
  const std::vector<Parameter> id{{"same"}};
  ASSERT_TRUE(connection.run("INSERT INTO unique_things VALUES ($1)", id, soon()));
  auto again = connection.run("INSERT INTO unique_things VALUES ($1)", id, soon());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sqlstate, "23505");
  EXPECT_EQ(again.error().meaning, StateMeaning::unique_violation);
  auto syntax = connection.run("SELEC 1", {}, soon());
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().meaning, StateMeaning::other);
  EXPECT_TRUE(connection.usable());

  // Inside a transaction the failure leaves it aborted until a rollback.
  ASSERT_TRUE(connection.run_simple("BEGIN", soon()));
  EXPECT_TRUE(connection.in_transaction());
  EXPECT_FALSE(connection.run("INSERT INTO unique_things VALUES ($1)", id, soon()));
  ASSERT_TRUE(connection.run_simple("ROLLBACK", soon()));
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_TRUE(connection.run("SELECT 1", {}, soon()));
}

TEST_F(PostgresConnectionTest, EveryWaitEndsByItsLimit) {
  // The server's statement timeout, set on the session at login.
  Connection limited = open(ConnectionSettings{.statement_timeout = 200ms});
  auto slow = limited.run("SELECT pg_sleep(5)", {}, soon());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().sqlstate, "57014");
  EXPECT_EQ(slow.error().meaning, StateMeaning::unavailable);
  EXPECT_TRUE(limited.usable());

  // The caller's own deadline, whatever the server does; the connection is given up.
  Connection connection = open();
  const auto before = Clock::now();
  auto late = connection.run("SELECT pg_sleep(5)", {}, Clock::now() + 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().meaning, StateMeaning::unavailable);
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_FALSE(connection.usable());
  EXPECT_FALSE(connection.run("SELECT 1", {}, soon()));

  // A listener that never answers the login: the connect deadline holds.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "postgres://morvane@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/postgres";
  const auto started = Clock::now();
  auto hung = Connection::open(url, {}, Clock::now() + 300ms);
  ::close(silent);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().meaning, StateMeaning::unavailable);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(PostgresConnectionTest, ReachesTheServerByName) {
  auto connection = Connection::open("postgres://morvane@localhost:" + std::to_string(server().port()) + "/postgres", {}, soon());
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_TRUE(connection->run("SELECT 1", {}, soon()));
}

TEST_F(PostgresConnectionTest, ReachesTheServerThroughItsSocket) {
  auto connection = Connection::open(server().socket_url(), {}, soon());
  ASSERT_TRUE(connection) << connection.error().message;
  auto answer = connection->run("SELECT inet_server_addr() IS NULL AS local", {}, soon());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text(0, 0), "t");  // no TCP address: the Unix socket
}

TEST_F(PostgresConnectionTest, NobodyListeningIsUnavailable) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  auto refused = Connection::open("postgres://morvane:secret@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x", {}, soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().meaning, StateMeaning::unavailable);
  EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace morvane::site::postgres
