#include "site/db/postgres_connection.hpp"

#include "site/db/postgres_address.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace morvane::site::postgres {
namespace {

// Beyond this many distinct statements a connection runs the rest unprepared rather than hold
// ever more plans: the service's statements are a fixed set far below it.
constexpr std::size_t kPreparedLimit = 256;

std::string trimmed(const char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Only the statements the service runs again and again are worth a plan kept per connection;
// the schema's statements run once.
bool worth_preparing(std::string_view sql) {
  const std::size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  std::string word;
  for (std::size_t index = start; index < sql.size() && word.size() < 6; ++index) {
    const char c = sql[index];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    word.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
  }
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "WITH";
}

std::string milliseconds_text(std::chrono::milliseconds value) { return std::to_string(value.count()); }

std::string seconds_text(std::chrono::milliseconds value) {
  // libpq's connect_timeout counts whole seconds and treats anything under 2 as 2; the deadline
  // of open() holds the exact limit.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(value).count();
  return std::to_string(seconds < 2 ? 2 : seconds);
}

}  // namespace

Failure unreachable(std::string message) { return Failure{StateMeaning::unavailable, "", std::move(message)}; }

Failure failure_of(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  Failure failure;
  failure.sqlstate = state == nullptr ? "" : state;
  failure.meaning = meaning_of_state(failure.sqlstate);
  failure.message = trimmed(PQresultErrorMessage(result));
  if (failure.message.empty()) failure.message = "the statement failed";
  return failure;
}


// --- Result ----------------------------------------------------------------------------------

Result::Result(PGresult* result) : result_(result) {}
Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
Result::~Result() {
  if (result_ != nullptr) PQclear(result_);
}

int Result::rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }
int Result::columns() const { return result_ == nullptr ? 0 : PQnfields(result_); }
std::string_view Result::column_name(int column) const { return PQfname(result_, column); }
unsigned Result::column_type(int column) const { return PQftype(result_, column); }
bool Result::is_null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
std::string_view Result::text(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}
std::int64_t Result::affected() const {
  if (result_ == nullptr) return 0;
  const std::string_view count = PQcmdTuples(result_);
  std::int64_t value = 0;
  std::from_chars(count.data(), count.data() + count.size(), value);
  return value;
}

// --- Connection ------------------------------------------------------------------------------

void Connection::Close::operator()(PGconn* connection) const { PQfinish(connection); }

Connection::Connection(PGconn* connection) : connection_(connection) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Failure> Connection::open(const std::string& url, const ConnectionSettings& settings,
                                                    Deadline deadline) {
  const std::string timeout = seconds_text(settings.connect_timeout);
  // Sent with the login, so the session has them from its first statement on. An address that
  // sets "options" itself replaces these; the deadlines of this class still bound every wait.
  const std::string options = "-c statement_timeout=" + milliseconds_text(settings.statement_timeout) +
                              " -c idle_in_transaction_session_timeout=" +
                              milliseconds_text(settings.idle_in_transaction_timeout);
  auto resolved = resolve_hosts(url, deadline);
  if (!resolved) return std::unexpected(resolved.error());
  // Entries before "dbname" are defaults the address may override; those after it, the
  // addresses looked up for its host names, override it.
  std::vector<const char*> keywords = {"connect_timeout", "application_name", "client_encoding", "options",
                                       "keepalives",      "keepalives_idle",  "keepalives_interval",
                                       "keepalives_count", "dbname"};
  std::vector<const char*> values = {timeout.c_str(), "morvane-site", "UTF8", options.c_str(), "1", "30", "10", "3", url.c_str()};
  if (*resolved) {
    keywords.insert(keywords.end(), {"host", "hostaddr", "port"});
    values.insert(values.end(), {(*resolved)->host.c_str(), (*resolved)->hostaddr.c_str(), (*resolved)->port.c_str()});
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Connection connection(PQconnectStartParams(keywords.data(), values.data(), 1));
  PGconn* raw = connection.connection_.get();
  if (raw == nullptr) return std::unexpected(unreachable("could not start a connection (out of memory)"));
  if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(unreachable(trimmed(PQerrorMessage(raw))));

  // libpq's own loop: wait for what the last step asked for, then take the next step.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      std::string message = trimmed(PQerrorMessage(raw));
      return std::unexpected(unreachable(message.empty() ? "could not connect" : std::move(message)));
    }
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto ready = connection.wait_for(events, deadline); !ready) {
      return std::unexpected(unreachable("no connection within the connect timeout"));
    }
    status = PQconnectPoll(raw);
  }
  // The server's notices (an IF NOT EXISTS that found the table) are nothing to report.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) return std::unexpected(unreachable(trimmed(PQerrorMessage(raw))));
  return connection;
}

