#pragma once
// One connection to a PostgreSQL server through libpq, driven without ever blocking past a
// deadline: connecting, sending (in non-blocking mode, so a large parameter cannot stall) and
// waiting for the answer all poll the socket against the caller's deadline. A connection that
// failed or ran out of time is not used again.
#include "site/db/postgres_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace morvane::site::postgres {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/** Why a statement or a connection attempt failed. */
struct Failure {
  StateMeaning meaning = StateMeaning::other;
  /** The server's SQLSTATE, empty when the server never answered. */
  std::string sqlstate;
  std::string message;
};

/** Failure with `unavailable` meaning and no code: the server could not be reached or did not answer in time. */
Failure unreachable(std::string message);

/** The failure an error result reports: its SQLSTATE, what that means, and the server's message. */
Failure failure_of(const PGresult* result);

struct ConnectionSettings {
  /** How long one connection attempt may take, all of it (name lookup, TCP, TLS, login). */
  std::chrono::milliseconds connect_timeout{5000};
  /** Set on the session: the server ends a statement that runs longer. */
  std::chrono::milliseconds statement_timeout{10000};
  /** Set on the session: the server ends a transaction left idle this long. */
  std::chrono::milliseconds idle_in_transaction_timeout{60000};
};

/** The rows of one statement's answer, in libpq's text form. */
class Result {
 public:
  explicit Result(PGresult* result);
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int rows() const;
  int columns() const;
  std::string_view column_name(int column) const;
  /** The column's type OID (20 int8, 23 int4, 21 int2, 25 text, ...). */
  unsigned column_type(int column) const;
  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;
  /** Rows a command without rows touched (UPDATE, DELETE, INSERT). */
  std::int64_t affected() const;

 private:
  PGresult* result_;
};

/** A statement's parameter: its text (nullopt is SQL NULL) and type OID (0: the server infers it). */
struct Parameter {
  std::optional<std::string> text;
  unsigned type = 0;
};
using Parameters = std::span<const Parameter>;

/** The OID of int8, for integer parameters. */
inline constexpr unsigned kInt8 = 20;

class Connection {
 public:
  /** Connects and logs in, or says why not, by `deadline` at the latest. */
  static std::expected<Connection, Failure> open(const std::string& url, const ConnectionSettings& settings, Deadline deadline);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /**
   * Runs one statement with its parameters bound (never spliced into the text), prepared once
   * per connection, text and parameter types.
   */
  std::expected<Result, Failure> run(std::string_view sql, Parameters parameters, Deadline deadline);

  /** Runs statements without parameters in the simple protocol (BEGIN, COMMIT, ROLLBACK). */
  std::expected<void, Failure> run_simple(const char* sql, Deadline deadline);

  /** False once the connection failed, timed out or was closed by the server. */
  bool usable() const;
  /**
   * For a connection not in use: whether the server is still behind it. A server that stopped
   * or ended the session has closed the socket, which reads as ready; this looks without waiting.
   */
  bool idle_check();
  /** True when the session is inside a transaction block (after BEGIN, before COMMIT or ROLLBACK). */
  bool in_transaction() const;

  /**
   * The libpq connection, for a caller that drives it from its own event loop with libpq's
   * asynchronous calls (site/db/postgres_loop_reader); run() is not used on it meanwhile.
   */
  PGconn* native() const { return connection_.get(); }
  /** Marks the connection as not to be used again (its state is unknown to this class). */
  void give_up() { broken_ = true; }

 private:
  explicit Connection(PGconn* connection);

  // Sends what libpq holds, then collects every result of the command sent; the last one,
  // or the first error.
  std::expected<Result, Failure> finish_command(Deadline deadline);
  std::expected<void, Failure> wait_for(short events, Deadline deadline);
  Failure lost(std::string_view doing);

  struct Close {
    void operator()(PGconn* connection) const;
  };
  std::unique_ptr<PGconn, Close> connection_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace morvane::site::postgres
