/*
 * Serves the files of one folder under /editor/ over HTTP, for GET and HEAD. An accept loop hands
 * each connection to a Session, which goes round read, serve and write until an error, a timeout
 * or a request without keep-alive closes it. Pending Asio handlers hold shared pointers that keep
 * the server and its sessions alive, while the server keeps plain pointers to the open sessions so
 * that stopping can reach them. Nothing is locked, so the handlers, listen() and stop() must run
 * on one thread. Stopping closes idle sessions at once, gives busy ones a grace period, and
 * reports when the last has gone.
 */
#include "site/server/editor_server.hpp"

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

namespace morvane::site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds the whole first request of a connection, body included, because the timer is cancelled
// only when the complete message has been read.
constexpr auto header_time = std::chrono::seconds(10);
// Covers both the idle wait and the arrival of the next request: it must be complete within 5
// seconds of the previous answer's end.
constexpr auto keep_alive_time = std::chrono::seconds(5);
// Bounds the sending of an answer, not the reading of a request.
constexpr auto request_time = std::chrono::seconds(30);

// The relay's origin is joined to connect-src as it stands, so that pages may reach the relay as
// well as their own origin. It must already be in a form the policy accepts.
Headers security_headers(const std::string& relay_origin) {
  return {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' " +
           relay_origin + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-cache"},
  };
}

// Goes by the last extension in any case: logo.PNG is image/png. An unknown extension gives
// application/octet-stream, and with nosniff set the browser will not guess a better type, so a
// new kind of asset needs an entry here.
std::string content_type(const std::string& file) {
  const std::size_t dot = file.rfind('.');
  const std::size_t slash = file.rfind('/');
  // A dot before the last slash belongs to a folder: /a.b/readme has no extension.
  std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : file.substr(dot);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},                       {".webp", "image/webp"},
      {".woff2", "font/woff2"},              {".ico", "image/x-icon"},
  };
  const auto found = types.find(extension);
  return found == types.end() ? "application/octet-stream" : found->second;
}

// Returns nothing when the file cannot be opened. An empty file gives an empty string: inserting
// no characters marks the string stream as failed, not the file.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

}  // namespace

// Maps a URL path to a regular file below root, or returns nothing, which the caller answers with
// 404. For /editor/js/app.js the segments are js and app.js, and each is checked on disk in turn.
// The query must already be cut off.
std::optional<std::string> resolve_request_path(const std::string& root, std::string_view url_path) {
  constexpr std::string_view base = "/editor/";
  if (!url_path.starts_with(base)) return std::nullopt;
  // Decoding comes before splitting, so the segment checks below see the names that will be used
  // on disk.
  auto relative = percent_decode(url_path.substr(base.size()));
  if (!relative) return std::nullopt;
  // Only the top folder has an index page. A path such as /editor/js/ ends in an empty segment and
  // is refused.
  if (relative->empty()) relative = "index.html";
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative->find('/', start);
    segments.push_back(relative->substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& segment : segments) {
    // A zero byte would end the name early in c_str(), so lstat would look at a different path
    // from the one held in the string.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string::npos || segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
  }
  // Links in the path to root itself are resolved here; those below it are refused by the walk.
  char real_root[PATH_MAX];
  if (::realpath(root.c_str(), real_root) == nullptr) return std::nullopt;
  // Every step must be a plain folder or file: a link inside the folder is not followed.
  std::string walked = real_root;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    walked += "/" + segments[index];
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
    const bool last = index + 1 == segments.size();
    // Folders must lead to a regular file, so a path that ends at a folder, a device or a pipe is
    // refused.
    if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) return std::nullopt;
  }
  return walked;
}

// Puts the relay's URL into the page as a meta element. The URL is escaped for a double-quoted
// attribute, so a & becomes &amp; and a quote cannot end the value. A page without a bare <head>
// tag, for instance one whose tag has attributes, comes back unchanged.
std::string with_relay_meta(const std::string& html, const std::string& relay_url) {
  std::string escaped;
  for (const char c : relay_url) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  // The first "<head>", in any case, gets the element right after it.
  std::string lower = html;
  // Lowering byte by byte keeps the length, so an offset found in the copy is valid in html.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t head = lower.find("<head>");
  if (head == std::string::npos) return html;
  // The 6 is the length of <head>. In <!doctype html><HEAD> the tag is found at 15 and the rest
  // resumes at 21; the tag itself is written back in lower case.
  return html.substr(0, head) + "<head><meta name=\"morvane-relay\" content=\"" + escaped + "\">" + html.substr(head + 6);
}

