/*
 * Runs SQL on one SQLite database through a main connection and, for read_now(), a second one
 * opened at the first such read. Both end in run(), which takes a cached prepared statement, binds
 * the parameters, steps it and copies the rows out. The connections are opened without SQLite's
 * own locking, so each depends on a mutex here, and close() takes both. Statement errors go
 * through raise(), which turns result codes into the interface's exceptions. Transactions also
 * record whether the last one failed as unavailable, which ping() reports.
 */
#include "site/db/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace morvane::site {
namespace {

// An engine fault that is neither a unique violation nor a passing condition; it keeps the result
// code beside the message.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// What an engine failure means to the relay: a race for a unique thing, "not now", or a fault.
[[noreturn]] void raise(sqlite3* db, int code, std::string_view what) {
  // The connection describes its most recent call, so this has to run before another call on the
  // same handle replaces the code and message.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const std::string message = std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) throw UniqueViolation(message);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_FSYNC is 1034, and 1034 &
  // 0xff is 10, SQLITE_IOERR. One case thus covers a whole family.
  switch (code & 0xff) {
    // A full disk, a file gone or locked past the busy timeout: nothing was written.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      throw DatabaseUnavailable(message);
    default:
      throw SqliteError(code, message);
  }
}

// `$1 ... $n` become `?1 ... ?n`, which SQLite binds by number.
std::string rewrite(std::string_view text) {
  std::string sql;
  sql.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    // Only a dollar sign directly before a digit changes, and the digits are copied by later turns
    // of the loop: "$12" becomes "?12", while a lone "$" stays.
    if (c == '$' && index + 1 < text.size() && text[index + 1] >= '0' && text[index + 1] <= '9') {
      sql += '?';
    } else {
      sql += c;
    }
  }
  return sql;
}

// Created by us, readable by the service alone: it holds deliveries and credential digests. The
// log and shared-memory files beside it hold the same data and are held to the same.
void prepare_file(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path folder = file.parent_path();
  // Only a folder that was missing gets owner-only permissions; one that already exists keeps its
  // own.
  if (!folder.empty() && !fs::exists(folder)) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  // O_EXCL makes the first open succeed only for a new file, which starts with mode 0600. An
  // existing file takes the second open, and O_NOFOLLOW refuses a symbolic link as the last part
  // of the path in both.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw DatabaseUnavailable("cannot open " + path + ": " + std::strerror(errno));
  // The mode is set through the descriptor, so it applies to the file just opened even if the name
  // has since come to mean another.
  const int changed = ::fchmod(fd, 0600);
  ::close(fd);
  if (changed != 0) throw DatabaseUnavailable("cannot restrict " + path + ": " + std::strerror(errno));
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    const int companion_fd = ::open(companion.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // The companions exist only while WAL is in use, so one that cannot be opened is passed over.
    if (companion_fd < 0) continue;
    const int restricted = ::fchmod(companion_fd, 0600);
    ::close(companion_fd);
    if (restricted != 0) throw DatabaseUnavailable("cannot restrict " + companion + ": " + std::strerror(errno));
  }
}

// The mutexes are not recursive, so work run inside transaction() must use the executor it is
// given: calling query() on the database from there would lock mutex_ twice on one thread.
class SqliteDatabase final : public Database {
 public:
  // A second connection to the same file that only reads: in WAL mode it reads the last commit
  // while a write goes on, so a poll never waits for a write's sync.
  SqliteDatabase(const std::string& path, int busy_timeout_ms, bool) : path_(path), busy_timeout_ms_(busy_timeout_ms) {
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database. The
    // unnamed bool only selects this constructor.
    const int opened = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. The message is copied out
      // before the close that frees it.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw DatabaseUnavailable("cannot open " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // The file is opened for writing, but this makes the connection refuse statements that would
    // change it.
    exec("PRAGMA query_only = 1");
  }

