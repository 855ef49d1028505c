#pragma once
// Connection links: "morvane-desktop://connect/{pairingId}?v=1&claim={claimToken}" offers a
// pairing, "morvane-desktop://wake/{anyId}?v=1" brings the program forward ("brastel-desktop"
// works the same). The website opens them in the browser, which starts the program with one.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "connection/pending_pairing.hpp"
#include "platform/core/shell.hpp"

namespace morvane::connection {

inline constexpr std::size_t max_link_bytes = 256;

struct WakeLink {
  bool operator==(const WakeLink&) const = default;
};
using Link = std::variant<WakeLink, PendingPairing>;

namespace link_messages {
inline constexpr std::string_view too_long = "连接链接过长。";
inline constexpr std::string_view invalid = "连接链接不正确。";
inline constexpr std::string_view missing_id = "缺少连接 ID。";
inline constexpr std::string_view unsupported = "不支持的连接链接。";
inline constexpr std::string_view update_program = "请更新 Morvane 客户端。";
inline constexpr std::string_view missing_claim = "缺少连接凭据。";
inline constexpr std::string_view bad_claim = "连接凭据不正确。";
inline constexpr std::string_view unsupported_action = "不支持的连接操作。";
}  // namespace link_messages

std::expected<Link, std::string> parse_link(std::string_view text);

// A link from the launch or from a later start (main thread). A connect link's offer goes
// into the pending slot; connect and wake links bring the control window forward. A link
// that does not parse is dropped without a trace.
void receive_link(Shell& shell, PendingSlot& pending, std::string_view text);

// 43 characters of the base64url alphabet: claim tokens and device tokens alike.
bool is_token(std::string_view text);

}  // namespace morvane::connection
