import { CalendarClock, ChevronDown, CircleAlert, Monitor, Pause, Play, Power, SquarePen, TriangleAlert, Upload } from "lucide-react";
import { useEffect, useRef, useState, type ChangeEvent, type ReactNode } from "react";
import { errorText, invoke } from "../shared/bridge";
import { translate, type Locale } from "../shared/i18n";
import { LanguageErrorLine, LanguageGate, LanguageSelector, useLocale } from "../shared/i18n/language-components";
import type { LanguageController } from "../shared/i18n/language-controller";
import { snapshotLoader } from "../shared/snapshot";
import { ConnectionPanel } from "./connection";
import { PanelBoundary } from "./PanelBoundary";
import type { ActionExecutor, DesktopStatus, DisplayStatus } from "./desktopStatus";
import { useDesktopControl } from "./useDesktopControl";

const PRODUCT_NAME = "Morvane Desktop";

export const BROWSER_OPEN_ERROR_EVENT = "morvane:browser-open-error";
export const BROWSER_OPEN_REQUESTED = "已请求打开浏览器，请在网站修改后点击「更新桌面」。";
export const IMPORT_BYTE_LIMIT = 15 * 1024 * 1024;
export const IMPORT_TOO_LARGE = "配置文件不能超过 15 MiB。";

type Translate = (text: string) => string;

function Header(props: { language: LanguageController; t: Translate }) {
  return (
    <header className="control-header">
      <div className="control-brand">
        <span className="control-brand-mark" aria-hidden="true">
          {PRODUCT_NAME[0]}
          <span className="control-brand-dot">·</span>
        </span>
        <div>
          <h1>{props.t("墨岚时笺")}</h1>
          <p className="control-brand-line">MORVANE DESKTOP</p>
        </div>
      </div>
      <LanguageSelector controller={props.language} />
    </header>
  );
}

function Panel(props: { className: string; icon: ReactNode; title: string; meta?: ReactNode; children: ReactNode }) {
  return (
    <section className={`control-panel ${props.className}`}>
      <div className="control-panel-heading">
        <h2>
          {props.icon}
          {props.title}
        </h2>
        {props.meta}
      </div>
      {props.children}
    </section>
  );
}

function EditorPanel(props: { t: Translate; info: string; disabled: boolean; onOpen: () => void }) {
  const { t } = props;
  return (
    <Panel className="control-editor" icon={<CalendarClock aria-hidden="true" />} title={t("日程在浏览器里编辑")}>
      <p className="control-text">{t("请使用原来连接的浏览器，日程保存在该浏览器中。")}</p>
      <div className="control-actions">
        <button type="button" className="control-button primary" disabled={props.disabled} onClick={props.onOpen}>
          <SquarePen aria-hidden="true" />
          {t("修改日程")}
        </button>
      </div>
      {props.info ? (
        <p className="control-status-line" role="status">
          {t(props.info)}
        </p>
      ) : null}
    </Panel>
  );
}

function StartupPanel(props: { t: Translate; status: DesktopStatus | null; locked: boolean; runAction: ActionExecutor }) {
  const { t, status } = props;
  const startup = status?.startup ?? null;
  const enabled = startup?.enabled === true;
  return (
    <Panel
      className="control-startup"
      icon={<Power aria-hidden="true" />}
      title={t("启动与恢复")}
      meta={<span className={`control-panel-meta${enabled ? " on" : ""}`}>{t(enabled ? "已设置登录启动" : "未开启")}</span>}
    >
      <label className="control-check">
        <input
          type="checkbox"
          checked={enabled}
          disabled={!startup || props.locked}
          onChange={(event) => {
            const wanted = event.target.checked;
            void props.runAction(() => invoke<DesktopStatus>("set_launch_at_login", { enabled: wanted }));
          }}
        />
        <span>
          <span className="control-check-label">{t("登录后自动启动")}</span>
          <span className="control-hint">{t("在后台恢复已保存的日程、背景、样式和屏幕选择。")}</span>
        </span>
      </label>
      {startup?.error ? (
        <p className="control-alert" role="alert">
          {t(startup.error)}
        </p>
      ) : null}
    </Panel>
  );
}

