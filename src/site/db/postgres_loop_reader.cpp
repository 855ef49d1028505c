#include "site/db/postgres_loop_reader.hpp"

#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "site/db/postgres_values.hpp"

namespace morvane::site::postgres {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string trimmed(const char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PostgresLoopReader final : public LoopReader, public std::enable_shared_from_this<PostgresLoopReader> {
 public:
  PostgresLoopReader(Pool& pool, asio::io_context& loop, asio::thread_pool& workers)
      : pool_(pool), loop_(loop), workers_(workers), deadline_(loop), retry_(loop) {}

  void connect() {
    if (closed_ || connecting_ || lease_) return;
    connecting_ = true;
    asio::post(workers_, [self = shared_from_this()] {
      auto lease = self->pool_.acquire();
      asio::post(self->loop_, [self, lease = std::move(lease)]() mutable {
        self->connecting_ = false;
        if (self->closed_) return;
        if (!lease) {
          self->connect_later();
          return;
        }
        self->adopt(std::move(*lease));
      });
    });
  }

  bool ready() const override { return lease_.has_value() && !read_ && !closed_; }

  void read(std::string_view sql, std::span<const SqlValue> params, Done done) override {
    if (!ready()) {
      done({}, std::make_exception_ptr(DatabaseUnavailable("no connection for the read")));
      return;
    }
    Read read;
    read.sql = std::string(sql);
    read.params = text_parameters(params);
    read.done = std::move(done);
    read.number = ++reads_;
    std::string key = read.sql;
    key.push_back('\0');
    for (const Parameter& parameter : read.params) key.append(std::to_string(parameter.type)).push_back(',');
    const auto known = prepared_.find(key);
    if (known != prepared_.end()) {
      read.name = known->second;
    } else {
      read.name = "morvane_loop_" + std::to_string(prepared_.size() + 1);
      read.preparing = true;
      read.key = std::move(key);
    }
    read_.emplace(std::move(read));
    if (!send()) return;
    // The server ends a statement at its statement timeout; this bounds the wait for the answer
    // even when the server is gone without a word.
    deadline_.expires_at(pool_.answer_deadline());
    deadline_.async_wait([self = shared_from_this(), number = reads_](const error_code& error) {
      if (error || !self->read_ || self->read_->number != number) return;
      self->lost(unreachable("no answer from the database in time"));
    });
  }

  void close() override {
    closed_ = true;
    retry_.cancel();
    drop(Failure{StateMeaning::unavailable, "", "the database is closed"});
  }

 private:
  struct Read {
    std::string sql;
    std::vector<Parameter> params;
    std::string name;
    bool preparing = false;
    Done done;
    std::uint64_t number = 0;
    std::string key;  // while preparing: what names the plan
    std::optional<Failure> failure;
    std::optional<Result> result;
  };

  PGconn* raw() { return lease_->connection().native(); }

  void adopt(Lease lease) {
    failures_ = 0;
    lease_.emplace(std::move(lease));
    const int socket = PQsocket(raw());
    if (socket < 0) {
      lost(unreachable("the connection has no socket"));
      return;
    }
    ++generation_;
    socket_.emplace(loop_, socket);
    watch();
  }

  void connect_later() {
    failures_ = std::min(failures_ + 1, 1000);
    const auto& settings = pool_.settings();
    retry_.expires_after(std::min(settings.backoff_step * failures_, settings.backoff_limit));
    retry_.async_wait([self = shared_from_this()](const error_code& error) {
      if (!error) self->connect();
    });
  }

  // Sends the read's next step: its statement's plan first where this connection has none.
  bool send() {
    PGconn* connection = raw();
    const Read& read = *read_;
    std::vector<const char*> values;
    std::vector<Oid> types;
    for (const Parameter& parameter : read.params) {
      values.push_back(parameter.text ? parameter.text->c_str() : nullptr);
      types.push_back(parameter.type);
    }
    const int count = static_cast<int>(values.size());
    const int sent = read.preparing ? PQsendPrepare(connection, read.name.c_str(), read.sql.c_str(), count, types.data())
                                    : PQsendQueryPrepared(connection, read.name.c_str(), count, values.data(), nullptr, nullptr, 0);
    if (sent == 0) {
      lost(unreachable(trimmed(PQerrorMessage(connection))));
      return false;
    }
    return flush();
  }

  // What libpq holds goes out as the socket takes it (the reads are small: nearly always at once).
  bool flush() {
    const int flushed = PQflush(raw());
    if (flushed < 0) {
      lost(unreachable(trimmed(PQerrorMessage(raw()))));
      return false;
    }
    if (flushed == 1 && !writing_) {
      writing_ = true;
      socket_->async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this(), generation = generation_](const error_code& error) {
        if (generation != self->generation_) return;
        self->writing_ = false;
        if (error) {
          self->lost(unreachable("the connection failed: " + error.message()));
          return;
        }
        self->flush();
      });
    }
    return true;
  }

