// The envelope layer's own failure texts. Failures inside jose and zod keep those
// libraries' texts; the page translates all of them when it shows them.
export const WRONG_MESSAGE_TYPE = "不支持的连接消息类型。";
export const WRONG_CHALLENGE_TYPE = "配对挑战类型不正确。";
export const APPLY_TOO_LARGE = "连接内容过大。";
export const WRONG_APPLY_PROTOCOL = "不支持的连接协议。";
export const APPLY_FOR_OTHER_CONNECTION = "应用内容不属于当前连接。";
export const APPLY_EXPIRED = "应用链接已过期或电脑时间不正确。";
export const APPLY_DIGEST_MISMATCH = "应用内容摘要不一致。";
export const RECEIPT_TOO_LARGE = "应用回执过大。";
export const RECEIPT_FOR_OTHER_DELIVERY = "应用回执与本次内容不一致。";
export const RECEIPT_SCREENS_UNCONFIRMED = "回执未确认所有选定屏幕。";

export const ENVELOPE_MESSAGES: readonly string[] = [
  WRONG_MESSAGE_TYPE,
  WRONG_CHALLENGE_TYPE,
  APPLY_TOO_LARGE,
  WRONG_APPLY_PROTOCOL,
  APPLY_FOR_OTHER_CONNECTION,
  APPLY_EXPIRED,
  APPLY_DIGEST_MISMATCH,
  RECEIPT_TOO_LARGE,
  RECEIPT_FOR_OTHER_DELIVERY,
  RECEIPT_SCREENS_UNCONFIRMED,
];
