/*
 * Runs the relay's HTTP server on an event loop, with worker threads for calls that may block on
 * the database. For each accepted connection a session reads one request at a time, checks origin,
 * rate limits, route and credential, has the route's handler run on a worker, and writes the
 * answer from the loop. Session state, counters and queues have no locks: they are changed on the
 * loop, which one thread is expected to run, and workers post their results back to it. Pending
 * callbacks keep a session alive, while the server lists it by plain pointer until it closes.
 * Stopping ends accepting, closes idle connections and gives the others a grace period.
 */
#include "site/server/relay_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <map>
#include <unordered_set>

#include "site/relay/failure.hpp"
#include "site/relay/ids.hpp"
#include "site/relay/messages.hpp"
#include "site/relay/routes.hpp"

namespace morvane::site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The request line and all headers together; a maximal relay request needs under 1 KiB.
constexpr std::uint32_t header_limit = 8'192;
// For the first request on a connection; later ones get keep_alive_time.
constexpr auto header_time = std::chrono::seconds(10);
// Counted from the end of the header for a body, and afresh for writing an answer.
constexpr auto request_time = std::chrono::seconds(60);
// Covers the idle pause and the arrival of the next header together, since the timer is armed once
// for both. serialize_answer announces the same 5 seconds in its Keep-Alive header, so the two
// must change together.
constexpr auto keep_alive_time = std::chrono::seconds(5);
constexpr auto health_time = std::chrono::milliseconds(2'000);
constexpr auto sweep_period = std::chrono::seconds(30);
constexpr std::size_t sink_size = 16'384;
// Polls one lookup takes at most.
constexpr std::size_t polls_per_lookup = 500;

// Gathers in `allowed` the methods of all routes that fit the path, whatever the method asked for,
// and returns the first route that fits both. The caller tells two refusals apart by it: if a path
// has GET and POST, a DELETE gives null with "GET, POST", while an unknown path gives null with an
// empty text. The pointer leads into relay_routes(), whose entries must stay in place.
const Route* route_for(std::string_view method, std::string_view resource, bool with_id, std::optional<std::string_view> action,
                       std::string& allowed) {
  const Route* found = nullptr;
  allowed.clear();
  for (const Route& route : relay_routes()) {
    if (route.resource != resource || route.with_id != with_id || route.action != action) continue;
    allowed += (allowed.empty() ? "" : ", ") + std::string(route.method);
    if (route.method == method && found == nullptr) found = &route;
  }
  return found;
}

// The methods HTTP parsers know by name; any other word in the request line is no HTTP.
bool known_method(std::string_view method) {
  // Compared with case, so "get" is not a known method.
  static const std::set<std::string_view> methods = {
      "DELETE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "COPY", "LOCK", "MKCOL", "MOVE",
      "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "BIND", "REBIND", "UNBIND", "ACL", "REPORT", "MKACTIVITY",
      "CHECKOUT", "MERGE", "M-SEARCH", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE", "MKCALENDAR",
      "LINK", "UNLINK", "SOURCE"};
  return methods.contains(method);
}

// This clock can be set back or forward, so it serves for log times; waits and durations use the
// steady clock.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string error_body(const std::string& message) {
  Json body;
  body["error"] = message;
  return json_text(body);
}

// What a handler gave back, to be written by the event loop.
struct Outcome {
  int status = 200;
  std::string body;
  Headers headers;  // after the CORS headers
  // Set for a RelayFailure. If the request's body was not read to its end, run() then closes the
  // connection after the answer.
  bool failure = false;
  bool close = false;
};

}  // namespace

// Callbacks hold it by shared pointer, so it can outlive the RelayServer that made it. The loop,
// workers, database, store and log are held by reference and must last as long as those callbacks.
class RelayServer::Impl : public std::enable_shared_from_this<RelayServer::Impl> {
 public:
  // The limiters read options_, not the parameter that was moved from, which works because
  // options_ is declared before them. Offers are limited by client and by network with the same
  // setting, in separate limiters.
  Impl(asio::io_context& loop, asio::thread_pool& workers, Database& db, RelayStore& store, Log& log, RelayOptions options)
      : loop_(loop),
        workers_(workers),
        db_(db),
        store_(store),
        log_(log),
        options_(std::move(options)),
        acceptor_(loop),
        sweeper_(loop),
        client_limiter_(options_.rate_limits.per_client),
        token_limiter_(options_.rate_limits.per_token),
        offer_limiter_(options_.rate_limits.offers_per_client),
        offer_network_limiter_(options_.rate_limits.offers_per_client) {
    for (const auto& origin : options_.origins) allowed_origins_.insert(origin);
    for (const auto& proxy : options_.trusted_proxies) trusted_.insert(proxy);
  }

  class Session;