  // The socket is watched for as long as the connection is kept: an answer, or a server that
  // stopped and closed it while nothing was asked, is seen as it comes.
  void watch() {
    if (watching_ || !socket_) return;
    watching_ = true;
    socket_->async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this(), generation = generation_](const error_code& error) {
      if (generation != self->generation_) return;
      self->watching_ = false;
      if (error) {
        self->lost(unreachable("the connection failed: " + error.message()));
        return;
      }
      self->readable();
    });
  }

  void readable() {
    PGconn* connection = raw();
    if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK) {
      std::string message = trimmed(PQerrorMessage(connection));
      lost(unreachable(message.empty() ? "the connection was closed" : std::move(message)));
      return;
    }
    collect();
    if (socket_) watch();
  }

  // Takes the results libpq has whole; a step ends where libpq says its results end.
  void collect() {
    while (read_ && lease_ && PQisBusy(raw()) == 0) {
      PGresult* next = PQgetResult(raw());
      if (next != nullptr) {
        Result result(next);
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
          if (!read_->failure) read_->failure = failure_of(next);
        } else {
          read_->result = std::move(result);
        }
        continue;
      }
      if (read_->preparing && !read_->failure) {
        read_->preparing = false;
        read_->result.reset();
        prepared_.emplace(std::move(read_->key), read_->name);
        if (!send()) return;
        continue;
      }
      finish();
    }
  }

  void finish() {
    Read read = std::move(*read_);
    read_.reset();
    deadline_.cancel();
    // A connection past its lifetime is let go between reads, as the pool does with its own.
    if (lease_ && Clock::now() - lease_->born() >= pool_.settings().max_lifetime) retire();
    if (read.failure) {
      // A statement's own failure leaves the connection as it was; the caller hears the failure.
      std::exception_ptr failure;
      try {
        raise(*read.failure);
      } catch (...) {
        failure = std::current_exception();
      }
      read.done({}, failure);
      return;
    }
    Rows rows = read.result ? rows_of(*read.result) : Rows();
    read.done(std::move(rows), nullptr);
  }

  // Lets go of the connection without a failure and borrows another.
  void retire() {
    release_connection();
    connect();
  }

  void release_connection() {
    ++generation_;
    watching_ = false;
    writing_ = false;
    if (socket_) {
      // The socket is libpq's: the loop stops watching it and leaves it open for PQfinish.
      socket_->release();
      socket_.reset();
    }
    if (lease_) {
      lease_->connection().give_up();
      lease_->discard();
      lease_.reset();
    }
    prepared_.clear();
  }

  void drop(Failure failure) {
    release_connection();
    deadline_.cancel();
    std::optional<Read> read = std::move(read_);
    read_.reset();
    if (read) read->done({}, std::make_exception_ptr(DatabaseUnavailable(failure.message)));
  }

  // The connection failed or ran out of time: the read under way is answered unavailable and
  // another connection is borrowed after a backoff.
  void lost(Failure failure) {
    drop(std::move(failure));
    if (!closed_) connect_later();
  }

  Pool& pool_;
  asio::io_context& loop_;
  asio::thread_pool& workers_;
  asio::steady_timer deadline_;
  asio::steady_timer retry_;
  std::optional<Lease> lease_;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::unordered_map<std::string, std::string> prepared_;
  std::optional<Read> read_;
  std::uint64_t generation_ = 0;  // one per connection, so a wait on an older one is ignored
  std::uint64_t reads_ = 0;
  int failures_ = 0;
  bool connecting_ = false;
  bool watching_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<LoopReader> make_loop_reader(Pool& pool, asio::io_context& loop, asio::thread_pool& workers) {
  auto reader = std::make_shared<PostgresLoopReader>(pool, loop, workers);
  reader->connect();
  return reader;
}

}  // namespace morvane::site::postgres
