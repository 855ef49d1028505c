#pragma once
// The relay's calls: which path and method each takes, what it reads and what it answers. The
// handlers run on the store's worker threads and may block; the HTTP side only reads requests
// and writes answers.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "site/relay/failure.hpp"
#include "site/relay/store.hpp"

namespace morvane::site {

inline constexpr std::size_t apply_envelope_limit = 25'165'824;
inline constexpr std::size_t stored_receipt_limit = 32'768;
// The desktop's calls are capped as the host caps them before sending.
inline constexpr std::size_t desktop_body_limit = 65'536;
inline constexpr std::size_t offer_body_limit = 8'192;
// A maximal delivery envelope plus room for the other members of its request.
inline constexpr std::size_t transaction_body_limit = apply_envelope_limit + 4'096;
// JSON nested deeper than this is no request of ours; it is refused before it costs anything.
inline constexpr std::size_t request_depth_limit = 32;

struct Answer {
  int status = 200;
  std::string body;  // JSON text
};

struct RouteContext {
  RelayStore& store;
  std::string id;     // the path's id segment, percent escapes decoded, as the caller wrote it
  std::string token;  // the bearer credential, already checked for its form; empty without one
  std::optional<std::string> origin;  // the allowed website origin, when from a browser page
  std::string client;                 // the caller's network, as the quotas count it
};

struct Route {
  std::string_view method;
  std::string_view resource;
  bool with_id;
  std::optional<std::string_view> action;
  bool bearer;
  std::size_t body_limit;  // 0: the call takes no body
  // Checks made before a large body is read; the handler checks everything again.
  std::function<void(RouteContext&)> admit;
  std::function<Answer(RouteContext&, const nlohmann::json* body)> handle;
};

std::span<const Route> relay_routes();

// The body as JSON, or the RelayFailure that says why not: the media type, UTF-8, the grammar,
// and a nesting depth bound so a hostile body costs little.
nlohmann::json json_body(std::string_view content_type, std::string_view bytes);

// JSON text as JSON.stringify writes it.
std::string json_text(const Json& value);

// Length in UTF-16 code units, as the page's schemas count a string.
std::size_t utf16_length(std::string_view utf8);

}  // namespace morvane::site
