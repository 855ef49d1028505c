// The schedule editor: the poster's texts, its items, background and display options on
// the left, the live poster and the desktop connection on the right. Every Chinese text
// is shown through the page translation.

import {
  ArrowDown,
  ArrowUp,
  Check,
  CircleAlert,
  ClipboardPaste,
  Copy,
  Download,
  Eraser,
  Eye,
  Link2,
  Link2Off,
  MonitorUp,
  Plus,
  Redo2,
  Trash2,
  Undo2,
  Upload,
  X,
} from "lucide-react";
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { useLocale, LanguageSelector } from "../shared/i18n/language-components";
import type { LanguageController } from "../shared/i18n/language-controller";
import type { Locale } from "../shared/i18n/locale-store";
import { translate } from "../shared/i18n/translate";
import { snapshotLoader } from "../shared/snapshot/loader";
import { ICON_NAMES, MAX_ITEMS } from "../shared/snapshot/schema";
import type { Appearance, BackgroundSettings, DisplayOptions, ScheduleItem, Snapshot } from "../shared/snapshot/types";
import { minutesToTimeText } from "../shared/schedule/timeText";
import { ScheduleIcon } from "../wallpaper/ScheduleIcon";
import { backgroundAssetFromBytes, browserImageTools, withBackgroundImage, withGradient } from "./backgroundImage";
import { downloadText, exportBackup, importBackup, openPlan, readPlans, withPlan, type SavedPlan } from "./backup";
import { asNextEdit, DRAFT_PUT_ASIDE, DraftSaver, loadDraft, timeBoxKey, type Draft, type SaveState } from "./draft";
import { memoryStore, RECORD_KEYS, type RecordStore } from "./editorStorage";
import { displaySizes, FitCheck, type FitReason, type FitResult } from "./fitCheck";
import { canRedo, canUndo, record, redo, startHistory, undo, type History } from "./history";
import { parseScheduleLines } from "./lineImport";
import { PosterPreview } from "./PosterPreview";
import type { RelayClient } from "./relayClient";
import {
  addItem,
  clearItems,
  codePointLength,
  duplicateItem,
  ITEM_TITLE_LIMIT,
  joinTitle,
  moveItem,
  parseTimeEntry,
  removeItem,
  replaceItems,
  scheduleProblems,
  sortItems,
  splitTitle,
  touched,
  updateItem,
  INVALID_TIME,
  type ScheduleProblems,
} from "./scheduleEdit";
import { DesktopCodeCheck } from "./DesktopCodeCheck";
import { useDesktopLink, type DesktopLinkApi } from "./useDesktopLink";

const NEW_ITEM_TITLE = "新日程";
/** How long the desktop program has to answer the connect link before the page says so. */
export const DESKTOP_ANSWER_MS = 8_000;
/** The widest screen laid out for phones (the style sheet's breakpoint). */
const PHONE_WIDTH = 720;

type T = (chinese: string) => string;

function Panel(props: { title: string; aside?: ReactNode; children: ReactNode; className?: string; id?: string }) {
  const headingId = props.id ? `${props.id}-heading` : undefined;
  return (
    <section className={`editor-panel ${props.className ?? ""}`} aria-labelledby={headingId}>
      <header className="panel-header">
        <h2 id={headingId}>{props.title}</h2>
        {props.aside}
      </header>
      {props.children}
    </section>
  );
}

/** A labelled text field with its counter and the problems of its member under it. */
function TextField(props: {
  id: string;
  label: string;
  value: string;
  limit: number;
  problems: readonly string[] | undefined;
  multiline?: boolean;
  onChange(value: string): void;
  t: T;
}) {
  const { id, t } = props;
  const length = codePointLength(props.value);
  const invalid = (props.problems?.length ?? 0) > 0;
  const common = {
    id,
    value: props.value,
    "aria-invalid": invalid || undefined,
    "aria-describedby": `${id}-count${invalid ? ` ${id}-problem` : ""}`,
    className: invalid ? "is-invalid" : undefined,
  };
  return (
    <div className="field">
      <span className="field-label">
        <label htmlFor={id}>{props.label}</label>
        <span id={`${id}-count`} className={length > props.limit ? "field-hint is-over" : "field-hint"}>{`${length}/${props.limit}`}</span>
      </span>
      {props.multiline ? (
        <textarea rows={2} {...common} onChange={(event) => props.onChange(event.target.value)} />
      ) : (
        <input {...common} onChange={(event) => props.onChange(event.target.value)} />
      )}
      {invalid && (
        <p id={`${id}-problem`} className="field-problem" role="alert">
          {props.problems!.map(t).join(" ")}
        </p>
      )}
    </div>
  );
}

/** Names of an item's fields and buttons, in the page's language, saying which item they belong to. */
export function itemLabel(position: number, part: "start" | "end" | "title" | "note" | "icon" | "copy" | "earlier" | "later" | "delete", locale: Locale): string {
  const chinese: Record<typeof part, string> = {
    start: `第 ${position} 项开始`,
    end: `第 ${position} 项结束`,
    title: `第 ${position} 项任务`,
    note: `第 ${position} 项备注`,
    icon: `第 ${position} 项图标`,
    copy: `复制第 ${position} 项`,
    earlier: `上移第 ${position} 项`,
    later: `下移第 ${position} 项`,
    delete: `删除第 ${position} 项`,
  };
  return translate(chinese[part], locale);
}

/**
 * A time box. What is typed stays in the draft until it reads as a time (on leaving the
 * box or Enter); text that is not a time stays too, with a message under the box.
 */
function TimeBox(props: {
  id: string;
  role: "start" | "end";
  minutes: number;
  text: string | undefined;
  label: string;
  focused: boolean;
  problem: boolean;
  onText(text: string): void;
  onCommit(): void;
  onFocus(focused: boolean): void;
}) {
  const shown = props.text ?? minutesToTimeText(props.minutes);
  const unreadable = props.text !== undefined && !props.focused && parseTimeEntry(props.text, props.role) === null;
  const invalid = unreadable || props.problem;
  return (
    <input
      id={props.id}
      data-focus={props.id}
      className={invalid ? "time-input is-invalid" : "time-input"}
      aria-label={props.label}
      aria-invalid={invalid || undefined}
      aria-describedby={invalid ? `${props.id.replace(/-(start|end)$/, "")}-problem` : undefined}
      inputMode="text"
      autoComplete="off"
      value={shown}
      onChange={(event) => props.onText(event.target.value)}
      onFocus={() => props.onFocus(true)}
      onBlur={() => {
        props.onFocus(false);
        props.onCommit();
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter") props.onCommit();
      }}
    />
  );
}

