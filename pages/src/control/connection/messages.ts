// The connection flow's own texts; the panel shows them through the page catalog.
export const RELAY_REQUEST_FAILED = "连接请求失败，请重试。";
export const OFFER_EXPIRED = "连接请求已过期，请从网站重新发起。";
export const OFFER_FETCHED = "请确认发起连接的网站。";
export const RELAY_RESTORED = "网站连接已恢复，等待下一次应用。";
export const CONFIRMING = "正在验证并连接…";
export const PAIRING_MISMATCH = "网站配对信息不一致。";
/** The host's own words for an answer that is no answer to the call (shown for a 2xx that is not one). */
export const RELAY_INVALID_ANSWER = "连接服务返回了无效内容。";
export const PAIRED = "已连接。回到网站即可一键应用。";
export const OFFER_DECLINED = "已取消连接。";
export const DISCONNECTED = "已断开网站，桌面继续显示上次日程。";
export const NOT_THIS_CONNECTION = "传输不属于当前网站连接。";
export const APPLYING = "正在应用网站日程…";
export const TRANSACTION_MISMATCH = "传输事务与加密内容不一致。";
export const ALREADY_HANDLED = "这次应用已处理或中断，请从网站重新发起。";
export const OLDER_THAN_ACCEPTED = "这份内容早于客户端已接收的版本，请重新保存后应用。";
export const NO_DISPLAY_SELECTED = "没有启用的显示器，请先选择屏幕。";
export const TOO_FREQUENT = "应用过于频繁，请稍后重试。";

// Outcome texts of a delivery, also written into its receipt.
export const WAITING_FOR_RENDER = "等待本次渲染";
export const NO_SCREENS_IN_CLIENT = "没有启用的显示器，请在客户端选择屏幕。";
export const DESKTOP_PAUSED = "桌面已暂停，请恢复后重试。";
export const RENDER_INCOMPLETE = "屏幕未能完整渲染，已恢复上次配置。";

export function appliedMessage(ready: number): string {
  return `已应用到 ${ready} 块屏幕。`;
}

export function partialMessage(ready: number, total: number): string {
  return `已应用到 ${ready} / ${total} 块屏幕，请在客户端检查失败屏幕。`;
}
