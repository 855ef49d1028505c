#pragma once
// The connections one service process keeps to its PostgreSQL server. A caller borrows one for
// a statement or a transaction, on its own thread; nothing here waits without a limit: for a
// free connection, for a new one, for an answer. While the server is away each borrower tries
// to connect again at most a short backoff after the last failed try, and otherwise fails at
// once, so requests are answered "unavailable" rather than queued behind a server that is gone.
#include "site/db/postgres_connection.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane::site::postgres {

struct PoolSettings {
  /** Connections this process keeps to the server at most. */
  std::size_t size = 10;
  ConnectionSettings connection;
  /** How long a caller waits for a connection when all are busy. */
  std::chrono::milliseconds acquire_timeout{5000};
  /** A statement's answer may take the server's statement timeout and this much more. */
  std::chrono::milliseconds answer_margin{2000};
  /** A connection left idle this long is closed rather than used (a firewall may have dropped it unseen). */
  std::chrono::seconds idle_timeout{60};
  /** A connection older than this is closed when it is given back, and replaced when next needed. */
  std::chrono::seconds max_lifetime{30 * 60};
  /** Reconnect backoff: this much per failed attempt in a row, up to `backoff_limit`. */
  std::chrono::milliseconds backoff_step{50};
  std::chrono::milliseconds backoff_limit{500};
};

class Pool;

/** A borrowed connection: its statements are bounded by the pool's limits. Given back when destroyed. */
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  std::expected<Result, Failure> run(std::string_view sql, Parameters parameters = {});
  std::expected<void, Failure> run_simple(const char* sql);
  Connection& connection() { return *connection_; }
  /** Whether a statement on this lease lost a race (40001, 40P01) since it was borrowed or last reset. */
  bool lost_race() const { return lost_race_; }
  /** When the connection was made. */
  Clock::time_point born() const { return born_; }
  /** Closes the connection instead of giving it back: its state is not one the pool's callers expect. */
  void discard() { connection_.reset(); }

 private:
  friend class Pool;
  Lease(Pool& pool, std::optional<Connection> connection, Clock::time_point born);
  std::expected<void, Failure> noted(std::expected<void, Failure> outcome);
  Pool* pool_;
  bool lost_race_ = false;
  std::optional<Connection> connection_;
  Clock::time_point born_;
};

class Pool {
 public:
  Pool(std::string url, PoolSettings settings);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  /** A connection for this caller alone, or why there is none now. */
  std::expected<Lease, Failure> acquire();

  /** Closes the idle connections and refuses new borrowers; borrowed ones close when given back. */
  void close();

  const PoolSettings& settings() const { return settings_; }
  /** When a statement started now must be answered by. */
  Deadline answer_deadline() const;

 private:
  friend class Lease;
  void give_back(std::optional<Connection> connection, Clock::time_point born);
  std::expected<Connection, Failure> connect();

  struct Idle {
    Connection connection;
    Clock::time_point born;
    Clock::time_point since;
  };

  const std::string url_;
  const PoolSettings settings_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  std::size_t borrowed_ = 0;
  bool closed_ = false;
  int failures_in_a_row_ = 0;
  Clock::time_point next_attempt_{};
};

/** Whether an idle connection still has a live server behind it (a stopped server closes it and says why). */
bool still_connected(Connection& connection);

}  // namespace morvane::site::postgres
