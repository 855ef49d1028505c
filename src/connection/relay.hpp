#pragma once
// The relay service of the web schedule editor: which calls the control page may have the
// host make (`validate_relay_path`), where the relay lives (`relay_url`), and the forwarding
// of one call (`RelayClient::request`). The page cannot reach the network itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/url.hpp"

namespace morvane::connection {

inline constexpr std::size_t max_relay_path_bytes = 256;
inline constexpr std::size_t max_relay_request_bytes = 65'536;
// 24 MiB for the largest delivery the page accepts, plus room for the answer around it.
inline constexpr std::size_t max_relay_answer_bytes = 25'169'920;
// From connecting until the answer's body has been read.
inline constexpr std::chrono::seconds relay_time_limit{15};

namespace relay_messages {
inline constexpr std::string_view path_refused = "不允许的连接请求。";
inline constexpr std::string_view bad_token = "连接身份无效。";
inline constexpr std::string_view body_too_large = "客户端请求内容过大。";
inline constexpr std::string_view no_client = "无法初始化连接。";
inline constexpr std::string_view bad_method = "不支持的请求。";
inline constexpr std::string_view bad_base = "连接服务地址无效。";
inline constexpr std::string_view base_not_allowed = "发行客户端需要固定 HTTPS 连接服务。";
inline constexpr std::string_view bad_target = "连接入口无效。";
inline constexpr std::string_view no_answer = "无法连接网站服务。桌面仍使用已保存的日程。";
inline constexpr std::string_view answer_too_large = "连接响应超过上限。";
inline constexpr std::string_view interrupted = "连接传输中断，请重试。";
inline constexpr std::string_view invalid_answer = "连接服务返回了无效内容。";
}  // namespace relay_messages

// Only the seven relay calls of the connection flow pass, compared byte for byte.
std::expected<void, std::string> validate_relay_path(std::string_view method, std::string_view path);

// A relay base is usable when it is a bare origin with the path "/": https anywhere, plain
// http only on this machine's port 3001 (the development relay).
std::expected<Url, std::string> check_relay_base(std::string_view text);

// The relay base fixed when the program was built, checked afresh on every call.
std::expected<Url, std::string> relay_url();

struct RelayRequest {
  std::string method;
  std::string path;
  std::string token;
  std::optional<nlohmann::json> body;  // absent: the request has no body
};

struct RelayResponse {
  long status = 0;
  // The answer's body as it came, checked to be one JSON value (a leading byte order mark
  // taken off). It is handed on as this text: a 24 MiB answer is neither built into a value
  // nor written out again on its way to the page.
  std::vector<std::uint8_t> body;

  // The body as a value, for a caller that reads it.
  nlohmann::json data() const;
  // {"data", "status"}, with the body as its text.
  nlohmann::json to_json() &&;
};

using RelayBase = std::function<std::expected<Url, std::string>()>;

// Forwards relay calls over HTTP(S) with libcurl, several calls at once on different threads.
// Every call sets its transfer up afresh (no cookies, no cache, no redirects), but a call that
// ended cleanly leaves its handle idle with its live connection, so the desktop's poll every
// 2 s reuses one connection and TLS session instead of a new handshake each time. The object
// keeps libcurl's process-wide set-up alive, so it must outlive every call.
class RelayClient {
 public:
  // Idle handles kept: more than the calls the control page makes at once.
  static constexpr std::size_t max_idle_handles = 4;

  RelayClient();
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // `base` is where the call goes; the program always uses `relay_url`.
  std::expected<RelayResponse, std::string> request(const RelayRequest& call, const RelayBase& base = relay_url) const;

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;

  Handle take_handle() const;
  void keep_idle(Handle handle) const;

  mutable std::mutex idle_lock_;
  mutable std::vector<Handle> idle_;
};

}  // namespace morvane::connection
