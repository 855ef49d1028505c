/*
 * Holds the fixed Chinese texts that the relay puts into its failures. Request handling throws
 * them together with an HTTP status, and the receipt check returns one of them as its verdict, so
 * that each refusal has a single wording.
 */
#pragma once
// The relay's own failure texts, exactly as the desktop and the pages know them (the desktop shows
// a relay's `error` text as it came; the page catalogs translate each).
namespace morvane::site::messages {

inline constexpr const char* unknown_request = "未知的连接服务请求。";
inline constexpr const char* method_not_allowed = "连接服务不支持这个请求方法。";
inline constexpr const char* bad_credential = "连接凭据无效或已失效。";
// Goes with status 403 when a pairing is started without an accepted origin.
inline constexpr const char* origin_refused = "不允许的网站来源。";
inline constexpr const char* body_too_large = "请求内容超过连接服务的上限。";
// For a body of the wrong shape; a well-shaped key that fails its deeper check gets bad_key
// instead.
inline constexpr const char* bad_body = "请求内容格式不正确。";
// Goes with 415 and concerns the content type, not the JSON grammar.
inline constexpr const char* not_json = "请求内容必须是 JSON。";
inline constexpr const char* bad_key = "连接密钥无效。";
inline constexpr const char* offer_unknown = "连接请求不存在，请从网站重新发起。";
inline constexpr const char* offer_expired = "连接请求已过期，请从网站重新发起。";
inline constexpr const char* offer_used = "连接请求已使用，请从网站重新发起。";
// Answers a confirm that comes before any claim.
inline constexpr const char* offer_not_claimed = "连接请求尚未登记桌面，请重试。";
inline constexpr const char* device_conflict = "这台电脑的连接身份不一致，请从网站重新连接。";
inline constexpr const char* proof_invalid = "配对证明无效，请从网站重新发起。";
inline constexpr const char* device_unknown = "网站连接已断开，请从网站重新连接。";
inline constexpr const char* connection_unknown = "网站连接不存在或已断开。";
inline constexpr const char* transaction_unknown = "这次应用不存在或已过期，请从网站重新发起。";
inline constexpr const char* transaction_expired = "这次应用已过期，请从网站重新发起。";
inline constexpr const char* transaction_answered = "这次应用已有回执。";
inline constexpr const char* transaction_id_used = "这次应用的 ID 已被使用。";
// Covers a bad signature as well as missing or ill-typed members.
inline constexpr const char* receipt_invalid = "应用回执内容无效。";
inline constexpr const char* apply_malformed = "应用内容格式不正确。";
inline constexpr const char* busy = "连接服务繁忙，请稍后再试。";
inline constexpr const char* storage_full = "连接服务存储已满，请稍后再试。";
inline constexpr const char* internal = "连接服务内部错误。";
inline constexpr const char* unavailable = "连接服务暂时不可用，请稍后再试。";
inline constexpr const char* rate_limited = "请求过于频繁，请稍后再试。";
inline constexpr const char* headers_too_large = "请求头超过连接服务的上限。";
inline constexpr const char* malformed_request = "连接服务无法读取这个请求。";

// The envelope layer's texts a receipt check may answer with.
inline constexpr const char* wrong_message_type = "不支持的连接消息类型。";
inline constexpr const char* receipt_too_large = "应用回执过大。";
// The receipt is well formed and signed, but an id, the revision or the digest differs.
inline constexpr const char* receipt_for_other_delivery = "应用回执与本次内容不一致。";
// For a receipt that says "applied" without each screen ready and free of errors.
inline constexpr const char* receipt_screens_unconfirmed = "回执未确认所有选定屏幕。";

}  // namespace morvane::site::messages