// Must be owned by a shared_ptr, since accept() and stop() call shared_from_this(). Sessions hold
// the server by shared_ptr and the server holds them by plain pointer, so no ownership cycle
// arises.
class EditorServer::Impl : public std::enable_shared_from_this<EditorServer::Impl> {
 public:
  // headers_ is built from options_, not from the parameter that was moved away, and relies on
  // options_ being declared before it.
  Impl(asio::io_context& loop, Log& log, EditorOptions options)
      : loop_(loop), log_(log), options_(std::move(options)), acceptor_(loop), headers_(security_headers(options_.relay_origin)) {}

  class Session;

  void listen(const std::string& host, int port) {
    // make_address parses numeric addresses and resolves no names, so localhost is translated
    // here, to IPv4 only. Any other name throws, as do failures to open, bind or listen.
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
  }

  void accept();
  void stop(std::chrono::milliseconds grace, std::function<void()> done);
  // Called once by each session as it closes. During a stop, the last one to leave triggers the
  // callback.
  void closed(Session* session) {
    sessions_.erase(session);
    if (stopping_ && sessions_.empty() && done_) {
      // Moved out and cleared before the call, so it runs once even if it leads back into the
      // server. Dropping the timer also cancels a grace period still running.
      auto done = std::move(done_);
      done_ = nullptr;
      stop_timer_.reset();
      done();
    }
  }

  asio::io_context& loop_;
  Log& log_;
  EditorOptions options_;
  tcp::acceptor acceptor_;
  Headers headers_;
  bool stopping_ = false;
  std::function<void()> done_;
  std::unique_ptr<asio::steady_timer> stop_timer_;
  // Plain pointers stay valid because a session's pending handler owns it, and close() takes it
  // out of the set before the last handler lets go.
  std::unordered_set<Session*> sessions_;
};

// One connection. A single timer serves whichever phase is running: setting a new expiry cancels
// the earlier wait, whose handler then sees an error and does nothing.
class EditorServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, tcp::socket socket) : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    // Registration comes before the first read, so stop() can find the session from then on.
    server_->sessions_.insert(this);
    read(header_time);
  }

  // Idle means between requests with no byte of the next one received. Bytes may sit in the
  // buffer, sent ahead by the client, or already be in the parser, so both are checked.
  void stop_if_idle() {
    if (!busy_ && buffer_.size() == 0 && !(parser_ && parser_->got_some())) close();
  }

  // May be reached from the timer, a finished read or write, and stop(), so repeated calls do
  // nothing. The handlers it aborts still run later and find closed_ set.
  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_->closed(this);
  }

 private:
  void read(std::chrono::steady_clock::duration wait) {
    if (closed_) return;
    busy_ = false;
    // A parser reads one message, so each request needs a new one. buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16'384);
    parser_->body_limit(1'048'576);
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->close();
    });
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
      if (self->closed_) return;
      if (error) {
        // What cannot be read as HTTP gets the short answer HTTP servers give; a peer that went
        // away gets nothing.
        const bool unreadable = error.category() == http::make_error_code(http::error::bad_target).category() &&
                                error != http::error::end_of_stream && error != http::error::partial_message;
        if (unreadable) {
          // Other parsing errors, a body above the limit among them, are answered with 400.
          self->refuse(error == http::error::header_limit ? "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n"
                                                           : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
          return;
        }
        self->close();
        return;
      }
      self->timer_.cancel();
      self->serve();
    });
  }

  // The text is sent from where it lies, without a copy, so answer must outlive the write, as a
  // string literal does. The connection closes whether or not the write succeeds.
  void refuse(const char* answer) {
    busy_ = true;
    timer_.expires_after(std::chrono::seconds(5));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->close();
    });
    asio::async_write(socket_, asio::buffer(answer, std::strlen(answer)), [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
      self->close();
    });
  }

  void serve() {
    busy_ = true;
    started_ = std::chrono::steady_clock::now();
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    const bool head = method_ == "HEAD";
    const bool keep_alive = request.keep_alive() && !server_->stopping_;
    // A copy for this request, because the branches below append to it.
    Headers headers = server_->headers_;
    if (server_->stopping_) set_header(headers, "Connection", "close");
    // Appends its own type and length, so it must be used at most once per request and followed by
    // a return.
    const auto plain = [&](int status, std::string text) {
      headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      headers.emplace_back("Content-Length", std::to_string(text.size()));
      write(status, serialize_answer(status, headers, text, keep_alive, head), keep_alive);
    };
    if (method_ != "GET" && !head) {
      headers.emplace_back("Allow", "GET, HEAD");
      plain(405, "method not allowed\n");
      return;
    }
    // Without a question mark, find gives npos and substr keeps the whole target.
    // /editor/app.js?v=2 becomes /editor/app.js.
    const std::string path = target_.substr(0, target_.find('?'));
    if (path == "/" || path == "/editor") {
      headers.emplace_back("Location", "/editor/");
      write(302, serialize_answer(302, headers, "", keep_alive, head, true), keep_alive);
      return;
    }
    const auto file = resolve_request_path(server_->options_.root, path);
    if (!file) {
      plain(404, "not found\n");
      return;
    }
    auto content = read_whole(*file);
    if (!content) {
      plain(500, "internal error\n");
      return;
    }
    const std::string type = content_type(*file);
    // The page is changed before its length is taken, or Content-Length would not match the body.
    // HEAD reads the file too, so it reports the length GET would.
    if (server_->options_.relay_url && file->ends_with(".html")) *content = with_relay_meta(*content, *server_->options_.relay_url);
    headers.emplace_back("Content-Type", type);
    headers.emplace_back("Content-Length", std::to_string(content->size()));
    write(200, serialize_answer(200, headers, *content, keep_alive, head), keep_alive);
  }

  void write(int status, std::string bytes, bool keep_alive) {
    // Shared with the completion handler, because the bytes must live until the asynchronous write
    // has ended.
    auto owned = std::make_shared<std::string>(std::move(bytes));
    timer_.expires_after(request_time);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->close();
    });
    asio::async_write(socket_, asio::buffer(*owned), [self = shared_from_this(), owned, status, keep_alive](const boost::system::error_code& error, std::size_t) {
      // An answer cut off by the timer or by stop() ends here, without a log line.
      if (self->closed_) return;
      self->timer_.cancel();
      // Counted from the start of serve(), so waiting for the request is not included.
      const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - self->started_).count();
      self->server_->log_.line("editor " + self->method_ + " " + logged_path(self->target_) + " " + (error ? std::string("aborted") : std::to_string(status)) +
                               " " + std::to_string(static_cast<long long>(std::llround(elapsed))) + "ms");
      if (error || !keep_alive) {
        self->close();
        return;
      }
      self->read(keep_alive_time);
    });
  }

  std::shared_ptr<Impl> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // The 16,384 is the most the buffer may hold; larger bodies pass through it into the parser
  // piece by piece.
  beast::flat_buffer buffer_{16'384};
  std::optional<http::request_parser<http::string_body>> parser_;
  bool closed_ = false;
  bool busy_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::string method_, target_;
};