function badgeFor(display: DisplayStatus, paused: boolean): string {
  if (paused) return "已暂停";
  if (display.error) return "未通过";
  if (display.ready) return "已渲染";
  if (display.label) return "加载中";
  return "未启用";
}

function badgeClass(display: DisplayStatus, paused: boolean): string {
  if (display.ready) return "control-badge ready";
  return !paused && display.error ? "control-badge attention" : "control-badge";
}

/** "{width} × {height}逻辑像素 ·{scale}×", with the unit in the page's language. */
function sizeLine(display: DisplayStatus, locale: Locale): string {
  const scale = `${display.scaleFactor.toFixed(1)}×`;
  const size = `${display.width} × ${display.height}`;
  return locale === "en" ? `${size} ${translate("逻辑像素", locale)} · ${scale}` : `${size}逻辑像素 ·${scale}`;
}

function DisplayRow(props: {
  t: Translate;
  locale: Locale;
  display: DisplayStatus;
  status: DesktopStatus;
  locked: boolean;
  onToggle: (display: DisplayStatus, enabled: boolean) => void;
}) {
  const { t, display, status } = props;
  const enabled = !status.disabled.includes(display.id);
  const name = display.primary ? `${display.name} · ${t("主屏")}` : display.name;
  return (
    <li className="control-display">
      <label className="control-display-choice">
        <input
          type="checkbox"
          checked={enabled}
          disabled={props.locked}
          onChange={(event) => props.onToggle(display, event.target.checked)}
        />
        <Monitor className="control-display-icon" aria-hidden="true" />
        <span className="control-display-text">
          <span className="control-display-name">{name}</span>
          <span className="control-display-size">{sizeLine(display, props.locale)}</span>
        </span>
      </label>
      <span className={badgeClass(display, status.paused)}>{t(badgeFor(display, status.paused))}</span>
    </li>
  );
}

function DisplaysPanel(props: {
  t: Translate;
  locale: Locale;
  native: boolean;
  status: DesktopStatus | null;
  locked: boolean;
  runAction: ActionExecutor;
  onImport: (file: File) => void;
}) {
  const { t, status, locked, runAction } = props;
  const chooser = useRef<HTMLInputElement>(null);
  const displays = status?.displays ?? [];
  const ready = displays.filter((display) => display.ready).length;
  const meta = status ? `${ready} / ${displays.length} 已渲染` : "等待客户端";

  const toggle = (display: DisplayStatus, enabled: boolean) => {
    if (!status) return;
    const disabled = enabled
      ? status.disabled.filter((id) => id !== display.id)
      : [...status.disabled.filter((id) => id !== display.id), display.id];
    void runAction(() => invoke<DesktopStatus>("set_disabled_displays", { disabled }));
  };

  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Reset at once, so that choosing the same file again is a change too.
    event.target.value = "";
    if (file) props.onImport(file);
  };

  return (
    <Panel
      className="control-displays"
      icon={<Monitor aria-hidden="true" />}
      title={t("连接的显示器")}
      meta={<span className="control-panel-meta">{t(meta)}</span>}
    >
      {displays.length > 0 && status ? (
        <ul className="control-display-list">
          {displays.map((display) => (
            <DisplayRow
              key={display.id}
              t={t}
              locale={props.locale}
              display={display}
              status={status}
              locked={locked}
              onToggle={toggle}
            />
          ))}
        </ul>
      ) : null}
      <div className="control-actions">
        <button
          type="button"
          className="control-button"
          disabled={!status || locked}
          onClick={() => {
            if (!status) return;
            const paused = !status.paused;
            void runAction(() => invoke<DesktopStatus>("set_paused", { paused }));
          }}
        >
          {status?.paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
          {t(status?.paused ? "恢复桌面显示" : "暂停桌面显示")}
        </button>
        <button
          type="button"
          className="control-button import"
          disabled={!props.native || locked}
          onClick={() => chooser.current?.click()}
        >
          <Upload aria-hidden="true" />
          {t("导入现有 JSON 备份")}
        </button>
        <input ref={chooser} type="file" accept=".json,application/json" hidden onChange={chosen} />
      </div>
    </Panel>
  );
}

