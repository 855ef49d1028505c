/*
 * Checks a call against a fixed table, sends it to the relay with libcurl and returns the answer
 * as unparsed text. Path, token and body size are checked before a handle is taken, and the base
 * is asked for anew on each call. The curl callbacks fill a Transfer on the calling thread's
 * stack, and its flags later decide which failure message is returned. The list of idle handles is
 * shared between threads under one mutex, while a handle in use belongs to a single call.
 */
#include "connection/relay.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/uuid.hpp"
#include "connection/link.hpp"
#include "relay_config.hpp"

namespace morvane::connection {
namespace {

namespace msg = relay_messages;

// Skipped by the JSON reader, refused by the page's JSON parser.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

struct AllowedCall {
  std::string_view method;
  std::string_view resource;
  // Counts the empty piece before the leading slash: "/v1/pairings/{uuid}/claim" splits into "",
  // "v1", "pairings", the id and "claim", which makes 5.
  std::size_t segments;
  std::string_view action;
};

constexpr std::array<AllowedCall, 7> allowed_calls{{
    {"GET", "pairings", 4, ""},
    {"POST", "pairings", 5, "claim"},
    {"POST", "pairings", 5, "confirm"},
    {"GET", "devices", 5, "inbox"},
    {"POST", "transactions", 5, "received"},
    {"POST", "transactions", 5, "receipt"},
    {"DELETE", "connections", 4, ""},
}};

// Empty pieces are kept, so a trailing slash adds a segment: "/v1/pairings/{uuid}/" has 5 with an
// empty action and matches no row of the table. The views point into the path, which must outlive
// them.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

// --- one transfer ------------------------------------------------------------------------

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks report back to the request. libcurl holds a raw pointer to it, so it must
// stay in place until the transfer has ended.
struct Transfer {
  CURL* handle = nullptr;
  std::vector<std::uint8_t> body;
  bool headers_complete = false;
  bool over_cap = false;
};

// libcurl calls this once per header line, and the blank line marks the end of a header block.
// Returning anything but the size given would abort the transfer.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // interim 1xx answers are followed by the real one
      transfer.headers_complete = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // The announced length is -1 when unknown and is only the server's word, so the reservation
      // is capped at the answer limit.
      if (announced > 0) transfer.body.reserve(std::min<std::size_t>(static_cast<std::size_t>(announced), max_relay_answer_bytes));
    }
  }
  return size;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Tested before the bytes are added, so the body never grows past the cap; an answer of exactly
  // the cap still passes.
  if (transfer.body.size() + size > max_relay_answer_bytes) {
    transfer.over_cap = true;
    return 0;  // ends the transfer
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  transfer.body.insert(transfer.body.end(), bytes, bytes + size);
  return size;
}

// Expects a new or reset handle and stops at the first option libcurl refuses. libcurl copies the
// URL but not the body, the header list or the transfer, so the caller must keep those three alive
// until the transfer is over.
bool set_up(CURL* handle, const std::string& target, std::string_view method, const std::string* body,
            curl_slist* headers, Transfer& transfer) {
  const auto ok = [](CURLcode code) { return code == CURLE_OK; };
  const long time_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(relay_time_limit).count();
  bool set = ok(curl_easy_setopt(handle, CURLOPT_URL, target.c_str())) &&
             ok(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https")) &&
             ok(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L)) &&
             ok(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, time_limit_ms)) &&
             ok(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L)) &&
             // Large reads: an answer may be 24 MiB.
             ok(curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L)) &&
             ok(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L)) &&
             ok(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L)) &&
             ok(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers)) &&
             ok(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header)) &&
             ok(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer)) &&
             ok(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body)) &&
             ok(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  if (!set) return false;
  if (method == "POST") {
    set = ok(curl_easy_setopt(handle, CURLOPT_POST, 1L));
  } else if (method == "GET" && !body) {
    set = ok(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
  } else {
    // Setting POSTFIELDS below makes libcurl send a POST, so a GET or DELETE with a body needs its
    // method word forced here.
    set = ok(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, std::string(method).c_str()));
  }
  if (!set) return false;
  if (body) {
    return ok(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()))) &&
           ok(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data()));
  }
  if (method == "POST") {  // an empty POST still says so: Content-Length: 0
    // Without these fields libcurl would try to fetch the body of the POST through its read
    // callback.
    return ok(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0})) &&
           ok(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ""));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_relay_path(std::string_view method, std::string_view path) {
  if (path.size() > max_relay_path_bytes) return fail(msg::path_refused);
  const auto segments = segments_of(path);
  // The count is tested first because the indexes up to 3 rely on it.
  if (segments.size() < 4 || !segments[0].empty() || segments[1] != "v1" || !parses_as_uuid(segments[3])) {
    return fail(msg::path_refused);
  }
  const std::string_view action = segments.size() > 4 ? segments[4] : std::string_view();
  for (const auto& call : allowed_calls) {
    if (call.method == method && call.resource == segments[2] && call.segments == segments.size() &&
        call.action == action) {
      return {};
    }
  }
  return fail(msg::path_refused);
}

std::expected<Url, std::string> check_relay_base(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail(msg::bad_base);
  // Query and fragment are tested for presence, not content, so a base ending in a bare "?" is
  // refused too.
  const bool bare_origin = url->username.empty() && url->password.empty() && !url->query && !url->fragment &&
                           !url->has_opaque_path && url->pathname() == "/";
  const bool local_http = url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1") &&
                          url->port == std::uint16_t{3001};
  if (!bare_origin || !(url->scheme == "https" || local_http)) return fail(msg::base_not_allowed);
  return std::move(*url);
}

