// The schedule editor: the poster's texts, its items, background and display options on
// the left, the live poster and the desktop connection on the right. Every Chinese text
// is shown through the page translation.

import { Check, CircleAlert, Link2, Link2Off, MonitorUp, Plus, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocale, LanguageSelector } from "../shared/i18n/language-components";
import type { LanguageController } from "../shared/i18n/language-controller";
import { translate } from "../shared/i18n/translate";
import { defaultSnapshot } from "../shared/snapshot/defaults";
import { snapshotLoader } from "../shared/snapshot/loader";
import { ICON_NAMES, MAX_ITEMS } from "../shared/snapshot/schema";
import type { Appearance, BackgroundSettings, DisplayOptions, ScheduleItem, Snapshot } from "../shared/snapshot/types";
import { minutesToTimeText } from "../shared/schedule/timeText";
import { ScheduleIcon } from "../wallpaper/ScheduleIcon";
import { backgroundAssetFromBytes, browserImageTools, withBackgroundImage, withGradient } from "./backgroundImage";
import { RECORD_KEYS, type RecordStore } from "./editorStorage";
import { PosterPreview } from "./PosterPreview";
import type { RelayClient } from "./relayClient";
import {
  addItem,
  codePointLength,
  ITEM_TITLE_LIMIT,
  joinTitle,
  parseTimeText,
  removeItem,
  scheduleProblems,
  sortItems,
  splitTitle,
  touched,
  updateItem,
  INVALID_TIME,
} from "./scheduleEdit";
import { DesktopCodeCheck } from "./DesktopCodeCheck";
import { useDesktopLink, type DesktopLinkApi } from "./useDesktopLink";

const SAVE_DELAY_MS = 400;
const NEW_ITEM_TITLE = "新日程";

type T = (chinese: string) => string;

function Panel(props: { title: string; aside?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`editor-panel ${props.className ?? ""}`}>
      <header className="panel-header">
        <h2>{props.title}</h2>
        {props.aside}
      </header>
      {props.children}
    </section>
  );
}

function Field(props: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">
        {props.label}
        {props.hint && <span className="field-hint">{props.hint}</span>}
      </span>
      {props.children}
    </label>
  );
}

function Counter({ text, limit }: { text: string; limit: number }) {
  const length = codePointLength(text);
  return <span className={length > limit ? "counter is-over" : "counter"}>{`${length}/${limit}`}</span>;
}