const ICON_LABELS: Record<string, string> = {
  video: "视频",
  globe: "沟通",
  laptop: "电脑",
  meal: "用餐",
  book: "阅读",
  activity: "运动",
  notebook: "笔记",
  dot: "圆点",
};

function ItemRow(props: {
  item: ScheduleItem;
  position: number;
  count: number;
  problems: readonly string[];
  problemFields: ReadonlySet<string>;
  timeTexts: Readonly<Record<string, string>>;
  timeMessage: string | null;
  focusedBox: string | null;
  onFocusBox(key: string | null): void;
  onTimeText(role: "start" | "end", text: string): void;
  onTimeCommit(role: "start" | "end"): void;
  onChange(change: Partial<ScheduleItem>, group: string): void;
  onDuplicate(): void;
  onMove(direction: -1 | 1): void;
  onRemove(): void;
  canDuplicate: boolean;
  locale: Locale;
  t: T;
}) {
  const { item, position, t, locale } = props;
  const { title, note } = splitTitle(item.title);
  const base = `item-${item.id}`;
  const messages = [...(props.timeMessage ? [props.timeMessage] : []), ...props.problems];
  const timeBox = (role: "start" | "end") => {
    const key = timeBoxKey(item.id, role);
    return (
      <TimeBox
        id={`${base}-${role}`}
        role={role}
        minutes={role === "start" ? item.startMinute : item.endMinute}
        text={props.timeTexts[key]}
        label={itemLabel(position, role, locale)}
        focused={props.focusedBox === key}
        problem={props.problemFields.has(role === "start" ? "startMinute" : "endMinute")}
        onText={(text) => props.onTimeText(role, text)}
        onCommit={() => props.onTimeCommit(role)}
        onFocus={(focused) => props.onFocusBox(focused ? key : null)}
      />
    );
  };
  const titleInvalid = props.problemFields.has("title");
  return (
    <li className={messages.length ? "item-row has-problem" : "item-row"} data-item-id={item.id}>
      <span className="item-number" aria-hidden="true">
        {String(position).padStart(2, "0")}
      </span>
      <div className="item-times">
        {timeBox("start")}
        <span className="item-dash" aria-hidden="true">
          –
        </span>
        {timeBox("end")}
      </div>
      <div className="item-icon">
        <ScheduleIcon name={item.icon} className="item-icon-drawing" />
        <select aria-label={itemLabel(position, "icon", locale)} value={item.icon} onChange={(event) => props.onChange({ icon: event.target.value as ScheduleItem["icon"] }, `${item.id}:icon`)}>
          {ICON_NAMES.map((name) => (
            <option key={name} value={name}>
              {t(ICON_LABELS[name]!)}
            </option>
          ))}
        </select>
      </div>
      <div className="item-texts">
        <input
          className={titleInvalid ? "item-title is-invalid" : "item-title"}
          data-focus={`${base}-title`}
          aria-label={itemLabel(position, "title", locale)}
          aria-invalid={titleInvalid || undefined}
          aria-describedby={`${base}-count${messages.length ? ` ${base}-problem` : ""}`}
          value={title}
          placeholder={t("标题")}
          onChange={(event) => props.onChange({ title: joinTitle(event.target.value, note) }, `${item.id}:title`)}
        />
        <input
          className="item-note"
          aria-label={itemLabel(position, "note", locale)}
          aria-describedby={`${base}-count`}
          value={note}
          placeholder={t("备注（可选）")}
          onChange={(event) => props.onChange({ title: joinTitle(title, event.target.value) }, `${item.id}:note`)}
        />
      </div>
      <span id={`${base}-count`} className={codePointLength(item.title) > ITEM_TITLE_LIMIT ? "counter is-over" : "counter"} title={t("标题和备注共用 40 个字符")}>
        {`${codePointLength(item.title)}/${ITEM_TITLE_LIMIT}`}
        <span className="visually-hidden">{t("标题和备注共用 40 个字符")}</span>
      </span>
      <div className="item-actions">
        <button type="button" className="icon-button" data-focus={`${base}-earlier`} aria-label={itemLabel(position, "earlier", locale)} disabled={position === 1} onClick={() => props.onMove(-1)}>
          <ArrowUp size={15} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" data-focus={`${base}-later`} aria-label={itemLabel(position, "later", locale)} disabled={position === props.count} onClick={() => props.onMove(1)}>
          <ArrowDown size={15} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" aria-label={itemLabel(position, "copy", locale)} disabled={!props.canDuplicate} onClick={props.onDuplicate}>
          <Copy size={15} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" data-focus={`${base}-delete`} aria-label={itemLabel(position, "delete", locale)} onClick={props.onRemove}>
          <Trash2 size={15} aria-hidden="true" />
        </button>
      </div>
      {messages.length > 0 && (
        <p id={`${base}-problem`} className="item-problem" role="alert">
          {messages.map(t).join(" ")}
        </p>
      )}
    </li>
  );
}

function Slider(props: { label: string; value: number; min: number; max: number; step: number; format?: (value: number) => string; onChange(value: number): void }) {
  return (
    <label className="slider">
      <span className="field-label">
        {props.label}
        <span className="slider-value">{props.format ? props.format(props.value) : props.value}</span>
      </span>
      <input type="range" min={props.min} max={props.max} step={props.step} value={props.value} onChange={(event) => props.onChange(Number(event.target.value))} />
    </label>
  );
}