std::expected<Url, std::string> relay_url() { return check_relay_base(build::relay_base); }

// Throws when the body is not valid JSON; a response from RelayClient::request has already passed
// that check.
nlohmann::json RelayResponse::data() const {
  return read_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())).value();
}

// Moves the body out, so the response can be converted only once and data() must not be called
// afterwards.
nlohmann::json RelayResponse::to_json() && {
  nlohmann::json answer = nlohmann::json::object();
  answer["data"] = verbatim_json(std::move(body));
  answer["status"] = status;
  return answer;
}

RelayClient::RelayClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
RelayClient::~RelayClient() {
  idle_.clear();  // their connections close before libcurl's set-up goes
  curl_global_cleanup();
}

void RelayClient::HandleDeleter::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

// Taking the handle out of the list under the lock keeps two threads from ever using the same one,
// which libcurl forbids. The result is null when libcurl cannot create a handle.
RelayClient::Handle RelayClient::take_handle() const {
  {
    const std::lock_guard lock(idle_lock_);
    if (!idle_.empty()) {
      Handle handle = std::move(idle_.back());
      idle_.pop_back();
      // Every option back to its default; the live connection and TLS session stay.
      curl_easy_reset(static_cast<CURL*>(handle.get()));
      return handle;
    }
  }
  return Handle(curl_easy_init());
}

void RelayClient::keep_idle(Handle handle) const {
  const std::lock_guard lock(idle_lock_);
  // With four handles already idle, this one is destroyed on return and its connection closes with
  // it.
  if (idle_.size() < max_idle_handles) idle_.push_back(std::move(handle));
}

std::expected<RelayResponse, std::string> RelayClient::request(const RelayRequest& call, const RelayBase& base) const {
  // 1-3: admission, credential and size, before anything touches the network.
  if (auto admitted = validate_relay_path(call.method, call.path); !admitted) return std::unexpected(admitted.error());
  // A token of base64url characters also means no line break can enter the Authorization header
  // built below.
  if (!is_token(call.token)) return fail(msg::bad_token);
  std::optional<std::string> body;
  if (call.body) {
    // Invalid UTF-8 in the body is replaced instead of throwing, and the limit applies to the
    // serialised text, escapes included.
    body = call.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (body->size() > max_relay_request_bytes) return fail(msg::body_too_large);
  }
  // 4. A client set up for this one call.
  Handle owner = take_handle();
  CURL* const handle = static_cast<CURL*>(owner.get());
  if (!handle) return fail(msg::no_client);
  // 5. The admitted methods are the only ones spoken.
  if (call.method != "GET" && call.method != "POST" && call.method != "DELETE") return fail(msg::bad_method);
  // 6-7. Where the call goes.
  auto origin = base();
  if (!origin) return std::unexpected(origin.error());
  // An admitted path begins with "/v1/", so resolving it replaces the path of the base and keeps
  // its host and port.
  const auto target = parse_url(call.path, &*origin);
  if (!target) return fail(msg::bad_target);

  // 8. The credential and, with a body, its type; no header libcurl would add on its own
  // (Accept, Expect, a form content type) and no user agent.
  curl_slist* raw_headers = nullptr;
  const auto add = [&raw_headers](const std::string& header) {
    // A failed append returns null and leaves the old list intact, so raw_headers still points at
    // what has to be freed.
    curl_slist* grown = curl_slist_append(raw_headers, header.c_str());
    if (grown) raw_headers = grown;
    return grown != nullptr;
  };
  bool headers_built = add("Authorization: Bearer " + call.token) && add("Accept:") && add("Expect:") &&
                       add(body ? "Content-Type: application/json" : "Content-Type:");
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);
  if (!headers_built) return fail(msg::no_client);

  Transfer transfer;
  transfer.handle = handle;
  const std::string href = target->href();
  if (!set_up(handle, href, call.method, body ? &*body : nullptr, headers.get(), transfer)) {
    return fail(msg::no_client);
  }

  // 9-11. Send, wait for the answer and read it whole, all within the time limit.
  const CURLcode sent = curl_easy_perform(handle);
  // Has to come first: a body over the cap also makes libcurl report a write error, which would
  // otherwise be returned as an interrupted transfer.
  if (transfer.over_cap) return fail(msg::answer_too_large);
  if (sent != CURLE_OK) return fail(transfer.headers_complete ? msg::interrupted : msg::no_answer);
  long status = 0;
  // Read before the handle goes back to the idle list, since another thread may take and reset it
  // from then on. An HTTP error status is not a failure here: a 404 with a JSON body is returned
  // like any other answer.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a handle whose exchange ended cleanly is kept; a failed one goes with its connection.
  keep_idle(std::move(owner));

  // 12-13. Checked as JSON, kept as text.
  const std::string_view text(reinterpret_cast<const char*>(transfer.body.data()), transfer.body.size());
  if (!check_json(text)) return fail(msg::invalid_answer);
  // The erase shifts the bytes that text views, so text must not be read after this line.
  if (text.starts_with(byte_order_mark)) transfer.body.erase(transfer.body.begin(), transfer.body.begin() + 3);
  return RelayResponse{status, std::move(transfer.body)};
}

}  // namespace morvane::connection
