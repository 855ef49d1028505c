// The poster of the user's day. Class names and data attributes on the scene, the cards
// and the clock cell are read back by the report loop, so they are a contract.

import { memo, useRef, type CSSProperties } from "react";
import { catalogFor } from "../shared/i18n/messages";
import { useLocale } from "../shared/i18n/language-components";
import { translate } from "../shared/i18n/translate";
import type { ScheduleState } from "../shared/schedule/scheduleEngine";
import { orderByStart } from "../shared/schedule/scheduleEngine";
import { clockText, minutesToTimeText, remainingTimeText } from "../shared/schedule/timeText";
import type { ScheduleConfig, ScheduleItem } from "../shared/snapshot/types";
import { useImageTone } from "./imageTone";
import { knownIconName, ScheduleIcon } from "./ScheduleIcon";
import { sceneColours } from "./sceneColours";
import { isNarrow, sceneUnit, useSceneSize } from "./sceneSize";

export const KICKER = "MORVANE / DAILY RHYTHM";
export const EDITORIAL_LINE = "A little breathing room.";
const NO_BREAK_SPACE = "\u00a0";
const LARGE_FONT_FACTOR = 1.22;
const DENSE_ABOVE = 10;

export interface WallpaperSceneProps {
  config: ScheduleConfig;
  /** Data URL of the snapshot's background asset, or null. */
  backgroundImage: string | null;
  state: ScheduleState;
  /** Null before the first clock reading. */
  secondsOfDay: number | null;
}

export function firstLine(title: string): string {
  const end = title.indexOf("\n");
  return end < 0 ? title : title.slice(0, end);
}

/** The lines after the first, or null when there are none. */
export function noteLines(title: string): string | null {
  const lines = title.split("\n");
  return lines.length > 1 ? lines.slice(1).join("\n") : null;
}

function ProgressFill({ progress }: { progress: number | null }) {
  return <span className="progress-fill" style={{ width: `${(progress ?? 0) * 100}%` }} />;
}

function timeRange(item: ScheduleItem, separator: string): string {
  return `${minutesToTimeText(item.startMinute)}${separator}${minutesToTimeText(item.endMinute)}`;
}

interface CardProps {
  item: ScheduleItem;
  position: number;
  active: boolean;
  past: boolean;
  showProgress: boolean;
  progress: number | null;
  stateLabel: string;
}

// A card is drawn again only when its own props change: each minute that is the card in
// progress, not all twelve with their icons.
const ScheduleCard = memo(function ScheduleCard({ item, position, active, past, showProgress, progress, stateLabel }: CardProps) {
  const note = noteLines(item.title);
  const className = ["schedule-card", active ? "is-active" : "", !active && past ? "is-past" : ""].filter(Boolean).join(" ");
  return (
    <article
      className={className}
      data-task-id={item.id}
      data-icon={knownIconName(item.icon)}
      aria-current={active ? "step" : undefined}
    >
      <span className="card-number">{String(position).padStart(2, "0")}</span>
      <span className="card-icon">
        <ScheduleIcon name={item.icon} />
      </span>
      <div className="card-time">
        <span>{minutesToTimeText(item.startMinute)}</span>
        <span className="card-time-dash">–</span>
        <span>{minutesToTimeText(item.endMinute)}</span>
      </div>
      <div className="card-text">
        <div className="card-title">{firstLine(item.title)}</div>
        {note !== null && <div className="card-note">{note}</div>}
      </div>
      <span className="card-state">{active ? stateLabel : NO_BREAK_SPACE}</span>
      <div className="card-progress">{active && showProgress && <ProgressFill progress={progress} />}</div>
    </article>
  );
});

function cssUrl(source: string): string {
  return `url("${source.replace(/["\\\n\r]/g, (character) => encodeURIComponent(character))}")`;
}

const GRADIENT_PAINT =
  "radial-gradient(ellipse at 8% 95%, #eee7d7, transparent 62%), linear-gradient(125deg, #f5f1e7, #eeeee5 72%, #e8ecdf)";