  void listen(const std::string& host, int port) {
    // make_address takes numeric addresses, not names, so "localhost" is mapped by hand and
    // another name throws. Port 0 lets the system choose, and port() then tells which it took.
    // Failures to open, bind or listen throw to the caller.
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    reader_ = db_.loop_reader(loop_, workers_);
    accept();
    sweep_later();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  void stop(std::chrono::milliseconds grace, std::function<void()> done);

  void accept();
  // The next period begins when the sweep is handed to a worker, not when it ends. A failure is
  // caught there and logged, as an exception leaving a pool thread would end the process; the
  // following sweep still takes place.
  void sweep_later() {
    sweeper_.expires_after(sweep_period);
    sweeper_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || self->stopping_) return;
      asio::post(self->workers_, [self] {
        try {
          self->store_.sweep();
        } catch (const std::exception& failure) {
          self->log_.line(std::string("relay: sweep failed: ") + failure.what());
        }
      });
      self->sweep_later();
    });
  }

  // Called from Session::close(). During a stop, the last session to go completes it without
  // waiting for the rest of the grace period.
  void session_closed(Session* session) {
    sessions_.erase(session);
    if (stopping_ && sessions_.empty() && stop_done_) finish_stop();
  }

  // Can be reached twice in one stop, from the last session's close and again from stop() or its
  // timer. The callback is moved out and cleared before it is called, so it runs once, and after
  // the reader and timer are dealt with.
  void finish_stop() {
    if (reader_) reader_->close();
    if (!stop_done_) return;
    auto done = std::move(stop_done_);
    stop_done_ = nullptr;
    stop_timer_.reset();
    done();
  }

  // Bodies held at once; a client that would pass its share or the whole is refused.
  bool reserve_body(const std::string& client, std::size_t size) {
    // The lookup creates an entry of zero for a new client, which is taken out again if the
    // reservation is refused; otherwise refused clients would pile up in the map.
    std::size_t& theirs = bodies_by_client_[client];
    // Nothing is reserved in part. With 100 bytes allowed in all and 90 held, a request for 20
    // fails even if this client holds none.
    if (bodies_total_ + size > options_.bodies_in_flight || theirs + size > options_.bodies_in_flight_per_client) {
      if (theirs == 0) bodies_by_client_.erase(client);
      return false;
    }
    theirs += size;
    bodies_total_ += size;
    return true;
  }
  void release_body(const std::string& client, std::size_t size) {
    const auto found = bodies_by_client_.find(client);
    if (found != bodies_by_client_.end()) {
      // The minimum keeps these unsigned counters from wrapping round. An entry that reaches zero
      // goes, so the map lists just those with bodies in flight.
      found->second -= std::min(found->second, size);
      if (found->second == 0) bodies_by_client_.erase(found);
    }
    bodies_total_ -= std::min(bodies_total_, size);
  }

  // Polls where the database cannot be read on the event loop at once: those that arrive in one
  // turn of the loop, or while a lookup runs, are looked up by one statement, sent and read by
  // the loop itself where the engine has a LoopReader (else on a worker), and those that find an
  // empty inbox are answered on the loop; a poll thus costs no worker of its own.
  using PollDone = std::function<void(const std::optional<RelayStore::PollRow>&, std::exception_ptr)>;
  // Call it on the event loop. The start is posted rather than made at once, so other polls
  // handled in the same turn join the batch. While a lookup runs nothing needs to be posted, since
  // polls_looked_up() starts the next one.
  void look_up_poll(std::string key, PollDone done) {
    queued_polls_.emplace_back(std::move(key), std::move(done));
    if (poll_lookup_running_ || poll_lookup_scheduled_) return;
    poll_lookup_scheduled_ = true;
    asio::post(loop_, [self = shared_from_this()] {
      self->poll_lookup_scheduled_ = false;
      self->start_poll_lookup();
    });
  }

  void start_poll_lookup() {
    if (poll_lookup_running_ || queued_polls_.empty()) return;
    poll_lookup_running_ = true;
    const std::size_t take = std::min(polls_per_lookup, queued_polls_.size());
    // The batch leaves the queue before its lookup begins, so polls arriving meanwhile queue up
    // behind it. With 1,200 waiting and none added, the lookups take 500, 500 and 200.
    auto batch = std::make_shared<std::vector<std::pair<std::string, PollDone>>>(
        std::make_move_iterator(queued_polls_.begin()), std::make_move_iterator(queued_polls_.begin() + static_cast<std::ptrdiff_t>(take)));
    queued_polls_.erase(queued_polls_.begin(), queued_polls_.begin() + static_cast<std::ptrdiff_t>(take));
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(batch->size());
    // Keys stand in the order of the batch, and rows are matched to callbacks by index alone, so
    // the store has to give one entry for each key in the same order.
    for (const auto& [key, done] : *batch) keys->push_back(key);
    if (reader_ && reader_->ready()) {
      const RelayStore::PollQuery query = store_.poll_query(*keys);
      reader_->read(query.sql, query.params, [self = shared_from_this(), batch, keys](Rows rows, std::exception_ptr failure) {
        // Stays empty after a failure; polls_looked_up() does not index it then.
        std::vector<std::optional<RelayStore::PollRow>> found;
        if (!failure) {
          try {
            found = self->store_.poll_rows(*keys, rows);
          } catch (...) {
            failure = std::current_exception();
          }
        }
        self->polls_looked_up(*batch, found, failure);
      });
      return;
    }
    asio::post(workers_, [self = shared_from_this(), batch, keys] {
      auto rows = std::make_shared<std::vector<std::optional<RelayStore::PollRow>>>();
      std::exception_ptr failure;
      try {
        *rows = self->store_.find_polls(*keys);
      } catch (...) {
        failure = std::current_exception();
      }
      // The callbacks touch session state, so they run on the loop and not on this worker.
      asio::post(self->loop_, [self, batch, rows, failure] { self->polls_looked_up(*batch, *rows, failure); });
    });
  }

  void polls_looked_up(std::vector<std::pair<std::string, PollDone>>& batch, const std::vector<std::optional<RelayStore::PollRow>>& rows,
                       std::exception_ptr failure) {
    // Cleared before the callbacks so that the call at the end can start another lookup. If a
    // callback queues a poll and posts a start, that later start finds a lookup running or the
    // queue empty and does nothing.
    poll_lookup_running_ = false;
    for (std::size_t index = 0; index < batch.size(); ++index) {
      batch[index].second(failure ? std::optional<RelayStore::PollRow>() : rows[index], failure);
    }
    // Those that came meanwhile have waited a lookup already.
    start_poll_lookup();
  }

  asio::io_context& loop_;
  asio::thread_pool& workers_;
  std::vector<std::pair<std::string, PollDone>> queued_polls_;
  bool poll_lookup_running_ = false;
  bool poll_lookup_scheduled_ = false;
  // Set in listen(). It may be null or not ready, and polls then go to a worker.
  std::shared_ptr<LoopReader> reader_;
  Database& db_;
  RelayStore& store_;
  Log& log_;
  RelayOptions options_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweeper_;
  // Exists while a stop waits for sessions to finish.
  std::unique_ptr<asio::steady_timer> stop_timer_;
  std::function<void()> stop_done_;
  // Set once by stop() and not cleared, so a stopped server cannot listen again.
  bool stopping_ = false;
  std::set<std::string> allowed_origins_;
  std::set<std::string> trusted_;
  RateLimiter client_limiter_;
  RateLimiter token_limiter_;
  RateLimiter offer_limiter_;
  RateLimiter offer_network_limiter_;
  // Does not own them. A session enters itself in start() and leaves in close().
  std::unordered_set<Session*> sessions_;
  // The key is the network_ that sessions pass in, not their client_, so clients of one network
  // share an allowance.
  std::map<std::string, std::size_t> bodies_by_client_;
  std::size_t bodies_total_ = 0;
};