bool Connection::usable() const {
  return connection_ && !broken_ && PQstatus(connection_.get()) == CONNECTION_OK;
}

bool Connection::idle_check() {
  if (!usable()) return false;
  for (int look = 0; look < 3; ++look) {
    pollfd entry{PQsocket(connection_.get()), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return true;
    if (PQconsumeInput(connection_.get()) == 0 || PQstatus(connection_.get()) != CONNECTION_OK) {
      broken_ = true;
      return false;
    }
  }
  return usable();
}

bool Connection::in_transaction() const {
  if (!connection_) return false;
  const PGTransactionStatusType status = PQtransactionStatus(connection_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

Failure Connection::lost(std::string_view doing) {
  broken_ = true;
  std::string message = connection_ ? trimmed(PQerrorMessage(connection_.get())) : std::string();
  if (message.empty()) message = std::string("the connection was lost while ") + std::string(doing);
  return unreachable(std::move(message));
}

std::expected<void, Failure> Connection::wait_for(short events, Deadline deadline) {
  const int socket = PQsocket(connection_.get());
  if (socket < 0) return std::unexpected(lost("waiting"));
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // A statement left running is ended by the server's own statement timeout; this end of
      // the connection is given up.
      broken_ = true;
      return std::unexpected(unreachable("no answer from the database in time"));
    }
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(lost("waiting"));
  }
}

std::expected<Result, Failure> Connection::finish_command(Deadline deadline) {
  PGconn* raw = connection_.get();
  // Non-blocking mode: a long parameter goes out as the socket takes it, and what the server
  // sends meanwhile is read so neither side waits on a full buffer.
  while (true) {
    const int flushed = PQflush(raw);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(lost("sending"));
    if (auto ready = wait_for(POLLIN | POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    if (PQconsumeInput(raw) == 0) return std::unexpected(lost("sending"));
  }
  std::optional<Result> last;
  std::optional<Failure> first_error;
  while (true) {
    while (PQisBusy(raw) == 1) {
      if (auto ready = wait_for(POLLIN, deadline); !ready) return std::unexpected(ready.error());
      if (PQconsumeInput(raw) == 0) return std::unexpected(lost("reading the answer"));
    }
    PGresult* next = PQgetResult(raw);
    if (next == nullptr) break;
    Result result(next);
    const ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!first_error) first_error = failure_of(next);
    } else {
      last = std::move(result);
    }
  }
  if (PQstatus(raw) != CONNECTION_OK) {
    broken_ = true;
    if (first_error) {
      // The server said why before it went (an administrator's shutdown is 57P01).
      first_error->meaning = StateMeaning::unavailable;
      return std::unexpected(std::move(*first_error));
    }
    return std::unexpected(lost("reading the answer"));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  if (!last) return Result(nullptr);
  return std::move(*last);
}

std::expected<Result, Failure> Connection::run(std::string_view sql, Parameters parameters, Deadline deadline) {
  if (!usable()) return std::unexpected(lost("running a statement"));
  PGconn* raw = connection_.get();
  std::vector<const char*> values;
  std::vector<Oid> types;
  values.reserve(parameters.size());
  types.reserve(parameters.size());
  const std::string text(sql);
  // A plan is made for the parameters' types, so they are part of what names it.
  std::string key = text;
  key.push_back('\0');
  for (const auto& parameter : parameters) {
    values.push_back(parameter.text ? parameter.text->c_str() : nullptr);
    types.push_back(parameter.type);
    key.append(std::to_string(parameter.type)).push_back(',');
  }
  const int count = static_cast<int>(values.size());

  auto known = prepared_.find(key);
  if (known == prepared_.end() && prepared_.size() < kPreparedLimit && worth_preparing(text)) {
    std::string name = "morvane_" + std::to_string(prepared_.size() + 1);
    if (PQsendPrepare(raw, name.c_str(), text.c_str(), count, types.data()) == 0) return std::unexpected(lost("preparing"));
    auto prepared = finish_command(deadline);
    if (!prepared) return std::unexpected(prepared.error());
    known = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  const int sent = known == prepared_.end()
                       ? PQsendQueryParams(raw, text.c_str(), count, types.data(), values.data(), nullptr, nullptr, 0)
                       : PQsendQueryPrepared(raw, known->second.c_str(), count, values.data(), nullptr, nullptr, 0);
  if (sent == 0) return std::unexpected(lost("sending a statement"));
  return finish_command(deadline);
}

std::expected<void, Failure> Connection::run_simple(const char* sql, Deadline deadline) {
  if (!usable()) return std::unexpected(lost("running a statement"));
  if (PQsendQuery(connection_.get(), sql) == 0) return std::unexpected(lost("sending a statement"));
  auto done = finish_command(deadline);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace morvane::site::postgres