/** A time box that keeps what is typed until it reads as a time. */
function TimeInput(props: { minutes: number; role: "start" | "end"; label: string; onCommit(minutes: number): void; t: T }) {
  const [text, setText] = useState(minutesToTimeText(props.minutes));
  const [invalid, setInvalid] = useState(false);
  useEffect(() => setText(minutesToTimeText(props.minutes)), [props.minutes]);
  const commit = () => {
    const minutes = parseTimeText(text, props.role);
    setInvalid(minutes === null);
    if (minutes !== null && minutes !== props.minutes) props.onCommit(minutes);
    if (minutes !== null) setText(minutesToTimeText(minutes));
  };
  return (
    <input
      className={invalid ? "time-input is-invalid" : "time-input"}
      aria-label={props.label}
      title={invalid ? props.t(INVALID_TIME) : undefined}
      inputMode="numeric"
      value={text}
      onChange={(event) => setText(event.target.value)}
      onBlur={commit}
      onKeyDown={(event) => event.key === "Enter" && commit()}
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
  problems: readonly string[];
  onChange(change: Partial<ScheduleItem>, settle?: boolean): void;
  onRemove(): void;
  t: T;
}) {
  const { item, position, t } = props;
  const { title, note } = splitTitle(item.title);
  return (
    <li className={props.problems.length ? "item-row has-problem" : "item-row"}>
      <span className="item-number">{String(position).padStart(2, "0")}</span>
      <div className="item-times">
        <TimeInput minutes={item.startMinute} role="start" label={t(`第 ${position} 项开始`)} t={t} onCommit={(startMinute) => props.onChange({ startMinute }, true)} />
        <span className="item-dash">–</span>
        <TimeInput minutes={item.endMinute} role="end" label={t(`第 ${position} 项结束`)} t={t} onCommit={(endMinute) => props.onChange({ endMinute }, true)} />
      </div>
      <div className="item-icon">
        <ScheduleIcon name={item.icon} className="item-icon-drawing" />
        <select aria-label={t(`第 ${position} 项图标`)} value={item.icon} onChange={(event) => props.onChange({ icon: event.target.value as ScheduleItem["icon"] })}>
          {ICON_NAMES.map((name) => (
            <option key={name} value={name}>
              {t(ICON_LABELS[name]!)}
            </option>
          ))}
        </select>
      </div>
      <div className="item-texts">
        <input
          className="item-title"
          aria-label={t(`第 ${position} 项任务`)}
          value={title}
          placeholder={t("标题")}
          onChange={(event) => props.onChange({ title: joinTitle(event.target.value, note) })}
        />
        <input
          className="item-note"
          aria-label={t("备注")}
          value={note}
          placeholder={t("备注（可选）")}
          onChange={(event) => props.onChange({ title: joinTitle(title, event.target.value) })}
        />
      </div>
      <Counter text={item.title} limit={ITEM_TITLE_LIMIT} />
      <button type="button" className="icon-button" aria-label={t(`删除第 ${position} 项`)} onClick={props.onRemove}>
        <Trash2 size={16} aria-hidden="true" />
      </button>
      {props.problems.length > 0 && (
        <p className="item-problem" role="alert">
          {props.problems.map(t).join(" ")}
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

function Segmented<V extends string>(props: { label: string; value: V; options: readonly [V, string][]; onChange(value: V): void }) {
  return (
    <div className="segmented" role="radiogroup" aria-label={props.label}>
      <span className="field-label">{props.label}</span>
      <div className="segmented-options">
        {props.options.map(([value, text]) => (
          <button key={value} type="button" role="radio" aria-checked={props.value === value} className={props.value === value ? "is-selected" : ""} onClick={() => props.onChange(value)}>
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

export interface EditorPageProps {
  language: LanguageController;
  store: RecordStore;
  relay: RelayClient;
}

export function EditorPage({ language, store, relay }: EditorPageProps) {
  const locale = useLocale(language.store);
  const t: T = (chinese) => translate(chinese, locale);
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [editError, setEditError] = useState<string | null>(null);
  const [imageBusy, setImageBusy] = useState(false);
  const desktop = useDesktopLink(store, relay);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    void (async () => {
      const stored = await store.get<unknown>(RECORD_KEYS.schedule).catch(() => undefined);
      // A kept schedule is used only if the desktop's loader still takes it.
      const checked = stored === undefined ? null : await snapshotLoader.checkObject(stored).catch(() => null);
      // A new schedule starts from the sample, its revision already on the clock.
      if (live) setSnapshot(checked ?? touched(defaultSnapshot(language.store.get()), () => undefined));
    })();
    return () => {
      live = false;
    };
  }, [store, language]);

  useEffect(() => {
    if (!snapshot) return;
    const timer = setTimeout(() => void store.put(RECORD_KEYS.schedule, snapshot).catch((error: unknown) => setEditError(String(error))), SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [snapshot, store]);

  const problems = useMemo(() => (snapshot ? scheduleProblems(snapshot) : null), [snapshot]);

  if (!snapshot || !problems) return <div className="editor-loading">{t("加载中")}</div>;

  const config = snapshot.config;
  const appearance = config.appearance;
  const background = appearance.background;
  const items = config.schedule.items;
  const change = (edit: (draft: Snapshot) => void) => setSnapshot((current) => (current ? touched(current, edit) : current));
  const setAppearance = <K extends keyof Appearance>(key: K, value: Appearance[K]) => change((draft) => void (draft.config.appearance[key] = value));
  const setBackground = <K extends keyof BackgroundSettings>(key: K, value: BackgroundSettings[K]) =>
    change((draft) => void (draft.config.appearance.background[key] = value));
  const setDisplay = (key: keyof DisplayOptions, value: boolean) => change((draft) => void (draft.config.display[key] = value));

  const onAdd = () => {
    const result = addItem(snapshot, t(NEW_ITEM_TITLE));
    if (result.ok) {
      setSnapshot(result.snapshot);
      setEditError(null);
    } else setEditError(result.message);
  };

  const onPickImage = async (file: File | undefined) => {
    if (!file) return;
    setImageBusy(true);
    setEditError(null);
    try {
      const asset = await backgroundAssetFromBytes(new Uint8Array(await file.arrayBuffer()), browserImageTools);
      setSnapshot(await withBackgroundImage(snapshot, asset, snapshotLoader));
    } catch (error) {
      setEditError(error instanceof Error ? error.message : String(error));
    } finally {
      setImageBusy(false);
      if (fileInput.current) fileInput.current.value = "";
    }
  };

  const allProblems = [...problems.general, ...[...problems.items.values()].flat()];
  const percent = (value: number) => `${Math.round(value * 100)}%`;

  return (
    <div className="editor-shell">
      <header className="editor-header">
        <div className="editor-brand">
          <span className="editor-brand-mark" aria-hidden="true">
            M<span className="editor-brand-dot">·</span>
          </span>
          <div>
            <h1>{t("墨岚时笺")}</h1>
            <p className="editor-brand-line">{t("日程编辑器")}</p>
          </div>
        </div>
        <LanguageSelector controller={language} />
      </header>

      <div className="editor-columns">
        <div className="editor-forms">
          <Panel title={t("海报文字")}>
            <div className="field-grid">
              <Field label={t("标题")} hint={`${codePointLength(appearance.title)}/24`}>
                <input value={appearance.title} onChange={(event) => setAppearance("title", event.target.value)} />
              </Field>
              <Field label={t("副标题")} hint={`${codePointLength(appearance.subtitle)}/40`}>
                <input value={appearance.subtitle} onChange={(event) => setAppearance("subtitle", event.target.value)} />
              </Field>
            </div>
            <Field label={t("引语")} hint={`${codePointLength(appearance.sideQuote)}/40`}>
              <textarea rows={2} value={appearance.sideQuote} onChange={(event) => setAppearance("sideQuote", event.target.value)} />
            </Field>
            {problems.general.length > 0 && (
              <p className="error-line" role="alert">
                <CircleAlert size={15} aria-hidden="true" />
                {problems.general.map(t).join(" ")}
              </p>
            )}
          </Panel>

          <Panel
            title={t("今日日程")}
            aside={
              <span className="counter">
                {items.length} / {MAX_ITEMS}
              </span>
            }
          >
            {items.length === 0 && <p className="panel-text muted">{t("还没有日程。添加一项开始安排今天。")}</p>}
            <ol className="item-list">
              {items.map((item, index) => (
                <ItemRow
                  key={item.id}
                  item={item}
                  position={index + 1}
                  problems={problems.items.get(index) ?? []}
                  t={t}
                  onChange={(itemChange, settle) =>
                    setSnapshot((current) => {
                      if (!current) return current;
                      const next = updateItem(current, item.id, itemChange);
                      return settle ? sortItems(next) : next;
                    })
                  }
                  onRemove={() => setSnapshot((current) => (current ? removeItem(current, item.id) : current))}
                />
              ))}
            </ol>
            <button type="button" className="secondary-button add-button" disabled={items.length >= MAX_ITEMS} onClick={onAdd}>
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

          <Panel title={t("背景")}>
            <Segmented
              label={t("背景类型")}
              value={background.kind}
              options={[
                ["gradient", t("渐变")],
                ["image", t("图片")],
              ]}
              onChange={(kind) => {
                if (kind === "gradient") setSnapshot(withGradient(snapshot));
                else fileInput.current?.click();
              }}
            />
            <div className="file-row">
              <input ref={fileInput} type="file" accept="image/png,image/jpeg,image/webp" className="file-input" aria-label={t("选择背景图片")} onChange={(event) => void onPickImage(event.target.files?.[0])} />
              <button type="button" className="secondary-button" disabled={imageBusy} onClick={() => fileInput.current?.click()}>
                {t(imageBusy ? "正在处理图片…" : "选择背景图片")}
              </button>
              {snapshot.assets[0] && (
                <span className="muted">{`${snapshot.assets[0].width} × ${snapshot.assets[0].height} · ${(snapshot.assets[0].byteLength / 1024 / 1024).toFixed(1)} MiB`}</span>
              )}
            </div>
            <div className="slider-grid">
              <Slider label={t("水平位置")} value={background.positionX} min={0} max={100} step={1} format={(v) => `${v}%`} onChange={(v) => setBackground("positionX", v)} />
              <Slider label={t("垂直位置")} value={background.positionY} min={0} max={100} step={1} format={(v) => `${v}%`} onChange={(v) => setBackground("positionY", v)} />
              <Slider label={t("缩放")} value={background.zoom} min={1} max={2} step={0.05} format={(v) => `${v.toFixed(2)}×`} onChange={(v) => setBackground("zoom", v)} />
              <Slider label={t("亮度")} value={background.brightness} min={0.6} max={1.2} step={0.05} format={percent} onChange={(v) => setBackground("brightness", v)} />
              <Slider label={t("模糊")} value={background.blurPx} min={0} max={12} step={1} format={(v) => `${v}px`} onChange={(v) => setBackground("blurPx", v)} />
              <Slider label={t("柔光遮罩")} value={background.overlayOpacity} min={0} max={0.5} step={0.01} format={percent} onChange={(v) => setBackground("overlayOpacity", v)} />
            </div>
          </Panel>

          <Panel title={t("显示")}>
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
              <Slider label={t("卡片不透明度")} value={appearance.cardOpacity} min={0.78} max={0.98} step={0.01} format={percent} onChange={(v) => setAppearance("cardOpacity", v)} />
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
        </div>

        <aside className="editor-side">
          <section className="preview-panel">
            <header className="panel-header">
              <h2>{t("预览")}</h2>
              <span className="muted">1920 × 1080</span>
            </header>
            <PosterPreview snapshot={snapshot} label={t("海报预览")} />
          </section>
          <DesktopPanel desktop={desktop} t={t} canApply={allProblems.length === 0} onApply={() => desktop.apply(snapshot)} />
          {allProblems.length > 0 && <p className="panel-text muted side-note">{t("请先修正标红的日程，再应用到桌面。")}</p>}
        </aside>
      </div>
    </div>
  );
}
