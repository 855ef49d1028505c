// Whether the poster fits the desktop's displays, found before it is applied: the poster is
// drawn by the wallpaper page's own code at each display size, off screen, and judged by the
// same overflow test the desktop runs. What does not fit is named so the user knows what to
// change (large type, a long quote, a long item).

import { useEffect, useRef, useState } from "react";
import type { ReceiptScreen } from "../shared/envelope";
import type { Snapshot } from "../shared/snapshot/types";
import { LivePoster } from "../wallpaper/LivePoster";
import { overflowingElements } from "../wallpaper/overflow";
import { isNarrow } from "../wallpaper/sceneSize";

export interface DisplaySize {
  width: number;
  height: number;
  /** The display's name when the size came from the desktop. */
  name?: string;
}

/** The sizes tried when the desktop's own are not known. */
export const COMMON_SIZES: readonly DisplaySize[] = [
  { width: 1920, height: 1080 },
  { width: 1366, height: 768 },
  { width: 2560, height: 1440 },
];

const SIZE_IN_NAME = /([0-9]{3,5})\s*[x×]\s*([0-9]{3,5})/;

/** The display sizes a receipt's screen names tell, if they tell any; else the common sizes. */
export function displaySizes(screens: readonly Pick<ReceiptScreen, "name">[] | undefined): DisplaySize[] {
  const known: DisplaySize[] = [];
  for (const screen of screens ?? []) {
    const match = SIZE_IN_NAME.exec(screen.name);
    if (match) known.push({ width: Number(match[1]), height: Number(match[2]), name: screen.name });
  }
  return known.length ? known : [...COMMON_SIZES];
}

export type FitReason =
  | { kind: "narrow" }
  | { kind: "title" }
  | { kind: "quote" }
  | { kind: "item"; position: number }
  | { kind: "status" }
  | { kind: "other" };

export interface FitResult {
  size: DisplaySize;
  fits: boolean;
  reasons: FitReason[];
  /** Large type was chosen: the usual way to make room. */
  largeType: boolean;
}

/** A quote long enough to crowd the side column (which holds it above the current item). */
function longQuote(quote: string): boolean {
  return quote.split("\n").length > 2 || [...quote].length > 24;
}

/**
 * Why the poster does not fit, from the elements the overflow test names. What spills out
 * of the side column is laid at the quote's door when the quote is long, else at the
 * current item's title shown there.
 */
export function fitReasons(scene: HTMLElement, orderedIds: readonly string[], quote = ""): FitReason[] {
  const reasons: FitReason[] = [];
  const add = (reason: FitReason) => {
    if (!reasons.some((known) => JSON.stringify(known) === JSON.stringify(reason))) reasons.push(reason);
  };
  for (const element of overflowingElements(scene)) {
    if (element === scene) add({ kind: "narrow" });
    else if (element.matches(".poster-title, .poster-subtitle")) add({ kind: "title" });
    else if (element.matches(".side-quote")) add({ kind: "quote" });
    else if (element.closest(".side-column")) add(longQuote(quote) ? { kind: "quote" } : { kind: "status" });
    else if (element.closest(".schedule-card")) {
      const id = element.closest<HTMLElement>(".schedule-card")!.dataset.taskId ?? "";
      add({ kind: "item", position: orderedIds.indexOf(id) + 1 });
    } else if (element.matches(".status-value, .focus-title, .focus-time, .focus-remaining")) add({ kind: "status" });
    else add({ kind: "other" });
  }
  return reasons;
}

const SETTLE_MS = 350;

/**
 * The moment of the day at which the poster holds the most text: while the item with the
 * longest title is in progress, its title also fills the side column and the status row.
 */
export function busiestSecond(items: readonly { startMinute: number; endMinute: number; title: string }[]): number | null {
  let busiest: (typeof items)[number] | null = null;
  for (const item of items) if (!busiest || [...item.title].length > [...busiest.title].length) busiest = item;
  if (!busiest) return null;
  const start = Math.min(Math.max(busiest.startMinute, 0), 1439) * 60;
  return Math.min(start + 30, 86_399);
}

/** A poster whose clock reads the seconds a ref holds at each reading. */
function PosterAt({ snapshot, second }: { snapshot: Snapshot; second: { current: number | null } }) {
  const [read] = useState(() => () => second.current ?? secondsNow());
  const asset = snapshot.assets[0];
  return <LivePoster config={snapshot.config} backgroundImage={asset ? asset.dataUrl : null} readSeconds={read} />;
}

function secondsNow(): number {
  const now = new Date();
  return now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
}

/**
 * Draws the poster at each size out of sight, now and at the day's busiest moment, and
 * reports what fits. The answer follows the snapshot: a new one is measured once the
 * posters have settled.
 */
export function FitCheck({ snapshot, sizes, onResult }: { snapshot: Snapshot; sizes: readonly DisplaySize[]; onResult(results: FitResult[]): void }) {
  const stage = useRef<HTMLDivElement>(null);
  const report = useRef(onResult);
  report.current = onResult;
  const [measureToken, setMeasureToken] = useState(0);
  const asset = snapshot.assets[0];
  const config = snapshot.config;
  const busiest = useRef<number | null>(null);
  busiest.current = busiestSecond(config.schedule.items);
  const now = useRef<number | null>(null);

  useEffect(() => {
    const timer = setTimeout(() => setMeasureToken((token) => token + 1), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [config, asset, sizes]);

  useEffect(() => {
    if (measureToken === 0) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        const root = stage.current;
        if (!root) return;
        const orderedIds = [...config.schedule.items].sort((a, b) => a.startMinute - b.startMinute).map((item) => item.id);
        const frames = [...root.querySelectorAll<HTMLElement>(".fit-frame")];
        const results = sizes.map((size, index): FitResult => {
          let reasons: FitReason[] = [];
          if (isNarrow(size)) reasons = [{ kind: "narrow" }];
          else {
            for (const frameElement of frames.filter((element) => element.dataset.size === String(index))) {
              const scene = frameElement.querySelector<HTMLElement>(".wallpaper-scene");
              const found = scene ? fitReasons(scene, orderedIds, config.appearance.sideQuote) : [{ kind: "other" } as const];
              for (const reason of found) if (!reasons.some((known) => JSON.stringify(known) === JSON.stringify(reason))) reasons.push(reason);
            }
          }
          return { size, fits: reasons.length === 0, reasons, largeType: config.appearance.fontScale === "large" };
        });
        report.current(results);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [measureToken, config, sizes]);

  return (
    <div ref={stage} className="fit-stage" aria-hidden="true" inert>
      {sizes.map((size, index) => (
        <div key={`${size.width}x${size.height}:${size.name ?? ""}`}>
          {[now, busiest].map((second, moment) => (
            <div key={moment} className="fit-frame" data-size={index} style={{ width: size.width, height: size.height }}>
              <PosterAt snapshot={snapshot} second={second} />
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
