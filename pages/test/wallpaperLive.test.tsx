// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LivePoster } from "../src/wallpaper/LivePoster";
import { gradientSnapshot, hms, Mounted } from "./wallpaperFixtures";

// The scene reads the locale once per drawing: counting reads counts drawings.
const sceneDrawings = vi.hoisted(() => ({ count: 0 }));
vi.mock("../src/shared/i18n/language-components", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../src/shared/i18n/language-components")>();
  return {
    ...actual,
    useLocale: (...args: Parameters<typeof actual.useLocale>) => {
      sceneDrawings.count += 1;
      return actual.useLocale(...args);
    },
  };
});

let mounted: Mounted | null = null;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  vi.useRealTimers();
});

/** DOM changes made while `run` advances the clock, as "what changed" lines. */
async function changesDuring(run: () => void): Promise<string[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((batch) => records.push(...batch));
  observer.observe(mounted!.container, { subtree: true, childList: true, attributes: true, characterData: true });
  act(run);
  await Promise.resolve();
  records.push(...observer.takeRecords());
  observer.disconnect();
  return records.map((record) => {
    const element = (record.target instanceof Element ? record.target : record.target.parentElement)!;
    return `${record.type}${record.attributeName ? `:${record.attributeName}` : ""}@${element.className}`;
  });
}

describe("LivePoster", () => {
  it("changes only the progress bars between minutes, and the texts at the minute", async () => {
    let now = hms(9, 5, 10);
    mounted = new Mounted(<LivePoster config={gradientSnapshot().config} backgroundImage={null} readSeconds={() => now} />);
    expect(mounted.text(".status-clock")).toBe("此刻 · 本地时间09:05");
    const fill = () => mounted!.query<HTMLElement>(".focus-progress .progress-fill")!.style.width;
    const before = fill();
    const drawingsBefore = sceneDrawings.count;

    const withinMinute = await changesDuring(() => {
      now += 1;
      vi.advanceTimersByTime(1000);
    });
    expect(fill()).not.toBe(before);
    expect(new Set(withinMinute)).toEqual(new Set(["attributes:style@progress-fill"]));
    expect(withinMinute).toHaveLength(2); // the focus bar and the active card's fill
    expect(sceneDrawings.count).toBe(drawingsBefore);

    now = hms(9, 6, 0);
    const atMinute = await changesDuring(() => vi.advanceTimersByTime(1000));
    expect(mounted.text(".status-clock")).toBe("此刻 · 本地时间09:06");
    expect(mounted.text(".status-remaining-value")).toBe("84 分钟");
    expect(atMinute.some((change) => change.startsWith("characterData"))).toBe(true);
    expect(sceneDrawings.count).toBe(drawingsBefore + 1);
  });

  it("moves the highlight when an item ends and stops reading the clock when it goes", async () => {
    let now = hms(10, 29, 59);
    const read = vi.fn(() => now);
    mounted = new Mounted(<LivePoster config={gradientSnapshot().config} backgroundImage={null} readSeconds={read} />);
    expect(mounted.query(".schedule-card.is-active")!.dataset.taskId).toBe("task-02");
    now = hms(10, 30, 0);
    act(() => vi.advanceTimersByTime(1000));
    expect(mounted.query(".schedule-card.is-active")!.dataset.taskId).toBe("task-03");
    expect(mounted.query<HTMLElement>(".schedule-card.is-active .progress-fill")!.style.width).toBe("0%");

    mounted.unmount();
    mounted = null;
    const reads = read.mock.calls.length;
    vi.advanceTimersByTime(5000);
    window.dispatchEvent(new Event("focus"));
    expect(read).toHaveBeenCalledTimes(reads);
  });

  it("switches to the under-a-minute text one second into the last minute", async () => {
    let now = hms(10, 29, 0);
    mounted = new Mounted(<LivePoster config={gradientSnapshot().config} backgroundImage={null} readSeconds={() => now} />);
    expect(mounted.text(".status-remaining-value")).toBe("1 分钟");
    now += 1;
    act(() => vi.advanceTimersByTime(1000));
    expect(mounted.text(".status-remaining-value")).toBe("不足 1 分钟");
  });
});

describe("progress steps", () => {
  const widths: Record<string, number> = { "card-progress": 100, "focus-progress": 40, "wallpaper-scene": 1920 };
  const original = Object.getOwnPropertyDescriptor(Element.prototype, "getBoundingClientRect")!;

  beforeEach(() => {
    class ImmediateResizeObserver {
      constructor(private readonly callback: ResizeObserverCallback) {}
      observe(element: Element) {
        const contentRect = element.getBoundingClientRect();
        this.callback([{ target: element, contentRect } as unknown as ResizeObserverEntry], this as unknown as ResizeObserver);
      }
      disconnect() {}
      unobserve() {}
    }
    vi.stubGlobal("ResizeObserver", ImmediateResizeObserver);
    Element.prototype.getBoundingClientRect = function (this: Element) {
      const width = widths[this.classList[0] ?? ""] ?? 0;
      return { width, height: width === 1920 ? 1080 : 3, top: 0, left: 0, right: width, bottom: 3, x: 0, y: 0, toJSON() {} } as DOMRect;
    };
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    Object.defineProperty(Element.prototype, "getBoundingClientRect", original);
  });

  it("moves both bars together, one device pixel of the widest track at a time", async () => {
    // 09:00–10:30 is 5400 s; over a 100-pixel track one pixel is 54 s.
    let now = hms(9, 0, 54 * 10);
    mounted = new Mounted(<LivePoster config={gradientSnapshot().config} backgroundImage={null} readSeconds={() => now} />);
    const fills = () => mounted!.queryAll(".progress-fill").map((fill) => fill.style.width);
    expect(fills()).toEqual(["10%", "10%"]);

    const quiet = await changesDuring(() => {
      for (let second = 0; second < 26; second += 1) {
        now += 1;
        vi.advanceTimersByTime(1000);
      }
    });
    expect(quiet).toEqual([]);

    const step = await changesDuring(() => {
      now += 2; // past 10.5 pixels
      vi.advanceTimersByTime(1000);
    });
    expect(fills()).toEqual(["11%", "11%"]);
    expect(step).toEqual(["attributes:style@progress-fill", "attributes:style@progress-fill"]);
  });
});
