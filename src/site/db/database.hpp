#pragma once
// The one interface the relay's store speaks to its database, whichever engine is behind it.
// Queries are written once, with PostgreSQL's numbered placeholders ($1, $2, ...); an engine
// that numbers them otherwise rewrites them. Every value reaches the database as a bound
// parameter, never as query text.
//
// Every call blocks its thread until the database has answered (or a limit has passed), so it
// is made from the store's worker threads, never from the HTTP event loop. An engine is safe to
// call from several threads at once.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace morvane::site {

enum class Dialect { sqlite, postgres };

// A bound parameter: NULL, a 64-bit integer or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One result row: each column by its name, as text or NULL. Integers arrive as their decimal
// text in either engine and are read back with integer().
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<std::optional<std::string>> values);

  bool has(std::string_view column) const;
  bool is_null(std::string_view column) const;
  // The column's text; throws std::logic_error when the column is missing or NULL.
  const std::string& text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  // The column as a 64-bit integer; throws std::logic_error when it is missing, NULL or no integer.
  std::int64_t integer(std::string_view column) const;

 private:
  const std::optional<std::string>& value(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<std::optional<std::string>> values_;
};

using Rows = std::vector<Row>;

class SqlExecutor {
 public:
  virtual ~SqlExecutor() = default;
  // The rows the statement returns (none for a statement without RETURNING or SELECT).
  virtual Rows query(std::string_view sql, std::span<const SqlValue> params = {}) = 0;
  Rows query(std::string_view sql, std::initializer_list<SqlValue> params) {
    return query(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
};

// Reads an event loop drives itself, for an engine whose reads wait on the network: the
// statement goes out and its answer is read as the socket becomes ready, so no thread waits
// for it. Used from the loop's thread only.
class LoopReader {
 public:
  // The rows, or what went wrong (as query() would have thrown it).
  using Done = std::function<void(Rows rows, std::exception_ptr failure)>;
  virtual ~LoopReader() = default;
  // Whether a read may start now: connected, and no read under way. When not, the caller reads
  // as usual (query() on a worker), which also answers for the database while it is away.
  virtual bool ready() const = 0;
  // Starts a read (only when ready()); `done` is called on the loop, within the engine's limit
  // for a statement's answer.
  virtual void read(std::string_view sql, std::span<const SqlValue> params, Done done) = 0;
  // Lets go of the connection; a read under way is answered as unavailable.
  virtual void close() = 0;
};

class Database : public SqlExecutor {
 public:
  using SqlExecutor::query;
  virtual Dialect dialect() const = 0;
  // Runs `work` in one transaction: committed (durably, before this returns) when it returns,
  // rolled back when it throws, and the exception passed on. `work` talks to the database only
  // through the executor it is given and waits for nothing else. An engine may run `work` again
  // after a serialization failure or a deadlock (at most 3 runs in all), so `work` keeps no
  // state outside what it returns.
  virtual void transaction(const std::function<void(SqlExecutor&)>& work) = 0;
  // Throws DatabaseUnavailable unless the database answers and takes a write.
  virtual void ping() = 0;
  // Whether read_now() answers without waiting on the network or on a write under way (SQLite
  // with a connection of its own for it), so that the event loop may call it itself.
  virtual bool reads_inline() const { return false; }
  // A read (SELECT) of committed data; only where reads_inline() holds is it called from the
  // event loop, by one thread at a time.
  virtual Rows read_now(std::string_view sql, std::span<const SqlValue> params) { return query(sql, params); }
  Rows read_now(std::string_view sql, std::initializer_list<SqlValue> params) {
    return read_now(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
  // A reader driven by `loop`, for an engine whose reads wait on the network; it connects on
  // `workers` (connecting blocks) and again, after a short backoff, whenever its connection is
  // lost. Null where there is none (SQLite reads on the loop through read_now()).
  virtual std::shared_ptr<LoopReader> loop_reader(boost::asio::io_context&, boost::asio::thread_pool&) { return nullptr; }
  // Space given back after the sweeps (SQLite's incremental vacuum); nothing for engines that
  // do this themselves.
  virtual void reclaim_space() {}
  // Waits (at most a few seconds) for the calls under way, then lets go of the database.
  virtual void close() = 0;
};

// The database could not be reached or gave up (a server down, a connection cut, a timeout,
// a full disk): the request may succeed later, and nothing it asked for was done.
class DatabaseUnavailable : public std::runtime_error {
 public:
  explicit DatabaseUnavailable(const std::string& cause) : std::runtime_error("database unavailable: " + cause) {}
};

// A constraint refused a write: two requests raced for the same unique thing.
class UniqueViolation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database address as the configuration gives it.
struct DatabaseLocation {
  enum class Engine { sqlite, postgres } engine;
  std::string path;  // sqlite: the file
  std::string url;   // postgres: the URL as given
};

// The location, or the message that says what is wrong with the text.
std::variant<DatabaseLocation, std::string> parse_database_location(std::string_view text);
// The address without its password, for logs and messages.
std::string describe_location(const DatabaseLocation& location);

}  // namespace morvane::site