function errorLine(actionError: string, pollError: string, status: DesktopStatus | null): string {
  if (actionError) return actionError;
  if (pollError) return pollError;
  return status?.errors?.length ? status.errors.join("；") : "";
}

export function ControlPage(props: { language: LanguageController }) {
  const locale = useLocale(props.language.store);
  const t: Translate = (text) => translate(text, locale);
  const { native, status, actionError, pollError, locked, runAction, setActionError } = useDesktopControl();
  const [info, setInfo] = useState("");

  useEffect(() => {
    const failed = (event: Event) => {
      setInfo("");
      setActionError(String((event as CustomEvent<unknown>).detail ?? ""));
    };
    window.addEventListener(BROWSER_OPEN_ERROR_EVENT, failed);
    return () => window.removeEventListener(BROWSER_OPEN_ERROR_EVENT, failed);
  }, [setActionError]);

  // Outside the action executor: opening the browser changes nothing on the desktop.
  const openEditor = async () => {
    setInfo("");
    setActionError("");
    try {
      await invoke("open_schedule_editor");
      setInfo(BROWSER_OPEN_REQUESTED);
    } catch (error) {
      setActionError(errorText(error));
    }
  };

  const importBackup = (file: File) => {
    void runAction(async () => {
      if (file.size > IMPORT_BYTE_LIMIT) throw new Error(IMPORT_TOO_LARGE);
      const snapshot = await snapshotLoader.checkText(await file.text());
      return invoke<DesktopStatus>("apply_snapshot", { json: JSON.stringify(snapshot) });
    });
  };

  const error = errorLine(actionError, pollError, status);

  return (
    <main className="control-shell">
      <Header language={props.language} t={t} />
      <LanguageErrorLine controller={props.language} />

      <section className="control-intro">
        <p className="control-eyebrow">YOUR DAY, EVERY SCREEN</p>
        <h2 className="control-headline">{t("让此刻，留在每一块屏幕。")}</h2>
        <p className="control-text">{t("在网站设置与预览，一键应用到选定屏幕。 日程随本地时间更新，配置会自动保存。")}</p>
      </section>

      {native ? null : (
        <p className="control-notice" role="note">
          <TriangleAlert aria-hidden="true" />
          <span>{t("此页面需要在 Morvane Desktop 中打开。浏览器只能查看界面，不能创建桌面窗口。")}</span>
        </p>
      )}

      {/* Each part fails on its own: what a relay or the host sends can break one, never the window. */}
      <PanelBoundary locale={locale}>
        <ConnectionPanel runAction={runAction} locked={locked} localeStore={props.language.store} />
      </PanelBoundary>

      <PanelBoundary locale={locale}>
        <EditorPanel t={t} info={info} disabled={!native || locked} onOpen={() => void openEditor()} />
      </PanelBoundary>
      <PanelBoundary locale={locale}>
        <StartupPanel t={t} status={status} locked={locked} runAction={runAction} />
      </PanelBoundary>
      <PanelBoundary locale={locale}>
        <DisplaysPanel
          t={t}
          locale={locale}
          native={native}
          status={status}
          locked={locked}
          runAction={runAction}
          onImport={importBackup}
        />
      </PanelBoundary>

      {error ? (
        <p className="control-error" role="alert">
          <CircleAlert aria-hidden="true" />
          <span>{t(error)}</span>
        </p>
      ) : null}

      <details className="control-diagnostics">
        <summary>
          <ChevronDown aria-hidden="true" />
          {t("本机诊断")}
        </summary>
        <pre>{status ? JSON.stringify(status, null, 2) : t("客户端尚未连接")}</pre>
      </details>

      <footer className="control-footer">{t("配置自动保存在本机。开启登录启动后，会在后台恢复；网页关闭或断网也可运行。")}</footer>
    </main>
  );
}

/** The page is created only once its language is known, so it never flashes in the wrong one. */
export function ControlRoot(props: { language: LanguageController }) {
  return (
    <LanguageGate controller={props.language} defer>
      <ControlPage language={props.language} />
    </LanguageGate>
  );
}
