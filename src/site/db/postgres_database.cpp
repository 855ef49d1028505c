#include "site/db/postgres_database.hpp"

#include "site/db/postgres_location.hpp"
#include "site/db/postgres_loop_reader.hpp"
#include "site/db/postgres_pool.hpp"
#include "site/db/postgres_values.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane::site {
namespace {

using postgres::Failure;
using postgres::Lease;
using postgres::StateMeaning;
using postgres::raise;
using postgres::rows_of;
using postgres::text_parameters;

constexpr int kTransactionRuns = 3;
constexpr auto kCloseWait = std::chrono::seconds(5);

// The executor `work` gets: every statement on the transaction's own connection.
class TransactionExecutor final : public SqlExecutor {
 public:
  explicit TransactionExecutor(Lease& lease) : lease_(lease) {}
  using SqlExecutor::query;

  Rows query(std::string_view sql, std::span<const SqlValue> params) override {
    // After a failed statement PostgreSQL refuses the rest of the transaction (25P02); what
    // the caller should hear about is the failure that started it.
    if (first_failure_) raise(*first_failure_);
    const auto texts = text_parameters(params);
    auto result = lease_.run(sql, texts);
    if (!result) {
      first_failure_ = result.error();
      raise(result.error());
    }
    return rows_of(*result);
  }

 private:
  Lease& lease_;
  std::optional<Failure> first_failure_;
};

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::string url, postgres::PoolSettings settings) : pool_(std::move(url), std::move(settings)) {}

  Dialect dialect() const override { return Dialect::postgres; }

  Rows query(std::string_view sql, std::span<const SqlValue> params) override {
    Call call(*this);
    Lease lease = borrow();
    const auto texts = text_parameters(params);
    auto result = lease.run(sql, texts);
    if (!result) raise(result.error());
    return rows_of(*result);
  }

  void transaction(const std::function<void(SqlExecutor&)>& work) override {
    Call call(*this);
    for (int run = 1;; ++run) {
      Lease lease = borrow();
      if (auto begun = lease.run_simple("BEGIN"); !begun) raise(begun.error());
      try {
        TransactionExecutor executor(lease);
        work(executor);
      } catch (...) {
        // Never back in the pool inside a transaction: rolled back, or dropped when the
        // connection is gone (the server then rolls back by itself).
        if (lease.connection().usable()) (void)lease.run_simple("ROLLBACK");
        if (lease.lost_race() && run < kTransactionRuns) continue;
        throw;
      }
      auto committed = lease.run_simple("COMMIT");
      if (committed) return;
      if (committed.error().meaning == StateMeaning::retry && run < kTransactionRuns) continue;
      if (!lease.connection().usable()) {
        // The COMMIT went out, or may have; whether it took is unknown, and is said so.
        throw DatabaseUnavailable("the connection was lost at commit; the outcome is unknown: " + committed.error().message);
      }
      raise(committed.error());
    }
  }

  std::shared_ptr<LoopReader> loop_reader(boost::asio::io_context& loop, boost::asio::thread_pool& workers) override {
    return postgres::make_loop_reader(pool_, loop, workers);
  }

  void ping() override {
    transaction([](SqlExecutor& tx) { tx.query("UPDATE relay_totals SET id = 1 WHERE id = 1"); });
  }

  void close() override {
    std::unique_lock lock(calls_mutex_);
    closing_ = true;
    calls_done_.wait_for(lock, kCloseWait, [this] { return calls_ == 0; });
    lock.unlock();
    pool_.close();
  }

  /** Connects once, so that a server that cannot be reached fails the start. */
  void check_reachable() { Lease lease = borrow(); }

 private:
  // Counts the calls under way, so that close() can wait for them.
  class Call {
   public:
    explicit Call(PostgresDatabase& db) : db_(db) {
      std::lock_guard lock(db_.calls_mutex_);
      if (db_.closing_) throw DatabaseUnavailable("the database is closed");
      ++db_.calls_;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      std::lock_guard lock(db_.calls_mutex_);
      if (--db_.calls_ == 0) db_.calls_done_.notify_all();
    }

   private:
    PostgresDatabase& db_;
  };

  Lease borrow() {
    auto lease = pool_.acquire();
    if (!lease) raise(lease.error());
    return std::move(*lease);
  }

  postgres::Pool pool_;
  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  int calls_ = 0;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const PostgresOptions& options) {
  auto url = postgres::parse_postgres_url(options.url);
  if (!url) throw std::runtime_error(url.error());
  postgres::PoolSettings settings;
  settings.size = static_cast<std::size_t>(options.pool_size < 1 ? 1 : options.pool_size);
  settings.connection.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
  settings.connection.statement_timeout = std::chrono::milliseconds(options.statement_timeout_ms);
  settings.acquire_timeout = std::chrono::milliseconds(options.pool_wait_ms);
  auto db = std::make_unique<PostgresDatabase>(std::move(*url), settings);
  db->check_reachable();
  return db;
}

}  // namespace morvane::site