  explicit SqliteDatabase(const SqliteOptions& options) : path_(options.path), busy_timeout_ms_(options.busy_timeout_ms) {
    // Done before SQLite opens the path, so that the file already has its restricted mode when the
    // first data goes in.
    if (options.path != ":memory:") prepare_file(options.path);
    const int opened = sqlite3_open_v2(options.path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw DatabaseUnavailable("cannot open " + options.path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options.busy_timeout_ms);
    try {
      // Pages freed by the sweeps go back to the file system a batch at a time. A file made
      // without this is rebuilt once so that it can.
      if (scalar("PRAGMA auto_vacuum") != 2) {
        // On an empty database the setting takes effect by itself; one that already has pages
        // needs VACUUM to rebuild it in the new layout.
        exec("PRAGMA auto_vacuum = INCREMENTAL");
        if (scalar("PRAGMA page_count") > 0) exec("VACUUM");
      }
      exec("PRAGMA journal_mode = WAL");
      exec("PRAGMA synchronous = FULL");
      // The log is cut back after a checkpoint, so one burst of large deliveries does not leave it large.
      exec("PRAGMA journal_size_limit = 67108864");
      exec("PRAGMA foreign_keys = ON");
      // Switching to WAL may have just created the companion files, so the modes are set again.
      if (options.path != ":memory:") prepare_file(options.path);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the handle has to be closed here.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }

  ~SqliteDatabase() override { close(); }

  Dialect dialect() const override { return Dialect::sqlite; }

  // An in-memory database belongs to its one connection; a second one would open an empty database
  // of its own.
  bool reads_inline() const override { return path_ != ":memory:"; }

  Rows read_now(std::string_view sql, std::span<const SqlValue> params) override {
    // Takes reader_mutex_ and not mutex_, so a read does not queue behind a running transaction.
    // Testing db_ under this lock is enough because close() holds both locks when it clears the
    // handle.
    const std::lock_guard lock(reader_mutex_);
    if (db_ == nullptr) throw DatabaseUnavailable("the database is closed");
    if (!reader_) reader_ = std::make_unique<SqliteDatabase>(path_, busy_timeout_ms_, true);
    return reader_->run(sql, params);
  }

  Rows query(std::string_view sql, std::span<const SqlValue> params) override {
    const std::lock_guard lock(mutex_);
    check_open();
    return run(sql, params);
  }

  void transaction(const std::function<void(SqlExecutor&)>& work) override {
    const std::lock_guard lock(mutex_);
    check_open();
    write_transaction(work, true);
  }

  void ping() override {
    const std::lock_guard lock(mutex_);
    check_open();
    // A write that changes nothing still has to reach the log: a full disk shows here.
    write_transaction([](SqlExecutor& tx) { tx.query("UPDATE relay_totals SET id = 1 WHERE id = 1"); }, false);
    // The probe passes false for counts and so leaves the flag alone. After a failed transaction
    // ping() keeps throwing, even if the probe itself commits, until a later transaction()
    // commits.
    if (last_write_failed_) throw DatabaseUnavailable("the last write failed");
  }

  void reclaim_space() override {
    const std::lock_guard lock(mutex_);
    check_open();
    // A bounded step (64 MiB of 4 KiB pages), so no sweep holds the file for long.
    if (scalar("PRAGMA freelist_count") > 0) exec("PRAGMA incremental_vacuum(16384)");
  }

  // Can be called again, as the destructor does: the second call finds db_ null and returns. The
  // reader's mutex comes first, and code that needs both must keep that order.
  void close() override {
    const std::lock_guard reading(reader_mutex_);
    if (reader_) reader_->close();
    reader_.reset();
    const std::lock_guard lock(mutex_);
    if (db_ == nullptr) return;
    // Statements are finalized before the close, since sqlite3_close_v2 keeps a connection alive
    // while it still has statements.
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  // Gives a transaction's work direct access to run(), because mutex_ is already held by the
  // caller.
  class Executor final : public SqlExecutor {
   public:
    explicit Executor(SqliteDatabase& owner) : owner_(owner) {}
    using SqlExecutor::query;
    Rows query(std::string_view sql, std::span<const SqlValue> params) override { return owner_.run(sql, params); }

   private:
    SqliteDatabase& owner_;
  };

  void check_open() const {
    if (db_ == nullptr) throw DatabaseUnavailable("the database is closed");
  }

  void write_transaction(const std::function<void(SqlExecutor&)>& work, bool counts) {
    // IMMEDIATE takes the write lock at the start, so another writer is waited for here and not
    // halfway through the work. It stands outside the try: if it fails there is nothing to roll
    // back, and last_write_failed_ keeps its value.
    exec("BEGIN IMMEDIATE");
    try {
      Executor executor(*this);
      work(executor);
      exec("COMMIT");
      if (counts) last_write_failed_ = false;
    } catch (const DatabaseUnavailable&) {
      // SQLite may have rolled back by itself, for example on a full disk, and autocommit is then
      // on again. The result of ROLLBACK is ignored so that the first error is the one that
      // reaches the caller.
      if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      if (counts) last_write_failed_ = true;
      throw;
    } catch (...) {
      // A unique violation or an exception from the work itself undoes the transaction too, but
      // says nothing about whether the disk takes writes, so the flag is left as it was.
      if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void exec(const char* sql) {
    const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) raise(db_, result, sql);
  }

  // Returns the first column of the first row, or 0 when there is no row. The value is read before
  // finalize, which ends the life of the row.
  std::int64_t scalar(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK) raise(db_, result, sql);
    const int step = sqlite3_step(statement);
    const std::int64_t value = step == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (step != SQLITE_ROW && step != SQLITE_DONE) raise(db_, step, sql);
    return value;
  }

  // The cache is keyed by the text as the caller wrote it, so a hit skips the rewrite as well.
  // Entries stay until close(), so values belong in parameters: each distinct text adds a
  // statement.
  sqlite3_stmt* prepared(std::string_view text) {
    const auto found = statements_.find(text);
    if (found != statements_.end()) return found->second;
    const std::string sql = rewrite(text);
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (result != SQLITE_OK) raise(db_, result, "prepare");
    statements_.emplace(std::string(text), statement);
    return statement;
  }

  Rows run(std::string_view text, std::span<const SqlValue> params) {
    sqlite3_stmt* statement = prepared(text);
    // Runs on every way out, including a throw. An unreset statement could keep its read
    // transaction open, and the bindings point into the caller's strings, which may be gone by the
    // next run.
    struct Reset {
      sqlite3_stmt* statement;
      ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    } reset{statement};
    const int count = sqlite3_bind_parameter_count(statement);
    for (int index = 1; index <= count; ++index) {
      // ?N takes the N-th parameter; a statement may use one several times.
      const char* name = sqlite3_bind_parameter_name(statement, index);
      // For "?3" the name is "?3" and atoi reads 3. A number that the statement skips has no name,
      // so its index is used.
      const std::size_t number = name != nullptr ? static_cast<std::size_t>(std::atoi(name + 1)) : static_cast<std::size_t>(index);
      int bound = SQLITE_OK;
      // A placeholder beyond the given parameters is bound to NULL, not refused.
      if (number == 0 || number > params.size()) {
        bound = sqlite3_bind_null(statement, index);
      } else {
        const SqlValue& value = params[number - 1];
        if (std::holds_alternative<std::nullptr_t>(value)) {
          bound = sqlite3_bind_null(statement, index);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
          bound = sqlite3_bind_int64(statement, index, *integer);
        } else {
          const std::string& string = std::get<std::string>(value);
          // SQLITE_STATIC makes no copy, which holds because params outlives the stepping and the
          // bindings are cleared on return.
          bound = sqlite3_bind_text64(statement, index, string.data(), string.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      }
      if (bound != SQLITE_OK) raise(db_, bound, "bind");
    }
    Rows rows;
    std::shared_ptr<std::vector<std::string>> columns;
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) raise(db_, step, "step");
      const int width = sqlite3_column_count(statement);
      // Names are collected at the first row and shared by the later ones; a result without rows
      // never builds the list.
      if (!columns) {
        columns = std::make_shared<std::vector<std::string>>();
        for (int column = 0; column < width; ++column) columns->emplace_back(sqlite3_column_name(statement, column));
      }
      std::vector<std::optional<std::string>> values;
      values.reserve(static_cast<std::size_t>(width));
      for (int column = 0; column < width; ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          values.emplace_back(std::nullopt);
        } else {
          // The text is asked for before its length: the first call converts a number to UTF-8,
          // and the second then counts the bytes of that form.
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          values.emplace_back(std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
      }
      rows.emplace_back(columns, std::move(values));
    }
    return rows;
  }

  std::string path_;
  int busy_timeout_ms_ = 5'000;
  // Guards reader_ and the statements run on it; taken before mutex_ where both are needed.
  std::mutex reader_mutex_;
  std::unique_ptr<SqliteDatabase> reader_;
  // Guards the main connection, its statement cache and last_write_failed_.
  std::mutex mutex_;
  // Null once closed; it is cleared under both mutexes, so holding either is enough to test it.
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
  bool last_write_failed_ = false;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const SqliteOptions& options) { return std::make_unique<SqliteDatabase>(options); }

}  // namespace morvane::site