export function WallpaperScene({ config, backgroundImage, state, secondsOfDay }: WallpaperSceneProps) {
  const locale = useLocale();
  const text = catalogFor(locale).WallpaperScene;
  const t = (chinese: string) => translate(chinese, locale);

  const sceneRef = useRef<HTMLDivElement>(null);
  const size = useSceneSize(sceneRef);
  const narrow = isNarrow(size);
  const unit = sceneUnit(size);

  const { appearance, display } = config;
  const background = appearance.background;
  const image = backgroundImage ?? null;
  const tone = useImageTone(image, background.brightness, background.overlayOpacity);
  const colours = sceneColours(appearance.accent, appearance.cardOpacity, tone);
  const fontFactor = appearance.fontScale === "large" ? LARGE_FONT_FACTOR : 1;

  const ordered = orderByStart(config.schedule.items);
  const count = ordered.length;
  const firstColumnSize = Math.ceil(count / 2);
  const columns = [ordered.slice(0, firstColumnSize), ordered.slice(firstColumnSize)];
  const dense = !narrow && count > DENSE_ABOVE;
  const active = state.activeId === null ? undefined : ordered.find((item) => item.id === state.activeId);
  const next = state.nextId === null ? undefined : ordered.find((item) => item.id === state.nextId);

  const phaseText = {
    empty: text.text2,
    before: text.text3,
    active: active ? firstLine(active.title) : "",
    gap: text.text4,
    after: text.text5,
  }[state.phase];
  const remaining = active && state.remainingSeconds !== null ? t(remainingTimeText(state.remainingSeconds)) : null;

  const classes = [
    "wallpaper-scene",
    `anchor-${appearance.anchor}`,
    dense && "scene-dense",
    appearance.fontScale === "large" && "type-large",
    narrow && "scene-narrow",
    image && "has-background-image",
    tone && `image-tone-${tone.tone}`,
    tone?.mixed && "image-contrast-mixed",
  ]
    .filter(Boolean)
    .join(" ");

  const sceneStyle = {
    "--u": `${unit}px`,
    "--f": fontFactor,
    "--side-margin": `${(size.width * appearance.safeArea.horizontalPercent) / 100}px`,
    "--top-margin": `${(size.height * appearance.safeArea.topPercent) / 100}px`,
    "--bottom-margin": `${(size.height * appearance.safeArea.bottomPercent) / 100}px`,
    "--card-opacity": appearance.cardOpacity,
    "--image-card-alpha": appearance.cardOpacity * (tone?.tone === "dark" ? 0.1 : 0.15),
    "--ink": colours.ink,
    "--muted": colours.muted,
    "--accent": colours.accent,
    "--row-rule": colours.rowRule,
    ...(colours.outline && { "--outline": colours.outline, "--shield": colours.shield, "--glow": colours.glow }),
  } as CSSProperties;

  // An identity scale or filter is left out: a filtered layer is re-rendered whole for
  // every small repaint over it, such as the clock and the bars each minute.
  const scale = background.zoom + background.blurPx / 200;
  const filtered = background.brightness !== 1 || background.blurPx !== 0;
  const backgroundStyle: CSSProperties = {
    backgroundImage: image ? cssUrl(image) : GRADIENT_PAINT,
    backgroundPosition: `${background.positionX}% ${background.positionY}%`,
    transformOrigin: `${background.positionX}% ${background.positionY}%`,
    transform: scale === 1 ? undefined : `scale(${scale})`,
    filter: filtered ? `brightness(${background.brightness}) blur(${background.blurPx}px)` : undefined,
  };

  const isActivePhase = state.phase === "active" && active !== undefined;
  const nextLabel = state.nextDayOffset === 1 ? text.text17 : text.text18;
  const nextValue = next ? `${minutesToTimeText(next.startMinute)}  ${firstLine(next.title)}` : text.text19;

  let position = 0;
  return (
    <div ref={sceneRef} className={classes} data-phase={state.phase} style={sceneStyle}>
      <div className="scene-background" aria-hidden="true" style={backgroundStyle} />
      <div className="scene-overlay" aria-hidden="true" style={{ opacity: background.overlayOpacity }} />
      <div className="poster-content">
        <header className="poster-heading">
          <div className="poster-kicker">{KICKER}</div>
          <div className="poster-titles">
            <h1 className="poster-title">{appearance.title}</h1>
            <p className="poster-subtitle">{appearance.subtitle}</p>
          </div>
        </header>
        <div className="poster-body">
          <aside className="side-column">
            <div className="side-label">{text.text6}</div>
            <p className="side-quote">{appearance.sideQuote}</p>
            {display.showCurrentTask && (
              <section className="focus-block" aria-label={t("此刻专注")}>
                <div className="focus-label">{isActivePhase ? t("此刻专注") : text.text15}</div>
                <div className="focus-title">{phaseText}</div>
                {isActivePhase && (
                  <>
                    <div className="focus-time">{timeRange(active, " — ")}</div>
                    {display.showRemaining && remaining !== null && (
                      <div className="focus-remaining">
                        <span className="focus-remaining-lead">{t("还可以专注")}</span>
                        <span className="focus-remaining-value">{remaining}</span>
                      </div>
                    )}
                    {display.showProgress && (
                      <div className="focus-progress">
                        <ProgressFill progress={state.progress} />
                      </div>
                    )}
                  </>
                )}
              </section>
            )}
            <p className="side-editorial" aria-hidden="true">
              {EDITORIAL_LINE}
            </p>
            <div className="side-rule" />
            <p className="side-small">
              {text.text7}
              <br />
              {text.text8}
            </p>
          </aside>
          <div className="schedule-columns" style={{ "--rows": Math.max(firstColumnSize, 1) } as CSSProperties}>
            {count === 0 ? (
              <div className="schedule-empty">
                <p className="schedule-empty-title">{text.text10}</p>
                <p className="schedule-empty-hint">{text.text11}</p>
              </div>
            ) : (
              columns.map((items, columnIndex) => (
                <section className="schedule-group" key={columnIndex}>
                  {items.length > 0 && (
                    <>
                      <div className="column-heading">
                        <span className="column-label">{t(columnIndex === 0 ? "从这里开始" : "继续这一天")}</span>
                        <span className="column-range">
                          {minutesToTimeText(items[0]!.startMinute)} — {minutesToTimeText(items[items.length - 1]!.endMinute)}
                        </span>
                      </div>
                      <div className="card-column">
                        {items.map((item) => {
                          position += 1;
                          const isActive = item.id === state.activeId;
                          return (
                            <ScheduleCard
                              key={item.id}
                              item={item}
                              position={position}
                              active={isActive}
                              past={secondsOfDay !== null && secondsOfDay >= item.endMinute * 60}
                              showProgress={display.showProgress}
                              progress={isActive ? state.progress : null}
                              stateLabel={text.text9}
                            />
                          );
                        })}
                      </div>
                    </>
                  )}
                </section>
              ))
            )}
          </div>
        </div>
        <footer className="status-row">
          <div className="status-cell status-clock">
            {display.showClock && (
              <>
                <div className="status-label">{text.text13}</div>
                <div className="status-value status-clock-value">{clockText(secondsOfDay)}</div>
              </>
            )}
          </div>
          <div className="status-cell status-current">
            {display.showCurrentTask && (
              <>
                <div className="status-label">{isActivePhase ? text.text14 : text.text15}</div>
                <div className="status-value status-current-value" aria-live="polite">
                  {phaseText}
                </div>
              </>
            )}
          </div>
          <div className="status-cell status-remaining">
            {display.showRemaining && remaining !== null && (
              <>
                <div className="status-label">{text.text16}</div>
                <div className="status-value status-remaining-value">{remaining}</div>
              </>
            )}
          </div>
          <div className="status-cell status-next">
            {display.showNextTask && (
              <>
                <div className="status-label">{nextLabel}</div>
                <div className="status-value status-next-value">{nextValue}</div>
              </>
            )}
          </div>
        </footer>
      </div>
      {narrow && <div className="narrow-label">{text.text21}</div>}
    </div>
  );
}
