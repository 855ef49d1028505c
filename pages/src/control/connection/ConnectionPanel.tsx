import { CheckIcon, LinkIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { pairingCode } from "../../shared/envelope";
import { insideHost, invoke } from "../../shared/bridge";
import { translate } from "../../shared/i18n";
import { useLocale } from "../../shared/i18n/language-components";
import type { LocaleStore } from "../../shared/i18n/locale-store";
import type { ActionExecutor } from "../desktopStatus";
import { ConnectionController, POLL_PERIOD_MS, type ConnectionView } from "./ConnectionController";
import "./connection.css";

/** Held while a connection panel runs, so that two control pages never drive the relay at once. */
export const CONNECTION_LOCK_NAME = "brastel-desktop-connection";

export interface ConnectionPanelProps {
  /** The page's action executor; deliveries run through it. */
  runAction: ActionExecutor;
  /** The page is running another action. */
  locked: boolean;
  /** The page's locale; the shared page locale when not given. */
  localeStore?: LocaleStore;
}

const INITIAL_VIEW: ConnectionView = { origin: null, pending: null, message: "", busy: false };

/** Runs the connection controller while the panel is shown inside the desktop program. */
function useConnectionController(runAction: ActionExecutor) {
  const [view, setView] = useState<ConnectionView>(INITIAL_VIEW);
  const [controller, setController] = useState<ConnectionController | null>(null);
  const latestRunAction = useRef(runAction);
  latestRunAction.current = runAction;

  useEffect(() => {
    if (!insideHost()) return;
    const created = new ConnectionController(invoke, (action) => latestRunAction.current(action), setView);
    setController(created);

    let releaseLock = () => {};
    if (typeof navigator !== "undefined" && navigator.locks) {
      const held = new Promise<void>((resolve) => (releaseLock = resolve));
      // Held, never awaited: the controller runs whether or not the lock is granted.
      navigator.locks.request(CONNECTION_LOCK_NAME, { mode: "exclusive" }, () => held).catch(() => undefined);
    }

    let timer: ReturnType<typeof setInterval> | undefined;
    void (async () => {
      await created.init();
      if (created.isStopped) return;
      void created.tick();
      timer = setInterval(() => void created.tick(), POLL_PERIOD_MS);
    })();

    return () => {
      created.stop();
      if (timer !== undefined) clearInterval(timer);
      releaseLock();
    };
  }, []);

  return { view, controller };
}

/** The pairing code of the shown offer, once computed for that offer. */
function usePairingCode(pending: ConnectionView["pending"]): string | null {
  const [computed, setComputed] = useState<{ id: string; code: string } | null>(null);
  useEffect(() => {
    if (!pending) return;
    let current = true;
    pairingCode(pending.browserPublic).then(
      (code) => {
        if (current) setComputed({ id: pending.id, code });
      },
      // A key that gives no code simply shows none.
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [pending]);
  return pending && computed?.id === pending.id ? computed.code : null;
}

/**
 * This desktop's own code: the website shows the code of the keys it was given for this
 * desktop, and only matching codes show that the relay did not put its own keys in their place.
 */
function DeviceCode(props: { code: string | undefined; t: (text: string) => string }) {
  if (!props.code) return null;
  return (
    <div className="connection-device">
      <p className="connection-code-label">{props.t("这台电脑的连接码")}</p>
      <p className="connection-device-code">{props.code}</p>
      <p className="connection-hint">{props.t("网站也会显示这台电脑的连接码，请核对两边一致后再在网站应用日程。")}</p>
    </div>
  );
}

export function ConnectionPanel(props: ConnectionPanelProps) {
  const locale = useLocale(props.localeStore);
  const { view, controller } = useConnectionController(props.runAction);
  const code = usePairingCode(view.pending);
  const t = (text: string) => translate(text, locale);
  const disabled = view.busy || props.locked || controller === null;

  let body;
  if (view.pending) {
    body = (
      <div className="connection-consent">
        <p className="connection-consent-title">{t("允许这个网站应用到桌面？")}</p>
        <p className="connection-origin">{view.pending.origin}</p>
        {code ? (
          <>
            <p className="connection-code-label">{t("网站的连接码")}</p>
            <p className="connection-code">{code}</p>
          </>
        ) : null}
        <p className="connection-hint">{t("请先核对网站与这里的连接码一致，再确认连接。")}</p>
        <DeviceCode code={view.deviceCode} t={t} />
        <p className="connection-hint">
          {t("仅接收这个浏览器签名的日程、背景和样式。")}
          {/* English sentences need a space between them; Chinese ones do not. */}
          {locale === "en" ? " " : null}
          {t(view.origin ? "确认后将替换现有网站连接。" : "首次确认后，以后在网站点击应用即可更新。")}
        </p>
        <div className="connection-actions">
          {/* Allowing is possible only once the user can compare the code with the website's. */}
          <button
            type="button"
            className="connection-primary"
            disabled={disabled || code === null}
            onClick={() => void controller?.confirm()}
          >
            <CheckIcon aria-hidden="true" size={16} />
            {t("允许连接这个网站")}
          </button>
          <button type="button" className="connection-secondary" disabled={disabled} onClick={() => void controller?.cancel()}>
            {t("取消连接")}
          </button>
        </div>
      </div>
    );
  } else if (view.origin) {
    body = (
      <div className="connection-connected">
        <p className="connection-origin">{view.origin}</p>
        <p className="connection-hint">{t("在浏览器修改日程后点击「更新桌面」。关闭网页后，日程继续运行。")}</p>
        <DeviceCode code={view.deviceCode} t={t} />
        <div className="connection-actions">
          <button type="button" className="connection-secondary" disabled={disabled} onClick={() => void controller?.disconnect()}>
            {t("断开网站连接")}
          </button>
        </div>
      </div>
    );
  } else {
    body = <p className="connection-hint">{t("从网站点击「应用到桌面」，安装一次并确认连接。之后无需选择文件或保存位置。")}</p>;
  }

  return (
    <section className="connection-panel" aria-labelledby="connection-heading">
      <div className="connection-heading">
        <h2 id="connection-heading">
          <LinkIcon aria-hidden="true" size={18} />
          {t("网站连接")}
        </h2>
        <span className="connection-state">{t(view.origin ? "已连接" : "等待首次连接")}</span>
      </div>
      {body}
      {view.message ? (
        <p className="connection-message" role="status">
          {t(view.message)}
        </p>
      ) : null}
    </section>
  );
}
