import type { PhrasePair } from "./i18n/phrase-pair";

// The development relay's own failure texts. The desktop shows a relay's `error` text as it
// came, so each has its English text in the page catalog.
export const RELAY_UNKNOWN_REQUEST = "未知的连接服务请求。";
export const RELAY_METHOD_NOT_ALLOWED = "连接服务不支持这个请求方法。";
export const RELAY_BAD_CREDENTIAL = "连接凭据无效或已失效。";
export const RELAY_ORIGIN_REFUSED = "不允许的网站来源。";
export const RELAY_BODY_TOO_LARGE = "请求内容超过连接服务的上限。";
export const RELAY_BAD_BODY = "请求内容格式不正确。";
export const RELAY_NOT_JSON = "请求内容必须是 JSON。";
export const RELAY_BAD_KEY = "连接密钥无效。";
export const RELAY_OFFER_UNKNOWN = "连接请求不存在，请从网站重新发起。";
/** The same words the desktop uses for an offer it found expired itself. */
export const RELAY_OFFER_EXPIRED = "连接请求已过期，请从网站重新发起。";
export const RELAY_OFFER_USED = "连接请求已使用，请从网站重新发起。";
export const RELAY_OFFER_NOT_CLAIMED = "连接请求尚未登记桌面，请重试。";
export const RELAY_DEVICE_CONFLICT = "这台电脑的连接身份不一致，请从网站重新连接。";
export const RELAY_PROOF_INVALID = "配对证明无效，请从网站重新发起。";
export const RELAY_DEVICE_UNKNOWN = "网站连接已断开，请从网站重新连接。";
export const RELAY_CONNECTION_UNKNOWN = "网站连接不存在或已断开。";
export const RELAY_TRANSACTION_UNKNOWN = "这次应用不存在或已过期，请从网站重新发起。";
export const RELAY_TRANSACTION_EXPIRED = "这次应用已过期，请从网站重新发起。";
export const RELAY_TRANSACTION_ANSWERED = "这次应用已有回执。";
export const RELAY_TRANSACTION_ID_USED = "这次应用的 ID 已被使用。";
/** Also a host text; a receipt the relay cannot verify is refused with it. */
export const RELAY_RECEIPT_INVALID = "应用回执内容无效。";
export const RELAY_APPLY_MALFORMED = "应用内容格式不正确。";
export const RELAY_BUSY = "连接服务繁忙，请稍后再试。";
export const RELAY_STORAGE_FULL = "连接服务存储已满，请稍后再试。";
export const RELAY_INTERNAL = "连接服务内部错误。";
export const RELAY_UNAVAILABLE = "连接服务暂时不可用，请稍后再试。";
export const RELAY_RATE_LIMITED = "请求过于频繁，请稍后再试。";
export const RELAY_HEADERS_TOO_LARGE = "请求头超过连接服务的上限。";
export const RELAY_MALFORMED_REQUEST = "连接服务无法读取这个请求。";

export const relayPhrases: readonly PhrasePair[] = [
  [RELAY_UNKNOWN_REQUEST, "Unknown connection service request."],
  [RELAY_METHOD_NOT_ALLOWED, "The connection service does not support this request method."],
  [RELAY_BAD_CREDENTIAL, "The connection credential is invalid or no longer valid."],
  [RELAY_ORIGIN_REFUSED, "This website origin is not allowed."],
  [RELAY_BODY_TOO_LARGE, "The request exceeds the connection service's limit."],
  [RELAY_BAD_BODY, "The request content is malformed."],
  [RELAY_NOT_JSON, "The request content must be JSON."],
  [RELAY_BAD_KEY, "Invalid connection key."],
  [RELAY_OFFER_UNKNOWN, "Connection request not found. Start again on the website."],
  [RELAY_OFFER_USED, "This connection request was already used. Start again on the website."],
  [RELAY_OFFER_NOT_CLAIMED, "No desktop is registered for this connection request yet. Try again."],
  [RELAY_DEVICE_CONFLICT, "This computer's connection identity does not match. Reconnect from the website."],
  [RELAY_PROOF_INVALID, "The pairing proof is invalid. Start again on the website."],
  [RELAY_DEVICE_UNKNOWN, "The website connection has ended. Reconnect from the website."],
  [RELAY_CONNECTION_UNKNOWN, "The website connection does not exist or has ended."],
  [RELAY_TRANSACTION_UNKNOWN, "This update does not exist or has expired. Start again on the website."],
  [RELAY_TRANSACTION_EXPIRED, "This update has expired. Start again on the website."],
  [RELAY_TRANSACTION_ANSWERED, "This update already has a receipt."],
  [RELAY_TRANSACTION_ID_USED, "This update's ID is already in use."],
  [RELAY_APPLY_MALFORMED, "The update content is malformed."],
  [RELAY_BUSY, "The connection service is busy. Try again later."],
  [RELAY_STORAGE_FULL, "The connection service's storage is full. Try again later."],
  [RELAY_INTERNAL, "Internal connection service error."],
  [RELAY_UNAVAILABLE, "The connection service is temporarily unavailable. Try again later."],
  [RELAY_RATE_LIMITED, "Too many requests. Try again later."],
  [RELAY_HEADERS_TOO_LARGE, "The request headers exceed the connection service's limit."],
  [RELAY_MALFORMED_REQUEST, "The connection service could not read this request."],
];
