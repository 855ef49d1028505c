import { Check, X } from "lucide-react";
import type { DesktopLinkApi } from "./useDesktopLink";

/**
 * The desktop's code of the keys the relay gave for the connection. The relay could have put
 * its own in their place, so nothing is sent until the user has seen the code match the one
 * the desktop's control window shows for itself.
 */
export function DesktopCodeCheck({ desktop, t }: { desktop: DesktopLinkApi; t: (chinese: string) => string }) {
  const { view, busy, desktopCode } = desktop;
  if (view.kind !== "connected") return null;
  if (view.link.desktopConfirmed) {
    return <p className="panel-text muted desktop-code-line">{`${t("桌面的连接码")}  ${desktopCode ?? ""}`}</p>;
  }
  return (
    <div className="pairing desktop-code-check">
      <p className="panel-text">{t("请核对这个连接码与 Morvane Desktop 控制窗口中「这台电脑的连接码」一致。一致后才会发送日程。")}</p>
      <p className="pairing-code desktop-code" aria-label={t("桌面的连接码")}>
        {desktopCode}
      </p>
      <div className="button-row">
        <button type="button" className="primary-button desktop-code-match" disabled={busy !== null || desktopCode === null} onClick={desktop.confirmDesktop}>
          <Check size={15} aria-hidden="true" />
          {t("两边一致")}
        </button>
        <button type="button" className="secondary-button desktop-code-differs" disabled={busy !== null} onClick={desktop.rejectDesktop}>
          <X size={15} aria-hidden="true" />
          {t("不一致，断开")}
        </button>
      </div>
    </div>
  );
}
