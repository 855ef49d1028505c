#pragma once
// One delivery from the web editor, as a transaction on the saved state: begun by the
// snapshot commit that carries its descriptor, then finished with a receipt that matches
// what the displays show, or aborted back to the state before it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "storage/saved_state.hpp"

namespace morvane::transaction {

// A delivery open this long is given up, by the mutation guard and by the window pass.
inline constexpr std::chrono::seconds stale_after{60};
// How often an ordinary change looks again whether the open delivery has ended.
inline constexpr std::chrono::milliseconds guard_poll_interval{25};
// A delivery must expire within the next 10.5 minutes of the host's clock.
inline constexpr std::uint64_t max_expiry_ahead_ms = 630'000;
// At most this many unexpired deliveries are remembered before a new one begins.
inline constexpr std::size_t max_processed_before_begin = 511;
inline constexpr std::size_t max_receipt_bytes = 32'768;

inline constexpr std::string_view delivery_open_message = "已有原生应用正在进行。";
inline constexpr std::string_view missing_id_message = "缺少应用 ID。";
inline constexpr std::string_view missing_digest_message = "缺少应用摘要。";
inline constexpr std::string_view missing_expiry_message = "缺少应用截止时间。";
inline constexpr std::string_view inconsistent_delivery_message = "应用事务与当前连接不一致或已经过期。";
inline constexpr std::string_view already_processed_message = "这次应用已处理，请重新发起。";
inline constexpr std::string_view too_frequent_message = "应用过于频繁，请稍后重试。";
inline constexpr std::string_view interrupted_message = "应用事务已中断。";
inline constexpr std::string_view receipt_mismatch_message = "回执与本次原生应用不一致。";
inline constexpr std::string_view missing_receipt_message = "缺少应用回执。";
inline constexpr std::string_view receipt_form_message = "应用回执格式不正确。";
inline constexpr std::string_view receipt_encoding_message = "应用回执编码无效。";
inline constexpr std::string_view receipt_content_message = "应用回执内容无效。";
inline constexpr std::string_view receipt_values_message = "回执与原生应用内容不一致。";
inline constexpr std::string_view missing_displays_message = "缺少原生屏幕状态。";
inline constexpr std::string_view missing_selection_message = "缺少原生屏幕选择。";
inline constexpr std::string_view unconfirmed_message = "屏幕尚未确认本次海报，请重新应用。";
inline constexpr std::string_view other_delivery_message = "不能恢复其他应用事务。";
inline constexpr std::string_view save_blocked_message = "请先导入备份恢复客户端保存文件。";

// The one delivery in progress; memory only.
struct ActiveDelivery {
  std::string id;
  std::string digest;
  std::uint64_t generation = 0;  // the generation its commit produced
  storage::SavedState previous;  // the whole saved state before it
  Clock::Instant started{};      // monotonic

  bool stale(Clock::Instant now) const { return now - started >= stale_after; }
};

struct BegunDelivery {
  std::string id;
  std::string digest;
};

// The delivery branch of a snapshot commit, before anything is written: checks the
// descriptor against the stored `record`, the new `snapshot` and the clock, then records
// the delivery in `record` (history pruned and extended, last delivery, receipt emptied).
// On failure `record` is unchanged.
std::expected<BegunDelivery, std::string> begin_record(nlohmann::json& record, const nlohmann::json& descriptor,
                                                       const nlohmann::json& snapshot, std::uint64_t now_ms);

struct FinishRequest {
  std::string_view id;
  std::uint64_t generation;  // the generation the page saw drawn
  const nlohmann::json& record;  // the page's updated connection record
};

struct FinishContext {
  const ActiveDelivery& active;
  std::uint64_t current_generation;
  const storage::SavedState& saved;
  const nlohmann::json& status;  // the desktop status read for this finish
};

// Everything a finish must prove: the delivery, the page's record, its signed receipt,
// and an outcome that matches what the displays show.
std::expected<void, std::string> check_finish(const FinishRequest& request, const FinishContext& context);

// Unpadded base64url in its one canonical spelling; nothing for anything else.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace morvane::transaction