// One connection and the request it currently carries. A request moves from header through admit
// and body, where its route needs them, to handle and write; then the session reads the next
// header or drains and closes. Per-request fields are overwritten by the next request on the same
// connection, so nothing may start reading it before the answer has been written.
class RelayServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, tcp::socket socket) : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    // The client may be gone already, in which case there is no remote address and peer_ stays
    // empty.
    boost::system::error_code ignored;
    const auto remote = socket_.remote_endpoint(ignored);
    peer_ = ignored ? std::string() : remote.address().to_string();
  }

  // Separate from the constructor because the callbacks need shared_from_this(), which works once
  // a shared pointer owns the session.
  void start() {
    server_->sessions_.insert(this);
    read_header(header_time);
  }

  // Closes the connection if it waits for a request; one under way finishes first.
  void stop_if_idle() {
    // Bytes in the buffer or in the parser mean a request has begun, even if half a header is all
    // that came. That includes a next request sent ahead while the previous one was being
    // answered.
    if (phase_ == Phase::header && buffer_.size() == 0 && !(parser_ && parser_->got_some())) close();
  }

  // May be called repeatedly. closed_ is set first, so callbacks of the cancelled operations find
  // it and return. The body's reservation goes back before the server is told, because
  // session_closed() may complete a stop.
  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    release_body();
    server_->session_closed(this);
  }

 private:
  enum class Phase { header, admit, body, handle, write, draining };

  // Set phase_ and generation_ before calling this, as the timer remembers both. Cancelling cannot
  // recall a callback that is already queued: one armed in generation 7 that runs after the
  // session has moved to 8 sees the difference and does nothing.
  void arm(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), phase = phase_, generation = generation_](const boost::system::error_code& error) {
      if (error || self->closed_ || self->generation_ != generation || self->phase_ != phase) return;
      self->timed_out();
    });
  }

  void timed_out() {
    if (phase_ == Phase::header) {
      // A connection on which nothing has arrived is closed without a word, as there is no request
      // to answer.
      if (buffer_.size() == 0 && !(parser_ && parser_->got_some())) {
        close();
        return;
      }
      client_error(408, "ERR_HTTP_REQUEST_TIMEOUT", messages::malformed_request);
      return;
    }
    if (phase_ == Phase::body) {
      aborted_ = true;
      client_error(408, "ERR_HTTP_REQUEST_TIMEOUT", messages::malformed_request);
      return;
    }
    // While writing or draining, an answer is already on its way, so no other can be sent and the
    // connection is just cut.
    close();
  }

  void read_header(std::chrono::steady_clock::duration wait) {
    if (closed_) return;
    // A connection that was served before ends here during a stop, while a new one may still have
    // its first request answered.
    if (server_->stopping_ && requests_ > 0) {
      close();
      return;
    }
    ++generation_;
    phase_ = Phase::header;
    // A Beast parser takes a single message, so each request gets a fresh one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(header_limit);
    // The route, and with it the cap on the body, is not known yet. read_body() compares the
    // announced length with that cap and then sets it on the parser.
    parser_->body_limit(boost::none);
    arm(wait);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
      self->on_header(error);
    });
  }

  void on_header(const boost::system::error_code& error) {
    if (closed_) return;
    // Beast accepts any well-formed word as a method, hence this check of its own after a
    // successful parse.
    if (!error && !known_method(parser_->get().method_string())) {
      client_error(400, "HPE_INVALID_METHOD", messages::malformed_request);
      return;
    }
    if (error) {
      // Too large a header gets 431 and text that is no HTTP gets 400. Errors of the transport,
      // and a client that hung up, end the connection without an answer.
      if (error == http::error::header_limit) {
        client_error(431, "HPE_HEADER_OVERFLOW", messages::headers_too_large);
      } else if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset ||
                 error == asio::error::operation_aborted || error.category() != beast::http::make_error_code(http::error::end_of_stream).category()) {
        close();
      } else {
        client_error(400, parser_code(error), messages::malformed_request);
      }
      return;
    }
    if (parser_->get().version() == 11 && parser_->get().find(http::field::host) == parser_->get().end()) {
      // HTTP/1.1 requires a Host header; such a request is turned away before it is read.
      no_host();
      return;
    }
    ++requests_;
    timer_.cancel();
    // The moment the header was complete. The time allowed for the body and the duration in the
    // log are both counted from here.
    started_ = std::chrono::steady_clock::now();
    arrived_wall_ = wall_ms();
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    keep_alive_ = request.keep_alive();
    body_consumed_ = false;
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue") && request.version() == 11) {
      // The client waits for leave to send its body; it is given at once, as it always was.
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      // The buffer must outlive the write, which it does because go_on is static. serve() waits
      // for the write to end, so the final answer cannot overtake this one.
      asio::async_write(socket_, asio::buffer(go_on), [self = shared_from_this()](const boost::system::error_code& failed, std::size_t) {
        if (self->closed_) return;
        if (failed) {
          self->close();
          return;
        }
        self->serve();
      });
      return;
    }
    serve();
  }

  // The pointer leads to scratch_, which the next call overwrites; copy the value before asking
  // for another header. Null means the header is absent, as against present and empty.
  const std::string* header(http::field field) {
    const auto found = parser_->get().find(field);
    if (found == parser_->get().end()) return nullptr;
    scratch_ = std::string(found->value());
    return &scratch_;
  }

  // A wait above zero means refused, and it is passed on in Retry-After: a wait of 7 tells the
  // client to come back in 7 seconds.
  void limit(RateLimiter& limiter, const std::string& key) {
    const std::int64_t wait = limiter.take(key);
    if (wait > 0) throw RelayFailure(429, messages::rate_limited, {{"Retry-After", std::to_string(wait)}});
  }

  // Checks run from cheap to costly: the origin, the client's rate, the route, the credential's
  // form and rate, and then, for new pairings, the rate of offers. Health checks and OPTIONS leave
  // after the client's limit, without a route. A refusal is thrown as RelayFailure and answered in
  // one place; what passes goes on to a shortcut for polls, to admit or to the body.
  void serve() {
    // Rebuilt for each request and before anything can fail, so refusals carry Vary as well.
    // Caches need it because the answer's headers depend on Origin.
    cors_ = {{"Vary", "Origin"}};
    try {
      const std::string* origin = header(http::field::origin);
      if (origin != nullptr) {
        // A page of another website gets nothing, not even an answer it could read.
        if (!server_->allowed_origins_.contains(*origin)) throw RelayFailure(403, messages::origin_refused);
        origin_ = *origin;
        cors_.emplace_back("Access-Control-Allow-Origin", *origin);
      } else {
        origin_.reset();
      }
      std::string forwarded;
      bool has_forwarded = false;
      // Repeated headers are joined with ", " into one list, as HTTP lets them be read: "a" and
      // "b" become "a, b". The flag keeps an absent header apart from an empty one.
      const auto [first, last] = parser_->get().equal_range("X-Forwarded-For");
      for (auto field = first; field != last; ++field) {
        forwarded += (has_forwarded ? ", " : "") + std::string(field->value());
        has_forwarded = true;
      }
      client_ = client_address(peer_, has_forwarded ? &forwarded : nullptr, server_->trusted_);
      network_ = network_of(client_);
      limit(server_->client_limiter_, client_);
      const std::string pathname = target_.substr(0, target_.find('?'));
      if (method_ == "GET" && pathname == "/healthz") {
        health();
        return;
      }
      // Answered for any path, before routing, since a preflight carries no credential to check.
      if (method_ == "OPTIONS") {
        Headers headers = cors_;
        headers.emplace_back("Allow", "GET, POST, DELETE, OPTIONS");
        headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE");
        headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
        headers.emplace_back("Access-Control-Max-Age", "600");
        send(Outcome{204, "", std::move(headers), false, false});
        return;
      }
      match(pathname);
      // Cleared so that a route without a credential does not see the one from an earlier request
      // on this connection.
      token_.clear();
      if (route_->bearer) token_ = bearer();
      // Counted by the credential's digest: the limiter keeps no credential in the clear either.
      if (route_->bearer) {
        const Digest digest = token_digest(token_);
        limit(server_->token_limiter_, base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
      }
      if (route_->method == "POST" && route_->resource == "pairings" && !route_->with_id) {
        limit(server_->offer_limiter_, client_);
        // Where the two texts are the same, a second count would charge the same caller twice for
        // one offer.
        if (network_ != client_) limit(server_->offer_network_limiter_, network_);
      }
    } catch (const RelayFailure& failure) {
      fail(failure);
      return;
    }
    // The usual poll, an empty inbox, is answered here from a read of its own when the database
    // can give one at once; everything else goes to the workers.
    if (route_->resource == "devices" && server_->db_.reads_inline()) {
      try {
        // False means that the inbox may hold something; the request then goes on below as if this
        // read had not been made.
        if (server_->store_.quick_inbox(id_, token_)) {
          send(Outcome{200, "{\"transaction\":null}", cors_, false, false});
          return;
        }
      } catch (const RelayFailure& failure) {
        fail(failure);
        return;
      } catch (const DatabaseUnavailable& failure) {
        unavailable(failure.what());
        return;
      } catch (const std::exception& failure) {
        server_->log_.line(std::string("relay relay: internal failure: ") + failure.what());
        send(Outcome{500, error_body(messages::internal), cors_, false, false});
        return;
      }
    }
    // Elsewhere a poll that announces no body is looked up with the others of its moment.
    const auto& request = parser_->get();
    // Polls with a body, or on a route that has to admit first, take the ordinary way. Neither
    // header present means that the request ends with its header, so nothing is left unread when
    // the answer goes out.
    if (route_->resource == "devices" && !server_->db_.reads_inline() && !route_->admit && route_->body_limit == 0 && request.find(http::field::content_length) == request.end() &&
        request.find(http::field::transfer_encoding) == request.end()) {
      std::string key;
      try {
        key = RelayStore::poll_key(id_);
      } catch (const RelayFailure& failure) {
        fail(failure);
        return;
      }
      phase_ = Phase::handle;
      // The callback may come after the session was closed, for instance at the end of a stop's
      // grace period, and must not touch the request then.
      server_->look_up_poll(std::move(key), [self = shared_from_this()](const std::optional<RelayStore::PollRow>& row, std::exception_ptr failure) {
        if (!self->closed_) self->answer_looked_up_poll(row, failure);
      });
      return;
    }
    // Lets a route refuse before the body is read or memory is reserved for it. An empty result
    // tells run() to go on with read_body().
    if (route_->admit) {
      phase_ = Phase::admit;
      run([self = shared_from_this()](RouteContext& context) {
        self->route_->admit(context);
        return std::optional<Answer>();
      });
      return;
    }
    read_body();
  }

  // Splits "/v1/pairings/<id>/<action>" into "", "v1", "pairings", the id and the action, so a
  // valid path has three to five segments. A trailing slash adds an empty segment, which then
  // stands where an id or an action belongs. Segments are split before the id is decoded, so an
  // escaped slash cannot add one.
  void match(const std::string& pathname) {
    std::vector<std::string_view> segments;
    std::string_view rest = pathname;
    for (;;) {
      const std::size_t slash = rest.find('/');
      segments.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    const RelayFailure unknown(404, messages::unknown_request);
    if (segments.size() < 3 || segments.size() > 5 || !segments[0].empty() || segments[1] != "v1") throw unknown;
    id_.clear();
    if (segments.size() > 3) {
      const auto decoded = percent_decode(segments[3]);
      // The id is checked after decoding, and handlers get the decoded form. A malformed id gives
      // the same 404 as an unknown path.
      if (!decoded || !canonical_uuid(*decoded)) throw unknown;
      id_ = *decoded;
    }
    const std::optional<std::string_view> action = segments.size() == 5 ? std::optional<std::string_view>(segments[4]) : std::nullopt;
    std::string allowed;
    route_ = route_for(method_, segments[2], segments.size() > 3, action, allowed);
    // No method at all fits an unknown path, hence 404. If some method does, the answer is 405 and
    // names those that do.
    if (allowed.empty()) throw unknown;
    if (route_ == nullptr) throw RelayFailure(405, messages::method_not_allowed, {{"Allow", allowed}});
  }

  // Wants exactly a scheme and a token with one space between. "Bearer  x" with two spaces splits
  // into three parts and is refused, and so is a missing header, which gives one empty part. The
  // scheme may be in any case.
  std::string bearer() {
    const std::string* value = header(http::field::authorization);
    const std::string text = value != nullptr ? *value : std::string();
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t space = text.find(' ', start);
      parts.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    std::string scheme = parts[0];
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer" || parts.size() != 2 || !token_form(parts[1])) throw RelayFailure(401, messages::bad_credential);
    return parts[1];
  }

  void health() {
    phase_ = Phase::handle;
    // Whichever comes first, the timer or the ping, sets this and answers; the other then does
    // nothing. A plain bool is enough, as both callbacks run on the loop. A ping that is late
    // keeps its worker until it returns.
    auto settled = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor());
    timer->expires_after(health_time);
    // The callback holds the timer itself, since nothing else would keep it alive.
    timer->async_wait([self = shared_from_this(), settled, timer](const boost::system::error_code& error) {
      if (error || *settled) return;
      *settled = true;
      self->unavailable("database unavailable: no answer within 2000 ms");
    });
    asio::post(server_->workers_, [self = shared_from_this(), settled, timer] {
      std::optional<std::string> problem;
      try {
        self->server_->db_.ping();
      } catch (const std::exception& failure) {
        problem = failure.what();
      }
      asio::post(self->socket_.get_executor(), [self, settled, timer, problem] {
        if (*settled) return;
        *settled = true;
        timer->cancel();
        if (problem) {
          self->unavailable(*problem);
        } else {
          self->send(Outcome{200, "{\"status\":\"ok\"}", self->cors_, false, false});
        }
      });
    });
  }

  void unavailable(const std::string& problem) {
    // The prefix is added where it is missing, so log lines agree: "refused" becomes "database
    // unavailable: refused".
    server_->log_.line("relay relay: " + (problem.starts_with("database unavailable") ? problem : "database unavailable: " + problem));
    Headers headers = cors_;
    headers.emplace_back("Retry-After", "5");
    headers.emplace_back("Connection", "close");
    send(Outcome{503, error_body(messages::unavailable), std::move(headers), false, true});
  }

  // Answers as the workers would have: an empty inbox here, anything else on a worker.
  void answer_looked_up_poll(const std::optional<RelayStore::PollRow>& row, std::exception_ptr failure) {
    try {
      // Thrown again so that failures of the shared lookup are sorted by type and answered like
      // those of a single request. Each poll of a failed batch gets its own answer.
      if (failure) std::rethrow_exception(failure);
      if (server_->store_.answers_empty(row, token_)) {
        send(Outcome{200, "{\"transaction\":null}", cors_, false, false});
        return;
      }
    } catch (const RelayFailure& refused) {
      fail(refused);
      return;
    } catch (const DatabaseUnavailable& problem) {
      server_->log_.line(std::string("relay relay: ") + problem.what());
      Headers headers = cors_;
      headers.emplace_back("Retry-After", "5");
      headers.emplace_back("Connection", "close");
      send(Outcome{503, error_body(messages::unavailable), std::move(headers), false, true});
      return;
    } catch (const UniqueViolation&) {
      fail(RelayFailure(409, messages::transaction_id_used));
      return;
    } catch (const std::exception& problem) {
      server_->log_.line(std::string("relay relay: internal failure: ") + problem.what());
      send(Outcome{500, error_body(messages::internal), cors_, false, false});
      return;
    }
    // The lookup did not settle the poll, so a worker handles it in full; the row found is not
    // passed on.
    handle(std::string());
  }

  // A body on a call that takes none is malformed; one past the cap is too large.
  RelayFailure over_limit() const {
    return route_->body_limit == 0 ? RelayFailure(400, messages::bad_body) : RelayFailure(413, messages::body_too_large);
  }

  // Reached straight from serve(), or from run() once admit has let the request through.
  void read_body() {
    if (closed_) return;
    const auto& request = parser_->get();
    const bool bodiless = request.find(http::field::content_length) == request.end() && request.find(http::field::transfer_encoding) == request.end();
    // A request that announces no body (the polls) is answered without waiting for its end.
    if (route_->body_limit == 0 && bodiless) {
      handle(std::string());
      return;
    }
    const auto announced = parser_->content_length();
    // Refused from the header alone, before any of the body is taken in. A chunked body announces
    // no length and is held to the cap while it is read.
    if (announced && *announced > route_->body_limit) {
      fail(over_limit());
      return;
    }
    // The parser can be done with the header, as with a Content-Length of 0, and there is then
    // nothing to read or reserve.
    if (parser_->is_done()) {
      body_consumed_ = true;
      handle(std::move(parser_->get().body()));
      return;
    }
    // Without an announced length the whole cap is reserved: with a cap of 1,000 bytes, an
    // announced 300 reserves 300 and a chunked body 1,000.
    const std::size_t need = announced ? static_cast<std::size_t>(*announced) : route_->body_limit;
    if (!server_->reserve_body(network_, need)) {
      fail(RelayFailure(429, messages::rate_limited, {{"Retry-After", "1"}}));
      return;
    }
    reserved_ = need;
    phase_ = Phase::body;
    ++generation_;
    // What is left of the request's time. If admitting took 4 seconds, 56 remain for the body; if
    // nothing is left, the timer runs out at once.
    arm(request_time - (std::chrono::steady_clock::now() - started_));
    parser_->body_limit(route_->body_limit);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      self->timer_.cancel();
      // Reached by a chunked body that grew past the cap. Its unread rest makes fail() close the
      // connection.
      if (error == http::error::body_limit) {
        self->release_body();
        self->fail(self->over_limit());
        return;
      }
      if (error) {
        // The client went away or sent what is no HTTP: nothing to answer, nothing to report.
        self->aborted_ = true;
        self->log_request("aborted", 0);
        self->close();
        return;
      }
      self->body_consumed_ = true;
      self->handle(std::move(self->parser_->get().body()));
    });
  }

  void handle(std::string body) {
    phase_ = Phase::handle;
    const auto content_type = parser_->get().find(http::field::content_type);
    std::string type = content_type == parser_->get().end() ? std::string() : std::string(content_type->value());
    // The body is moved into the callback, which is mutable so that the text can be freed there
    // once it is parsed. A route that takes no body gets a null pointer instead of JSON.
    run([self = shared_from_this(), body = std::move(body), type = std::move(type)](RouteContext& context) mutable {
      std::optional<nlohmann::json> parsed;
      if (self->route_->body_limit != 0) {
        parsed = json_body(type, body);
        // The body's memory goes back before the work, which may take a while.
        std::string().swap(body);
      }
      return std::optional<Answer>(self->route_->handle(context, parsed ? &*parsed : nullptr));
    });
  }

  // Runs part of a request on the worker threads and continues on the event loop.
  void run(std::function<std::optional<Answer>(RouteContext&)> work) {
    asio::post(server_->workers_, [self = shared_from_this(), work = std::move(work)]() mutable {
      // The worker reads these session fields without a lock. That works because the loop starts
      // no new request on this connection, and so does not change them, until the outcome has been
      // posted back.
      RouteContext context{self->server_->store_, self->id_, self->token_, self->origin_, self->network_};
      std::optional<Outcome> outcome;
      try {
        const std::optional<Answer> answer = work(context);
        if (answer) outcome = Outcome{answer->status, answer->body, {}, false, false};
      } catch (const RelayFailure& failure) {
        outcome = failure_outcome(failure);
      } catch (const DatabaseUnavailable& failure) {
        // Nothing was done; the caller tries again, as the desktop's next poll does anyway.
        self->server_->log_.line(std::string("relay relay: ") + failure.what());
        outcome = Outcome{503, error_body(messages::unavailable), {{"Retry-After", "5"}, {"Connection", "close"}}, false, true};
      } catch (const UniqueViolation&) {
        // Two requests raced for one unique thing and this one lost: what it asked for exists.
        outcome = failure_outcome(RelayFailure(409, self->route_->resource == "pairings" ? messages::device_conflict : messages::transaction_id_used));
      } catch (const std::exception& failure) {
        self->server_->log_.line(std::string("relay relay: internal failure: ") + failure.what());
        outcome = Outcome{500, error_body(messages::internal), {}, false, false};
      }
      asio::post(self->socket_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
        if (self->closed_) return;
        // The reservation lasts until the handler has finished, even though the text was freed
        // earlier. After admit nothing is reserved yet and this does nothing.
        self->release_body();
        // No outcome means that admit raised no objection, so the body comes next.
        if (!outcome) {
          self->read_body();
          return;
        }
        Headers headers = self->cors_;
        // Headers from the outcome replace CORS headers of the same name instead of standing
        // beside them.
        for (auto& [name, value] : outcome->headers) set_header(headers, name, std::move(value));
        outcome->headers = std::move(headers);
        // The unread body would otherwise be taken for the next request on this connection.
        if (outcome->failure && !self->body_consumed_) {
          set_header(outcome->headers, "Connection", "close");
          outcome->close = true;
        }
        self->send(std::move(*outcome));
      });
    });
  }

  static Outcome failure_outcome(const RelayFailure& failure) {
    return Outcome{failure.status(), error_body(failure.what()), failure.headers(), true, false};
  }

  void fail(const RelayFailure& failure) {
    Outcome outcome = failure_outcome(failure);
    Headers headers = cors_;
    for (auto& [name, value] : outcome.headers) set_header(headers, name, std::move(value));
    // A refused upload is not read to its end.
    if (!body_consumed_) {
      set_header(headers, "Connection", "close");
      outcome.close = true;
    }
    outcome.headers = std::move(headers);
    send(std::move(outcome));
  }

  // The common way out for routed requests. It settles whether the connection stays open, from the
  // outcome, a Connection header, the client's own wish and a stop in progress, and goes on to the
  // next header or to drain(). A closed session sends nothing.
  void send(Outcome outcome) {
    if (closed_) return;
    phase_ = Phase::write;
    ++generation_;
    Headers headers = std::move(outcome.headers);
    // A connection kept open would hold a stopping relay until its grace period ends.
    if (server_->stopping_) set_header(headers, "Connection", "close");
    // Compared with case, so handlers have to write exactly "Connection" and "close" to be
    // understood here.
    for (const auto& [name, value] : headers) {
      if (name == "Connection" && value == "close") outcome.close = true;
    }
    headers.emplace_back("Cache-Control", "no-store");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    const std::string body = outcome.status == 204 ? std::string() : std::move(outcome.body);
    if (outcome.status != 204) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (!keep_alive_) outcome.close = true;
    // Shared with the callback, because the bytes must stay in place until the write has ended.
    // For HEAD the body is left out while Content-Length still gives its size.
    auto bytes = std::make_shared<std::string>(serialize_answer(outcome.status, headers, body, !outcome.close, method_ == "HEAD"));
    const bool close_after = outcome.close;
    const int status = outcome.status;
    const std::size_t size = body.size();
    // Armed after the phase and generation have changed, or the timer would take itself for an
    // outdated one. It also replaces the body's timer.
    arm(request_time);
    asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes, close_after, status, size](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      // Logged once the write has ended, so a client that left before then shows as "aborted". The
      // size is that of the body, without the headers.
      self->log_request(error ? "aborted" : std::to_string(status), error ? 0 : size);
      if (error) {
        self->close();
        return;
      }
      if (close_after) {
        self->drain();
        return;
      }
      self->read_header(keep_alive_time);
    });
  }

  // After an answer that ends the connection: the client is given a moment to read it before
  // what it still sends is thrown away with the connection, so the answer is not lost to a reset.
  void drain() {
    phase_ = Phase::draining;
    ++generation_;
    boost::system::error_code ignored;
    // Ends the sending side alone, which tells the client that the answer is complete; receiving
    // goes on so that discard() can empty the socket.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    // Two seconds for the whole drain. discard() does not arm the timer again, so a client that
    // keeps sending is cut off all the same.
    arm(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    // Made on first use and overwritten by each read, as its content is of no interest. The reads
    // go on until the client closes, an error occurs or the timer runs out.
    if (!sink_) sink_ = std::make_unique<char[]>(sink_size);
    socket_.async_read_some(asio::buffer(sink_.get(), sink_size), [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      if (error) {
        self->close();
        return;
      }
      self->discard();
    });
  }

  // The names HTTP parsers give what they could not read, for the log.
  static const char* parser_code(const boost::system::error_code& error) {
    // on_header() asks for these names after it has dealt with transport errors and oversized
    // headers. Errors without a name of their own end up as "HPE_INVALID".
    if (error == http::error::bad_method) return "HPE_INVALID_METHOD";
    if (error == http::error::bad_target) return "HPE_INVALID_URL";
    if (error == http::error::bad_version) return "HPE_INVALID_VERSION";
    if (error == http::error::bad_field || error == http::error::bad_value) return "HPE_INVALID_HEADER_TOKEN";
    if (error == http::error::bad_content_length || error == http::error::multiple_content_length) return "HPE_INVALID_CONTENT_LENGTH";
    if (error == http::error::bad_transfer_encoding) return "HPE_INVALID_TRANSFER_ENCODING";
    if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension) return "HPE_INVALID_CHUNK_SIZE";
    if (error == http::error::bad_line_ending) return "HPE_LF_EXPECTED";
    return "HPE_INVALID";
  }

  void no_host() {
    // Built by hand and not through send(), whose method, headers and keep-alive setting would
    // still be those of an earlier request on this connection. The body is an empty chunked one.
    auto bytes = std::make_shared<std::string>("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: " + http_date(std::chrono::system_clock::now()) +
                                               "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    phase_ = Phase::write;
    ++generation_;
    arm(std::chrono::seconds(5));
    asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      if (error) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  void client_error(int status, const char* code, const char* message) {
    const std::string body = error_body(message);
    // The question marks stand where method and path would be, since the request may not have been
    // read that far.
    server_->log_.line(std::string("relay ? ? ") + std::to_string(status) + " " + code);
    auto bytes = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                                               "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    phase_ = Phase::write;
    ++generation_;
    arm(std::chrono::seconds(5));
    asio::async_write(socket_, asio::buffer(*bytes), [self = shared_from_this(), bytes](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      if (error) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  void log_request(const std::string& status, std::size_t size) {
    // From the complete header to the end of the write, so it includes the client's time to send a
    // body. It is rounded to whole milliseconds: 12.6 is logged as "13ms".
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    const std::string line = method_ + " " + logged_path(target_) + " " + status + " " + std::to_string(static_cast<long long>(std::llround(elapsed))) + "ms";
    if (server_->options_.log_times) {
      char times[80];
      // The end is the arrival plus the measured duration, not a second look at the wall clock, so
      // a clock set back cannot put it before the start. An arrival at 1000 and 12.34 ms give
      // "1000.0 1012.3 ".
      std::snprintf(times, sizeof times, "%.1f %.1f ", static_cast<double>(arrived_wall_), static_cast<double>(arrived_wall_) + elapsed);
      server_->log_.line("relay " + std::string(times) + line + " " + std::to_string(size) + "B");
    } else {
      server_->log_.line("relay " + line);
    }
  }

  // Several paths call this for the same body; zeroing reserved_ makes the later calls do nothing,
  // so the server's counters are lowered once.
  void release_body() {
    if (reserved_ == 0) return;
    server_->release_body(network_, reserved_);
    reserved_ = 0;
  }

  // Keeps the server alive while the connection is. The server refers back by plain pointer, so
  // the two do not hold each other for ever.
  std::shared_ptr<Impl> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // Grows to header_limit at most, so larger bodies pass through it in pieces.
  beast::flat_buffer buffer_{header_limit};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<char[]> sink_;  // only while draining: idle connections stay small
  std::string peer_;
  Phase phase_ = Phase::header;
  // Raised when a new header, body, write or drain begins, which makes timers armed earlier void.
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  bool keep_alive_ = true;
  // True once the body was read to its end. After a failure it decides whether the connection can
  // carry another request.
  bool body_consumed_ = false;
  bool aborted_ = false;
  // Requests whose header was accepted; read_header() uses it to tell a used connection from a new
  // one during a stop.
  std::size_t requests_ = 0;
  std::size_t reserved_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::int64_t arrived_wall_ = 0;
  std::string method_, target_, id_, token_, client_, network_, scratch_;
  std::optional<std::string> origin_;
  Headers cors_;
  const Route* route_ = nullptr;
};

void RelayServer::Impl::accept() {
  acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
    if (self->stopping_) return;
    if (!error) {
      boost::system::error_code ignored;
      // Small answers then leave at once instead of waiting to be merged. A failure here does no
      // harm to the connection, so it is ignored.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(self, std::move(socket))->start();
    }
    // Out of descriptors and the like: the next connection is taken after a pause.
    if (error && error != asio::error::operation_aborted) {
      auto pause = std::make_shared<asio::steady_timer>(self->loop_, std::chrono::milliseconds(100));
      // The callback holds the timer, which would otherwise be destroyed and cancelled at the end
      // of this block. If a stop came during the pause, the accept that follows fails and returns
      // at the check of stopping_.
      pause->async_wait([self, pause](const boost::system::error_code&) { self->accept(); });
      return;
    }
    if (error) return;
    self->accept();
  });
}

// Call it on the event loop. stopping_ is set before anything is closed, so callbacks that run
// afterwards neither accept nor sweep again, and answers still to be sent close their connections.
void RelayServer::Impl::stop(std::chrono::milliseconds grace, std::function<void()> done) {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  sweeper_.cancel();
  stop_done_ = std::move(done);
  // A copy, because closing a session erases it from sessions_ during the loop.
  std::vector<Session*> idle(sessions_.begin(), sessions_.end());
  for (Session* session : idle) session->stop_if_idle();
  if (sessions_.empty()) {
    finish_stop();
    return;
  }
  stop_timer_ = std::make_unique<asio::steady_timer>(loop_, grace);
  // When the grace period is over, whatever is still open is closed even in the middle of an
  // answer. The error check covers the timer being cancelled because the last session finished
  // earlier.
  stop_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error) return;
    std::vector<Session*> left(self->sessions_.begin(), self->sessions_.end());
    for (Session* session : left) session->close();
    self->finish_stop();
  });
}

// The Impl has to be made by make_shared, as its callbacks call shared_from_this().
RelayServer::RelayServer(asio::io_context& loop, asio::thread_pool& workers, Database& db, RelayStore& store, Log& log, RelayOptions options)
    : impl_(std::make_shared<Impl>(loop, workers, db, store, log, std::move(options))) {}

// Gives up this object's hold on the Impl and does not stop it: pending callbacks keep it running
// until stop() has been called or the loop ends.
RelayServer::~RelayServer() = default;

void RelayServer::listen(const std::string& host, int port) { impl_->listen(host, port); }
int RelayServer::port() const { return impl_->port(); }
void RelayServer::stop(std::chrono::milliseconds grace, std::function<void()> done) { impl_->stop(grace, std::move(done)); }

}  // namespace morvane::site