void EditorServer::Impl::accept() {
  acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
    // A connection accepted just as the server stops is dropped here as its socket is destroyed.
    if (self->stopping_) return;
    if (!error) {
      std::make_shared<Session>(self, std::move(socket))->start();
      self->accept();
      return;
    }
    if (error == asio::error::operation_aborted) return;
    // A lasting failure, such as running out of file descriptors, would otherwise make the loop
    // spin. The handler holds the timer so that it lives until it fires.
    auto pause = std::make_shared<asio::steady_timer>(self->loop_, std::chrono::milliseconds(100));
    pause->async_wait([self, pause](const boost::system::error_code&) { self->accept(); });
  });
}

// done may run before this returns, when no busy session is left; otherwise it runs from closed().
void EditorServer::Impl::stop(std::chrono::milliseconds grace, std::function<void()> done) {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Set before sessions are closed, since closing the last one calls it through closed(). The
  // check for done_ below then prevents a second call.
  done_ = std::move(done);
  // Closing a session erases it from sessions_, so the loop goes over a copy.
  std::vector<Session*> all(sessions_.begin(), sessions_.end());
  for (Session* session : all) session->stop_if_idle();
  if (sessions_.empty()) {
    if (done_) {
      auto finished = std::move(done_);
      done_ = nullptr;
      finished();
    }
    return;
  }
  stop_timer_ = std::make_unique<asio::steady_timer>(loop_, grace);
  // Closing what is left leads through closed() to done. An error means the timer was dropped
  // because the sessions had already finished.
  stop_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error) return;
    std::vector<Session*> left(self->sessions_.begin(), self->sessions_.end());
    for (Session* session : left) session->close();
  });
}

EditorServer::EditorServer(asio::io_context& loop, Log& log, EditorOptions options) : impl_(std::make_shared<Impl>(loop, log, std::move(options))) {}
// Gives up this object's share only. While listening, the pending accept keeps the implementation
// alive, so stop() is what ends the service.
EditorServer::~EditorServer() = default;
void EditorServer::listen(const std::string& host, int port) { impl_->listen(host, port); }
// Asks the socket, so after listening on port 0 it gives the port the system chose. It throws when
// the acceptor is not open.
int EditorServer::port() const { return impl_->acceptor_.local_endpoint().port(); }
void EditorServer::stop(std::chrono::milliseconds grace, std::function<void()> done) { impl_->stop(grace, std::move(done)); }

}  // namespace morvane::site
