#include "site/db/postgres_pool.hpp"

#include <algorithm>
#include <utility>

namespace morvane::site::postgres {

bool still_connected(Connection& connection) {
  return connection.idle_check();
}

// --- Lease -----------------------------------------------------------------------------------

Lease::Lease(Pool& pool, std::optional<Connection> connection, Clock::time_point born)
    : pool_(&pool), connection_(std::move(connection)), born_(born) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), lost_race_(other.lost_race_), connection_(std::move(other.connection_)), born_(other.born_) {
  other.connection_.reset();
  other.pool_ = nullptr;
}

Lease::~Lease() {
  if (pool_ != nullptr) pool_->give_back(std::move(connection_), born_);
}

std::expected<Result, Failure> Lease::run(std::string_view sql, Parameters parameters) {
  auto result = connection_->run(sql, parameters, pool_->answer_deadline());
  if (!result && result.error().meaning == StateMeaning::retry) lost_race_ = true;
  return result;
}

std::expected<void, Failure> Lease::noted(std::expected<void, Failure> outcome) {
  if (!outcome && outcome.error().meaning == StateMeaning::retry) lost_race_ = true;
  return outcome;
}

std::expected<void, Failure> Lease::run_simple(const char* sql) {
  return noted(connection_->run_simple(sql, pool_->answer_deadline()));
}

// --- Pool ------------------------------------------------------------------------------------

Pool::Pool(std::string url, PoolSettings settings) : url_(std::move(url)), settings_(std::move(settings)) {}

Pool::~Pool() { close(); }

Deadline Pool::answer_deadline() const {
  return Clock::now() + settings_.connection.statement_timeout + settings_.answer_margin;
}

void Pool::close() {
  std::vector<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
  freed_.notify_all();
}

std::expected<Connection, Failure> Pool::connect() {
  {
    std::lock_guard lock(mutex_);
    if (Clock::now() < next_attempt_) return std::unexpected(unreachable("the database is unreachable; trying again shortly"));
  }
  auto connection = Connection::open(url_, settings_.connection, Clock::now() + settings_.connection.connect_timeout);
  std::lock_guard lock(mutex_);
  if (connection) {
    failures_in_a_row_ = 0;
    next_attempt_ = {};
  } else {
    failures_in_a_row_ = std::min(failures_in_a_row_ + 1, 1000);
    next_attempt_ = Clock::now() + std::min(settings_.backoff_step * failures_in_a_row_, settings_.backoff_limit);
  }
  return connection;
}

std::expected<Lease, Failure> Pool::acquire() {
  const Deadline give_up = Clock::now() + settings_.acquire_timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return std::unexpected(unreachable("the database is closed"));
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      ++borrowed_;
      lock.unlock();
      const bool fresh = Clock::now() - idle.since < settings_.idle_timeout;
      if (fresh && still_connected(idle.connection)) return Lease(*this, std::move(idle.connection), idle.born);
      // Closed outside the lock; the slot is taken again below.
      { Connection dropped = std::move(idle.connection); }
      lock.lock();
      --borrowed_;
    }
    if (borrowed_ < settings_.size) {
      ++borrowed_;
      lock.unlock();
      auto connection = connect();
      if (!connection) {
        lock.lock();
        --borrowed_;
        lock.unlock();
        freed_.notify_one();
        return std::unexpected(connection.error());
      }
      return Lease(*this, std::move(*connection), Clock::now());
    }
    if (freed_.wait_until(lock, give_up) == std::cv_status::timeout && Clock::now() >= give_up) {
      return std::unexpected(unreachable("every database connection stayed busy"));
    }
  }
}

void Pool::give_back(std::optional<Connection> connection, Clock::time_point born) {
  // A connection in an unknown state (failed, left inside a transaction, too old) is closed.
  const bool keep = connection && connection->usable() && !connection->in_transaction() &&
                    Clock::now() - born < settings_.max_lifetime;
  std::optional<Connection> dropped;
  std::vector<Idle> stale;
  {
    std::lock_guard lock(mutex_);
    --borrowed_;
    if (keep && !closed_) {
      idle_.push_back(Idle{std::move(*connection), born, Clock::now()});
    } else {
      dropped = std::move(connection);
    }
    // The most recently used are taken first, so those idle longest sit at the front: after a
    // burst, the connections it opened are closed again.
    const auto now = Clock::now();
    std::size_t old = 0;
    while (old < idle_.size() && now - idle_[old].since >= settings_.idle_timeout) ++old;
    if (old > 0) {
      stale.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(old)));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(old));
    }
  }
  freed_.notify_one();
}

}  // namespace morvane::site::postgres
