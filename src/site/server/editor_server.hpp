#pragma once
// A small static server for the built editor: only GET and HEAD, only files inside the editor's
// folder (no "..", no links followed), and headers that keep the page to itself and the relay it
// talks to.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "site/server/http_common.hpp"

namespace morvane::site {

struct EditorOptions {
  std::string root;          // the built editor's folder (index.html and its assets)
  std::string relay_origin;  // allowed by the page's content policy
  std::optional<std::string> relay_url;  // handed to the page in a meta element
};

// The file a request path names inside root, or nothing when it names none or tries to leave it.
std::optional<std::string> resolve_request_path(const std::string& root, std::string_view url_path);
// The page with the relay's address in a meta element at the top of its head.
std::string with_relay_meta(const std::string& html, const std::string& relay_url);

class EditorServer {
 public:
  EditorServer(boost::asio::io_context& loop, Log& log, EditorOptions options);
  ~EditorServer();
  void listen(const std::string& host, int port);
  int port() const;
  void stop(std::chrono::milliseconds grace, std::function<void()> done);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::site