/** A radio group: one Tab stop, the arrow keys move the choice, as a radio group does. */
function Segmented<V extends string>(props: { label: string; value: V; options: readonly [V, string][]; onChange(value: V): void }) {
  const group = useRef<HTMLDivElement>(null);
  const selected = props.options.findIndex(([value]) => value === props.value);
  const onKeyDown = (event: ReactKeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    const jump = event.key === "Home" ? 0 : event.key === "End" ? props.options.length - 1 : undefined;
    if (step === undefined && jump === undefined) return;
    event.preventDefault();
    const count = props.options.length;
    const next = jump ?? (Math.max(selected, 0) + step! + count) % count;
    props.onChange(props.options[next]![0]);
    group.current?.querySelectorAll<HTMLButtonElement>("[role=radio]")[next]?.focus();
  };
  const labelId = useId();
  return (
    <div className="segmented">
      <span className="field-label" id={labelId}>
        {props.label}
      </span>
      <div className="segmented-options" role="radiogroup" aria-labelledby={labelId} ref={group} onKeyDown={onKeyDown}>
        {props.options.map(([value, text], index) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={props.value === value}
            tabIndex={index === (selected < 0 ? 0 : selected) ? 0 : -1}
            className={props.value === value ? "is-selected" : ""}
            onClick={() => props.onChange(value)}
          >
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

const BUSY_TEXT: Record<string, string> = {
  pairing: "正在等待桌面确认连接…",
  checking: "正在检查日程…",
  sending: "正在加密并发送…",
  queued: "已发送，等待桌面接收…",
  received: "桌面已接收，正在应用…",
  disconnecting: "正在断开…",
};

const STATUS_TEXT = { applied: "已应用到桌面", partial: "部分屏幕未完成", failed: "应用失败" } as const;

function DesktopPanel({ desktop, onApply, canApply, t }: { desktop: DesktopLinkApi; onApply(): void; canApply: boolean; t: T }) {
  const { view, busy, outcome, error, code } = desktop;
  const connected = view.kind === "connected";
  return (
    <Panel
      title={t("桌面")}
      className="desktop-panel"
      aside={
        <span className={connected ? "link-state is-connected" : "link-state"}>
          {connected ? <Link2 size={14} aria-hidden="true" /> : <Link2Off size={14} aria-hidden="true" />}
          {t(connected ? "已连接" : view.kind === "pairing" ? "等待确认" : "未连接")}
        </span>
      }
    >
      {view.kind === "unpaired" && <p className="panel-text">{t("首次应用时会打开 Morvane Desktop。请核对两边的连接码一致后，在桌面的控制窗口中允许连接。")}</p>}
      {view.kind === "pairing" && (
        <div className="pairing">
          <p className="panel-text">{t(view.claimed ? "桌面已收到连接请求，请在控制窗口中核对连接码并允许。" : "请在 Morvane Desktop 的控制窗口中核对连接码：")}</p>
          <p className="pairing-code" aria-label={t("连接码")}>
            {code}
          </p>
          <div className="button-row">
            <button type="button" className="secondary-button" onClick={desktop.openDesktop}>
              {t("再次打开桌面程序")}
            </button>
            <button type="button" className="secondary-button" onClick={desktop.cancelPairing}>
              <X size={15} aria-hidden="true" />
              {t("取消")}
            </button>
          </div>
        </div>
      )}
      {connected && (
        <>
          <p className="panel-text">{t("日程将加密发送到这台桌面，只有它能打开。")}</p>
          <p className="panel-text muted">{`${t("连接码")}  ${code ?? ""}`}</p>
          <DesktopCodeCheck desktop={desktop} t={t} />
        </>
      )}
      <div className="apply-row">
        <button type="button" className="primary-button" disabled={busy !== null || view.kind === "loading" || view.kind === "pairing" || (connected && !view.link.desktopConfirmed) || !canApply} onClick={onApply}>
          <MonitorUp size={17} aria-hidden="true" />
          {t("应用到桌面")}
        </button>
        {connected && (
          <button type="button" className="secondary-button" disabled={busy !== null} onClick={desktop.forget}>
            {t("断开")}
          </button>
        )}
      </div>
      {busy !== null && busy !== "pairing" && (
        <div className="busy-row">
          <p className="busy-line" role="status">
            <span className="spinner" aria-hidden="true" />
            {t(BUSY_TEXT[busy]!)}
          </p>
          {(busy === "queued" || busy === "received") && (
            <button type="button" className="link-button" onClick={desktop.stopWaiting}>
              {t("停止等待")}
            </button>
          )}
        </div>
      )}
      {error && (
        <p className="error-line" role="alert">
          <CircleAlert size={15} aria-hidden="true" />
          {t(error)}
        </p>
      )}
      {outcome && (
        <div className={`outcome outcome-${outcome.status}`} role="status">
          <p className="outcome-status">
            {outcome.status === "applied" ? <Check size={16} aria-hidden="true" /> : <CircleAlert size={16} aria-hidden="true" />}
            {t(STATUS_TEXT[outcome.status])}
          </p>
          {outcome.message && <p className="outcome-message">{t(outcome.message)}</p>}
          {outcome.screens.length > 0 && (
            <ul className="screens">
              {outcome.screens.map((screen, index) => (
                <li key={index} className={screen.ready && screen.error === null ? "screen is-ready" : "screen is-error"}>
                  <span className="screen-name">{screen.name}</span>
                  <span className="screen-state">{screen.error !== null ? t(screen.error) : t(screen.ready ? "已显示" : "未完成")}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </Panel>
  );
}

/** What the user is told about the path to the desktop, beside the connection panel. */
function DesktopPathNotes({ desktop, t }: { desktop: DesktopLinkApi; t: T }) {
  const { view } = desktop;
  const waitingForAnswer = view.kind === "pairing" && !view.claimed;
  const [silent, setSilent] = useState(false);
  const pairingId = view.kind === "pairing" ? view.pairing.id : null;
  const [opened, setOpened] = useState(0);
  useEffect(() => {
    setSilent(false);
    if (!waitingForAnswer) return;
    const timer = setTimeout(() => setSilent(true), DESKTOP_ANSWER_MS);
    return () => clearTimeout(timer);
  }, [waitingForAnswer, pairingId, opened]);
  if (view.kind === "unpaired") {
    return <p className="panel-text path-note">{t("点击「应用到桌面」后，浏览器会询问是否打开 Morvane Desktop：请选择「打开」。")}</p>;
  }
  if (!waitingForAnswer) return null;
  return (
    <div className="path-notes">
      <p className="panel-text path-note">{t("浏览器询问是否打开 Morvane Desktop 时，请选择「打开」。")}</p>
      {silent && (
        <div className="no-answer" role="alert">
          <p className="no-answer-title">
            <CircleAlert size={15} aria-hidden="true" />
            {t("Morvane Desktop 没有回应。")}
          </p>
          <p className="panel-text">{t("如果这台电脑还没有安装 Morvane Desktop，请先安装（Debian 或 Ubuntu：sudo apt install ./morvane-desktop_*.deb），启动它，再点「再次打开桌面程序」。")}</p>
          <button
            type="button"
            className="secondary-button"
            onClick={() => {
              desktop.openDesktop();
              setOpened((count) => count + 1);
            }}
          >
            {t("再次打开桌面程序")}
          </button>
        </div>
      )}
    </div>
  );
}

function sizeText(result: FitResult): string {
  return `${result.size.name ? `${result.size.name} ` : ""}${result.size.width} × ${result.size.height}`;
}

function reasonText(reason: FitReason, locale: Locale, t: T): string {
  switch (reason.kind) {
    case "narrow":
      return t("屏幕小于 1280 × 720，海报无法完整显示");
    case "title":
      return t("标题或副标题太长");
    case "quote":
      return t("引语太长");
    case "item":
      return translate(`第 ${reason.position} 项的文字太长`, locale);
    case "status":
      return t("当前日程的标题太长");
    default:
      return t("内容放不下");
  }
}

/** The fit check's answer, said before applying. */
function FitSummary({ results, locale, t }: { results: FitResult[] | null; locale: Locale; t: T }) {
  if (!results) return <p className="fit-summary muted">{t("正在检查海报是否放得下…")}</p>;
  const failing = results.filter((result) => !result.fits);
  if (failing.length === 0) {
    return (
      <p className="fit-summary fit-ok">
        <Check size={14} aria-hidden="true" />
        {`${t("这些屏幕尺寸都能完整显示：")}${results.map(sizeText).join(locale === "en" ? ", " : "、")}`}
      </p>
    );
  }
  return (
    <div className="fit-summary fit-warning" role="status">
      <p className="fit-title">
        <CircleAlert size={15} aria-hidden="true" />
        {t("有的屏幕放不下这张海报，桌面会不显示它：")}
      </p>
      <ul>
        {failing.map((result) => (
          <li key={sizeText(result)}>
            <strong>{sizeText(result)}</strong>
            {`：${result.reasons.map((reason) => reasonText(reason, locale, t)).join(locale === "en" ? "; " : "；")}`}
            {result.largeType && !result.reasons.some((reason) => reason.kind === "narrow") && <span>{` ${t("（大字号：改用标准字号可以腾出空间）")}`}</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

function SaveIndicator({ state, lasting, t }: { state: SaveState; lasting: boolean; t: T }) {
  const text = state === "saving" ? "正在保存…" : state === "failed" ? "草稿未能保存" : lasting ? "已保存在这个浏览器" : "草稿只保留到关闭页面";
  return (
    <span className={state === "failed" ? "save-state is-failed" : "save-state"} data-state={state}>
      {state === "saved" && <Check size={13} aria-hidden="true" />}
      {t(text)}
    </span>
  );
}

/** A day pasted from notes: read, then confirmed, then it replaces the items (undo brings them back). */
function LineImport({ onImport, onClose, t }: { onImport(items: Omit<ScheduleItem, "id">[]): void; onClose(): void; t: T }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [parsed, setParsed] = useState<Omit<ScheduleItem, "id">[] | null>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  // The question takes the focus from the button that asked it, which is gone.
  useEffect(() => {
    if (parsed) confirmButton.current?.focus();
  }, [parsed]);
  return (
    <div className="line-import" role="group" aria-labelledby="line-import-label">
      <label id="line-import-label" htmlFor="line-import-text" className="field-label">
        {t("从文字导入：每行一项，例如 09:00-10:30 深度工作")}
      </label>
      <textarea
        id="line-import-text"
        data-own-undo
        rows={5}
        value={text}
        aria-describedby={error ? "line-import-error" : undefined}
        aria-invalid={error ? true : undefined}
        onChange={(event) => {
          setText(event.target.value);
          setParsed(null);
          setError(null);
        }}
      />
      {error && (
        <p id="line-import-error" className="error-line" role="alert">
          <CircleAlert size={15} aria-hidden="true" />
          {t(error)}
        </p>
      )}
      {parsed ? (
        <div className="button-row" role="alert">
          <span className="confirm-text">{t(`将当前全部日程替换为解析出的 ${parsed.length} 项，是否继续？`)}</span>
          <button type="button" className="primary-button" ref={confirmButton} onClick={() => onImport(parsed)}>
            {t("替换")}
          </button>
          <button type="button" className="secondary-button" onClick={() => setParsed(null)}>
            {t("取消")}
          </button>
        </div>
      ) : (
        <div className="button-row">
          <button
            type="button"
            className="secondary-button"
            onClick={() => {
              const result = parseScheduleLines(text);
              if (result.ok) setParsed(result.items);
              else setError(result.message);
            }}
          >
            {t("读取")}
          </button>
          <button type="button" className="link-button" onClick={onClose}>
            {t("关闭")}
          </button>
        </div>
      )}
    </div>
  );
}

export interface EditorPageProps {
  language: LanguageController;
  store: RecordStore;
  relay: RelayClient;
}

type FocusTarget = string | null;

export function EditorPage({ language, store, relay }: EditorPageProps) {
  const locale = useLocale(language.store);
  const t: T = (chinese) => translate(chinese, locale);
  const [history, setHistory] = useState<History<Draft> | null>(null);
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [editError, setEditError] = useState<string | null>(null);
  const [imageError, setImageError] = useState<string | null>(null);
  const [backupMessage, setBackupMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [imageBusy, setImageBusy] = useState(false);
  const [focusedBox, setFocusedBox] = useState<string | null>(null);
  const [lineImportOpen, setLineImportOpen] = useState(false);
  const [fit, setFit] = useState<FitResult[] | null>(null);
  const [plans, setPlans] = useState<SavedPlan[]>([]);
  const [planName, setPlanName] = useState("");
  const [phonePreview, setPhonePreview] = useState(false);
  const desktop = useDesktopLink(store, relay);
  const fileInput = useRef<HTMLInputElement>(null);
  const backupInput = useRef<HTMLInputElement>(null);
  const focusNext = useRef<FocusTarget>(null);
  const latest = useRef<History<Draft> | null>(null);
  latest.current = history;
  const saver = useMemo(() => new DraftSaver(store, (state, error) => {
    setSaveState(state);
    if (error !== undefined) setEditError(String(error));
  }), [store]);

  useEffect(() => {
    let live = true;
    void (async () => {
      const loaded = await loadDraft(store, language.store.get()).catch((error: unknown) => {
        // The store cannot be read: the page still edits, and its message says why.
        setEditError(String(error));
        return null;
      });
      if (!live) return;
      if (!loaded) {
        setSaveState("failed");
        setHistory(startHistory((await loadDraft(memoryStore(), language.store.get())).draft));
        return;
      }
      setHistory(startHistory(loaded.draft));
      if (loaded.putAside) setEditError(DRAFT_PUT_ASIDE);
      if (loaded.origin !== "kept") void saver.save(loaded.draft);
      setPlans(await readPlans(store).catch(() => []));
    })();
    return () => {
      live = false;
    };
  }, [store, language, saver]);

  // Saved on every change; and once more as the page goes, in case a write was refused.
  useEffect(() => {
    const keep = () => {
      const current = latest.current;
      if (current) void saver.save(current.present);
    };
    const onHidden = () => document.visibilityState === "hidden" && keep();
    window.addEventListener("pagehide", keep);
    window.addEventListener("beforeunload", keep);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("pagehide", keep);
      window.removeEventListener("beforeunload", keep);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [saver]);

  /** Every change goes through here: one undo step (typing in one field joins), saved at once. */
  const commit = useCallback(
    (change: (draft: Draft) => Draft | null, group?: string, focus?: FocusTarget) => {
      const current = latest.current;
      if (!current) return;
      const next = change(current.present);
      if (!next || next === current.present) return;
      const updated = record(current, next, group);
      latest.current = updated;
      setHistory(updated);
      setImageError(null);
      void saver.save(next);
      if (focus !== undefined) focusNext.current = focus;
    },
    [saver],
  );

  const step = useCallback(
    (direction: "undo" | "redo") => {
      const current = latest.current;
      if (!current) return;
      const moved = direction === "undo" ? undo(current) : redo(current);
      if (moved === current) return;
      const updated = { ...moved, present: asNextEdit(moved.present, current.present) };
      latest.current = updated;
      setHistory(updated);
      setEditError(null);
      void saver.save(updated.present);
    },
    [saver],
  );

  // Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y) are the editor's, in every field: the browser's own
  // text undo would change a field the user is not looking at.
  useEffect(() => {
    // Boxes that are not part of the plan (the pasted text, a plan's name) keep the browser's own undo.
    const ownUndo = (target: EventTarget | null) => target instanceof Element && target.closest("[data-own-undo]") !== null;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.isComposing || ownUndo(event.target)) return;
      const key = event.key.toLowerCase();
      if (key !== "z" && key !== "y") return;
      event.preventDefault();
      step(key === "y" || event.shiftKey ? "redo" : "undo");
    };
    const onBeforeInput = (event: InputEvent) => {
      if ((event.inputType !== "historyUndo" && event.inputType !== "historyRedo") || ownUndo(event.target)) return;
      event.preventDefault();
      step(event.inputType === "historyUndo" ? "undo" : "redo");
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("beforeinput", onBeforeInput, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("beforeinput", onBeforeInput, true);
    };
  }, [step]);

  // Right after the change is drawn, before anything else can move the focus.
  useLayoutEffect(() => {
    const target = focusNext.current;
    if (target === null) return;
    focusNext.current = null;
    const element = document.querySelector<HTMLElement>(`[data-focus="${CSS.escape(target)}"]`);
    if (element && !(element as HTMLButtonElement).disabled) {
      element.focus();
      // A new item's title is there to be typed over.
      if (element instanceof HTMLInputElement) element.select();
    }
    else document.querySelector<HTMLElement>(".add-button")?.focus();
  });

  // The pairing code in the tab's title too, where it stays visible when a window covers the page.
  const pairingCode = desktop.view.kind === "pairing" ? desktop.code : null;
  useEffect(() => {
    if (!pairingCode) return;
    const before = document.title;
    document.title = `${pairingCode} · ${t("连接码")}`;
    return () => {
      document.title = before;
    };
  }, [pairingCode, locale]);

  // On a narrow screen the connection panel sits below the forms: what it has to say (the
  // code to compare, an answer, a failure) is brought into view when it comes.
  const linkNews =
    desktop.view.kind === "pairing" ? `pairing:${desktop.view.pairing.id}` : desktop.error ? `error:${desktop.error}` : desktop.outcome ? `outcome:${desktop.outcome.transactionId}` : null;
  useEffect(() => {
    if (linkNews === null || window.innerWidth > PHONE_WIDTH) return;
    document.querySelector(".desktop-panel")?.scrollIntoView({ block: "center", behavior: "smooth" });
  }, [linkNews]);

  const draft = history?.present ?? null;
  const snapshot = draft?.snapshot ?? null;
  const problems = useMemo<ScheduleProblems | null>(() => (snapshot ? scheduleProblems(snapshot) : null), [snapshot]);
  const receiptScreens = desktop.outcome?.screens;
  const sizes = useMemo(() => displaySizes(receiptScreens), [receiptScreens]);

  if (!history || !draft || !snapshot || !problems) return <div className="editor-loading">{t("加载中")}</div>;

  const config = snapshot.config;
  const appearance = config.appearance;
  const background = appearance.background;
  const items = config.schedule.items;
  const change = (edit: (next: Snapshot) => void, group?: string) => commit((current) => ({ ...current, snapshot: touched(current.snapshot, edit) }), group);
  const withSnapshot = (next: Snapshot | ((current: Snapshot) => Snapshot), focus?: FocusTarget) =>
    commit((current) => ({ ...current, snapshot: typeof next === "function" ? next(current.snapshot) : next }), undefined, focus);
  const setAppearance = <K extends keyof Appearance>(key: K, value: Appearance[K], group?: string) => change((next) => void (next.config.appearance[key] = value), group);
  const setBackground = <K extends keyof BackgroundSettings>(key: K, value: BackgroundSettings[K]) =>
    change((next) => void (next.config.appearance.background[key] = value), `background:${key}`);
  const setDisplay = (key: keyof DisplayOptions, value: boolean) => change((next) => void (next.config.display[key] = value));

  // Text left in the boxes of items that are gone (cleared, replaced, undone) counts for nothing.
  const itemIds = new Set(items.map((item) => item.id));
  const unreadableTimes = Object.entries(draft.timeTexts).filter(
    ([key, text]) => itemIds.has(key.slice(0, key.lastIndexOf(":"))) && parseTimeEntry(text, key.endsWith(":end") ? "end" : "start") === null,
  );
  const timeMessageFor = (id: string) =>
    unreadableTimes.some(([key]) => key.startsWith(`${id}:`) && key !== focusedBox) ? INVALID_TIME : null;

  const setTimeText = (id: string, role: "start" | "end", text: string) =>
    commit((current) => ({ ...current, timeTexts: { ...current.timeTexts, [timeBoxKey(id, role)]: text } }), `${id}:${role}`);

  const commitTime = (id: string, role: "start" | "end") =>
    commit((current) => {
      const key = timeBoxKey(id, role);
      const text = current.timeTexts[key];
      if (text === undefined) return null;
      const entry = parseTimeEntry(text, role);
      if (entry === null) return null; // stays as typed, marked
      const { [key]: _done, ...rest } = current.timeTexts;
      const item = current.snapshot.config.schedule.items.find((candidate) => candidate.id === id);
      if (!item) return { ...current, timeTexts: rest };
      const times =
        entry.kind === "range"
          ? { startMinute: entry.start, endMinute: entry.end }
          : role === "start"
            ? { startMinute: entry.minutes }
            : { endMinute: entry.minutes };
      const timeTexts = entry.kind === "range" ? Object.fromEntries(Object.entries(rest).filter(([other]) => !other.startsWith(`${id}:`))) : rest;
      const same = (times.startMinute ?? item.startMinute) === item.startMinute && (times.endMinute ?? item.endMinute) === item.endMinute;
      return { snapshot: same ? current.snapshot : sortItems(updateItem(current.snapshot, id, times)), timeTexts };
    }, `${id}:${role}`);

  // Edits start from the newest draft, not the one this drawing shows: a time box left by
  // this very click has just changed it.
  const current = () => latest.current!.present.snapshot;

  const onAdd = () => {
    const result = addItem(current(), t(NEW_ITEM_TITLE));
    if (result.ok) {
      const added = result.snapshot.config.schedule.items.at(-1)!;
      withSnapshot(sortItems(result.snapshot), `item-${added.id}-title`);
      setEditError(null);
    } else setEditError(result.message);
  };

  const onRemove = (id: string, index: number) => {
    const remaining = current().config.schedule.items.filter((item) => item.id !== id);
    const neighbour = remaining[Math.min(index, remaining.length - 1)];
    commit(
      (current) => ({
        snapshot: removeItem(current.snapshot, id),
        timeTexts: Object.fromEntries(Object.entries(current.timeTexts).filter(([key]) => !key.startsWith(`${id}:`))),
      }),
      undefined,
      neighbour ? `item-${neighbour.id}-delete` : "add-button",
    );
  };

  const onDuplicate = (id: string) => {
    const result = duplicateItem(current(), id);
    if (!result.ok) return setEditError(result.message);
    const known = new Set(current().config.schedule.items.map((item) => item.id));
    const copy = result.snapshot.config.schedule.items.find((item) => !known.has(item.id));
    withSnapshot(result.snapshot, copy ? `item-${copy.id}-title` : undefined);
  };

  const onPickImage = async (file: File | undefined) => {
    if (!file) return;
    setImageBusy(true);
    setImageError(null);
    try {
      const asset = await backgroundAssetFromBytes(new Uint8Array(await file.arrayBuffer()), browserImageTools);
      withSnapshot(await withBackgroundImage(current(), asset, snapshotLoader));
    } catch (error) {
      setImageError(error instanceof Error ? error.message : String(error));
    } finally {
      setImageBusy(false);
      if (fileInput.current) fileInput.current.value = "";
    }
  };

  const onExport = async () => {
    try {
      const backup = await exportBackup(current(), snapshotLoader);
      downloadText(backup.name, backup.text);
      setBackupMessage({ text: "备份已导出。", error: false });
    } catch (error) {
      setBackupMessage({ text: error instanceof Error ? error.message : String(error), error: true });
    }
  };

  const onImportBackup = async (file: File | undefined) => {
    if (!file) return;
    try {
      const imported = await importBackup(file, snapshotLoader, latest.current!.present.snapshot);
      commit(() => ({ snapshot: imported, timeTexts: {} }));
      setBackupMessage({ text: "备份已导入，可以撤销。", error: false });
    } catch (error) {
      setBackupMessage({ text: error instanceof Error ? error.message : String(error), error: true });
    } finally {
      if (backupInput.current) backupInput.current.value = "";
    }
  };

  const keepPlans = async (next: SavedPlan[]) => {
    setPlans(next);
    await store.put(RECORD_KEYS.plans, next).catch((error: unknown) => setBackupMessage({ text: String(error), error: true }));
  };

  const blocking = [...problems.general, ...[...problems.appearance.values()].flat(), ...[...problems.items.values()].flat()].length + unreadableTimes.length;
  const canApply = blocking === 0;
  const applyNow = () => {
    const current = latest.current?.present;
    if (current && canApply) desktop.apply(current.snapshot);
  };
  const percent = (value: number) => `${Math.round(value * 100)}%`;
  const blockedNote = unreadableTimes.length > 0 ? "有时间框里的内容不是时间，请改好后再应用到桌面。" : "请先修正标红的内容，再应用到桌面。";

  return (
    <div className={phonePreview ? "editor-shell phone-preview-open" : "editor-shell"}>
      <header className="editor-header">
        <div className="editor-brand">
          <span className="editor-brand-mark" aria-hidden="true">
            M<span className="editor-brand-dot">·</span>
          </span>
          <div>
            <p className="editor-brand-name">{t("墨岚时笺")}</p>
            <p className="editor-brand-line">{t("日程编辑器")}</p>
          </div>
        </div>
        <div className="editor-tools">
          <button type="button" className="icon-button" aria-label={t("撤销")} title={t("撤销（Ctrl+Z）")} aria-keyshortcuts="Control+Z" disabled={!canUndo(history)} onClick={() => step("undo")}>
            <Undo2 size={16} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-label={t("重做")} title={t("重做（Ctrl+Shift+Z）")} aria-keyshortcuts="Control+Shift+Z" disabled={!canRedo(history)} onClick={() => step("redo")}>
            <Redo2 size={16} aria-hidden="true" />
          </button>
          <SaveIndicator state={saveState} lasting={store.lasting} t={t} />
          <LanguageSelector controller={language} />
        </div>
      </header>

      <main className="editor-columns">
        <h1 className="visually-hidden">{t("日程编辑器")}</h1>
        <div className="editor-forms">
          <Panel title={t("海报文字")} id="poster-texts">
            <div className="field-grid">
              <TextField id="poster-title" label={t("标题")} value={appearance.title} limit={24} problems={problems.appearance.get("title")} t={t} onChange={(value) => setAppearance("title", value, "appearance:title")} />
              <TextField id="poster-subtitle" label={t("副标题")} value={appearance.subtitle} limit={40} problems={problems.appearance.get("subtitle")} t={t} onChange={(value) => setAppearance("subtitle", value, "appearance:subtitle")} />
            </div>
            <TextField id="poster-quote" label={t("引语")} value={appearance.sideQuote} limit={40} multiline problems={problems.appearance.get("sideQuote")} t={t} onChange={(value) => setAppearance("sideQuote", value, "appearance:sideQuote")} />
            {problems.general.length > 0 && (
              <p className="error-line" role="alert">
                <CircleAlert size={15} aria-hidden="true" />
                {problems.general.map(t).join(" ")}
              </p>
            )}
          </Panel>

          <Panel
            title={t("今日日程")}
            id="schedule"
            aside={
              <span className="counter">
                {items.length} / {MAX_ITEMS}
              </span>
            }
          >
            <div className="list-tools">
              <button type="button" className="secondary-button" aria-expanded={lineImportOpen} onClick={() => setLineImportOpen((open) => !open)}>
                <ClipboardPaste size={15} aria-hidden="true" />
                {t("从文字导入")}
              </button>
              <button type="button" className="secondary-button" disabled={items.length === 0} onClick={() => commit(() => ({ snapshot: clearItems(current()), timeTexts: {} }), undefined, "add-button")}>
                <Eraser size={15} aria-hidden="true" />
                {t("清空日程")}
              </button>
              <span className="muted list-hint">{t("每项的标题和备注共用 40 个字符。")}</span>
            </div>
            {lineImportOpen && (
              <LineImport
                t={t}
                onClose={() => setLineImportOpen(false)}
                onImport={(parsed) => {
                  commit((current) => ({ snapshot: replaceItems(current.snapshot, parsed), timeTexts: {} }), undefined, "add-button");
                  setLineImportOpen(false);
                }}
              />
            )}
            {items.length === 0 && <p className="panel-text muted">{t("还没有日程。添加一项开始安排今天。")}</p>}
            <ol className="item-list">
              {items.map((item, index) => (
                <ItemRow
                  key={item.id}
                  item={item}
                  position={index + 1}
                  count={items.length}
                  problems={problems.items.get(index) ?? []}
                  problemFields={problems.itemFields.get(index) ?? new Set()}
                  timeTexts={draft.timeTexts}
                  timeMessage={timeMessageFor(item.id)}
                  focusedBox={focusedBox}
                  onFocusBox={setFocusedBox}
                  onTimeText={(role, text) => setTimeText(item.id, role, text)}
                  onTimeCommit={(role) => commitTime(item.id, role)}
                  locale={locale}
                  t={t}
                  canDuplicate={items.length < MAX_ITEMS}
                  onChange={(itemChange, group) => commit((current) => ({ ...current, snapshot: updateItem(current.snapshot, item.id, itemChange) }), group)}
                  onDuplicate={() => onDuplicate(item.id)}
                  onMove={(direction) => withSnapshot(moveItem(current(), item.id, direction), `item-${item.id}-${direction < 0 ? "earlier" : "later"}`)}
                  onRemove={() => onRemove(item.id, index)}
                />
              ))}
            </ol>
            <button type="button" className="secondary-button add-button" data-focus="add-button" disabled={items.length >= MAX_ITEMS} onClick={onAdd}>
              <Plus size={16} aria-hidden="true" />
              {t("添加日程")}
            </button>
            {editError && (
              <p className="error-line" role="alert">
                <CircleAlert size={15} aria-hidden="true" />
                {t(editError)}
              </p>
            )}
          </Panel>

          <Panel title={t("背景")} id="background">
            <Segmented
              label={t("背景类型")}
              value={background.kind}
              options={[
                ["gradient", t("渐变")],
                ["image", t("图片")],
              ]}
              onChange={(kind) => {
                if (kind === "gradient") withSnapshot(withGradient(current()));
                else fileInput.current?.click();
              }}
            />
            <div className="file-row">
              <input ref={fileInput} type="file" accept="image/png,image/jpeg,image/webp" className="file-input" tabIndex={-1} aria-label={t("选择背景图片")} onChange={(event) => void onPickImage(event.target.files?.[0])} />
              <button type="button" className="secondary-button" disabled={imageBusy} onClick={() => fileInput.current?.click()}>
                {t(imageBusy ? "正在处理图片…" : "选择背景图片")}
              </button>
              {snapshot.assets[0] && (
                <span className="muted">{`${snapshot.assets[0].width} × ${snapshot.assets[0].height} · ${(snapshot.assets[0].byteLength / 1024 / 1024).toFixed(1)} MiB`}</span>
              )}
            </div>
            {imageError && (
              <p className="error-line image-error" role="alert">
                <CircleAlert size={15} aria-hidden="true" />
                {t(imageError)}
              </p>
            )}
            <div className="slider-grid">
              <Slider label={t("水平位置")} value={background.positionX} min={0} max={100} step={1} format={(v) => `${v}%`} onChange={(v) => setBackground("positionX", v)} />
              <Slider label={t("垂直位置")} value={background.positionY} min={0} max={100} step={1} format={(v) => `${v}%`} onChange={(v) => setBackground("positionY", v)} />
              <Slider label={t("缩放")} value={background.zoom} min={1} max={2} step={0.05} format={(v) => `${v.toFixed(2)}×`} onChange={(v) => setBackground("zoom", v)} />
              <Slider label={t("亮度")} value={background.brightness} min={0.6} max={1.2} step={0.05} format={percent} onChange={(v) => setBackground("brightness", v)} />
              <Slider label={t("模糊")} value={background.blurPx} min={0} max={12} step={1} format={(v) => `${v}px`} onChange={(v) => setBackground("blurPx", v)} />
              <Slider label={t("柔光遮罩")} value={background.overlayOpacity} min={0} max={0.5} step={0.01} format={percent} onChange={(v) => setBackground("overlayOpacity", v)} />
            </div>
          </Panel>

          <Panel title={t("显示")} id="display">
            <div className="field-grid">
              <Segmented
                label={t("内容位置")}
                value={appearance.anchor}
                options={[
                  ["left", t("靠左")],
                  ["center", t("居中")],
                  ["right", t("靠右")],
                ]}
                onChange={(value) => setAppearance("anchor", value)}
              />
              <Segmented
                label={t("字号")}
                value={appearance.fontScale}
                options={[
                  ["standard", t("标准")],
                  ["large", t("大")],
                ]}
                onChange={(value) => setAppearance("fontScale", value)}
              />
              <Segmented
                label={t("强调色")}
                value={appearance.accent}
                options={[
                  ["forest", t("森绿")],
                  ["blue", t("湖蓝")],
                  ["violet", t("暮紫")],
                  ["amber", t("琥珀")],
                ]}
                onChange={(value) => setAppearance("accent", value)}
              />
              <Slider label={t("卡片不透明度")} value={appearance.cardOpacity} min={0.78} max={0.98} step={0.01} format={percent} onChange={(v) => setAppearance("cardOpacity", v, "appearance:cardOpacity")} />
            </div>
            <div className="check-grid">
              {(
                [
                  ["showClock", "显示时钟"],
                  ["showCurrentTask", "显示当前日程"],
                  ["showRemaining", "显示剩余时间"],
                  ["showNextTask", "显示下一项"],
                  ["showProgress", "显示进度条"],
                ] as const
              ).map(([key, label]) => (
                <label key={key} className="check">
                  <input type="checkbox" checked={config.display[key]} onChange={(event) => setDisplay(key, event.target.checked)} />
                  {t(label)}
                </label>
              ))}
            </div>
          </Panel>

          <Panel title={t("备份与方案")} id="backups">
            <div className="button-row">
              <button type="button" className="secondary-button" onClick={() => void onExport()}>
                <Download size={15} aria-hidden="true" />
                {t("导出备份")}
              </button>
              <input ref={backupInput} type="file" accept=".json,application/json" className="file-input backup-input" tabIndex={-1} aria-label={t("导入备份")} onChange={(event) => void onImportBackup(event.target.files?.[0])} />
              <button type="button" className="secondary-button" onClick={() => backupInput.current?.click()}>
                <Upload size={15} aria-hidden="true" />
                {t("导入备份")}
              </button>
            </div>
            <p className="panel-text muted">{t("备份文件也可以在桌面控制窗口的「导入现有 JSON 备份」中使用。")}</p>
            {backupMessage && (
              <p className={backupMessage.error ? "error-line backup-message" : "panel-text backup-message"} role={backupMessage.error ? "alert" : "status"}>
                {t(backupMessage.text)}
              </p>
            )}
            <form
              className="plan-form"
              onSubmit={(event) => {
                event.preventDefault();
                try {
                  void keepPlans(withPlan(plans, planName, current()));
                  setPlanName("");
                  setBackupMessage(null);
                } catch (error) {
                  setBackupMessage({ text: error instanceof Error ? error.message : String(error), error: true });
                }
              }}
            >
              <label htmlFor="plan-name" className="field-label">
                {t("方案名称")}
              </label>
              <input id="plan-name" data-own-undo value={planName} placeholder={t("例如：工作日")} onChange={(event) => setPlanName(event.target.value)} />
              <button type="submit" className="secondary-button">
                {t("保存为方案")}
              </button>
            </form>
            {plans.length > 0 && (
              <ul className="plan-list">
                {plans.map((plan, index) => (
                  <li key={plan.name} className="plan" role="group" aria-labelledby={`plan-${index}-name`}>
                    <span className="plan-name" id={`plan-${index}-name`}>
                      {plan.name}
                    </span>
                    <button type="button" className="link-button" onClick={() => commit((current) => ({ snapshot: openPlan(plan, current.snapshot), timeTexts: {} }))}>
                      {t("打开")}
                    </button>
                    <button
                      type="button"
                      className="link-button"
                      disabled={desktop.busy !== null || desktop.view.kind === "loading" || desktop.view.kind === "pairing"}
                      onClick={() => {
                        const opened = openPlan(plan, latest.current!.present.snapshot);
                        commit(() => ({ snapshot: opened, timeTexts: {} }));
                        const found = scheduleProblems(opened);
                        if (found.items.size === 0 && found.appearance.size === 0 && found.general.length === 0) desktop.apply(opened);
                      }}
                    >
                      {t("打开并应用到桌面")}
                    </button>
                    <button type="button" className="link-button" onClick={() => void keepPlans(plans.filter((kept) => kept.name !== plan.name))}>
                      {t("删除")}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </Panel>
        </div>

        <aside className="editor-side" aria-label={t("预览与应用")}>
          <section className="preview-panel" aria-labelledby="preview-heading">
            <header className="panel-header">
              <h2 id="preview-heading">{t("预览")}</h2>
              <span className="muted">1920 × 1080</span>
            </header>
            <PosterPreview snapshot={snapshot} label={t("海报预览")} />
            <FitSummary results={fit} locale={locale} t={t} />
          </section>
          <DesktopPanel desktop={desktop} t={t} canApply={canApply} onApply={applyNow} />
          <DesktopPathNotes desktop={desktop} t={t} />
          {!canApply && <p className="panel-text muted side-note" role="status">{t(blockedNote)}</p>}
        </aside>
      </main>

      <div className="phone-bar">
        <button type="button" className="secondary-button" aria-expanded={phonePreview} onClick={() => setPhonePreview((open) => !open)}>
          <Eye size={15} aria-hidden="true" />
          {t(phonePreview ? "收起预览" : "预览")}
        </button>
        <button type="button" className="primary-button" disabled={!canApply || desktop.busy !== null || desktop.view.kind === "loading" || desktop.view.kind === "pairing"} onClick={applyNow}>
          <MonitorUp size={17} aria-hidden="true" />
          {t("应用到桌面")}
        </button>
      </div>
      {phonePreview && (
        <section className="phone-preview" aria-label={t("预览")}>
          <PosterPreview snapshot={snapshot} label={t("海报预览")} />
          <FitSummary results={fit} locale={locale} t={t} />
        </section>
      )}
      <FitCheck snapshot={snapshot} sizes={sizes} onResult={setFit} />
    </div>
  );
}
