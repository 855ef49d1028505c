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
  it("changes nothing within a minute, then the clock, the remaining time and both bars in one drawing", async () => {
    // 09:00–10:30 is the item in progress; 09:05 is 5/90 of the way.
    let now = hms(9, 5, 10);
    mounted = new Mounted(<LivePoster config={gradientSnapshot().config} backgroundImage={null} readSeconds={() => now} />);
    expect(mounted.text(".status-clock")).toBe("此刻 · 本地时间09:05");
    const fills = () => mounted!.queryAll(".progress-fill").map((fill) => fill.style.width);
    const at0905 = fills();
    expect(at0905).toHaveLength(2); // the focus bar and the active card's fill
    expect(parseFloat(at0905[0]!)).toBeCloseTo((5 / 90) * 100, 9);
    expect(at0905[1]).toBe(at0905[0]);
    const drawingsBefore = sceneDrawings.count;

    const withinMinute = await changesDuring(() => {
      for (let second = 11; second < 60; second += 1) {
        now = hms(9, 5, second);
        vi.advanceTimersByTime(1000);
      }
    });
    expect(withinMinute).toEqual([]);
    expect(sceneDrawings.count).toBe(drawingsBefore);

    now = hms(9, 6, 0);
    const atMinute = await changesDuring(() => vi.advanceTimersByTime(1000));
    expect(mounted.text(".status-clock")).toBe("此刻 · 本地时间09:06");
    expect(mounted.text(".status-remaining-value")).toBe("84 分钟");
    expect(parseFloat(fills()[0]!)).toBeCloseTo((6 / 90) * 100, 9);
    expect(fills()[1]).toBe(fills()[0]);
    const changed = new Set(atMinute.map((change) => change.split("@")[1]));
    expect(changed).toEqual(new Set(["status-value status-clock-value", "focus-remaining-value", "status-value status-remaining-value", "progress-fill"]));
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

describe("LivePoster not seen", () => {
  function controlledSeen(initially: boolean) {
    const listeners = new Set<() => void>();
    let seen = initially;
    return {
      isSeen: () => seen,
      subscribe(listener: () => void) {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
      set(value: boolean) {
        seen = value;
        act(() => listeners.forEach((listener) => listener()));
      },
    };
  }

  it("draws nothing while covered, draws the time at once when seen, and draws a new snapshot at the current time", async () => {
    let now = hms(9, 5, 10);
    const seen = controlledSeen(true);
    const config = gradientSnapshot().config;
    mounted = new Mounted(<LivePoster config={config} backgroundImage={null} readSeconds={() => now} seen={seen} />);
    seen.set(false);

    const covered = await changesDuring(() => {
      for (let minute = 6; minute <= 40; minute += 1) {
        now = hms(9, minute, 0);
        vi.advanceTimersByTime(60_000);
      }
      window.dispatchEvent(new Event("focus"));
    });
    expect(covered).toEqual([]);
    expect(mounted.text(".status-clock-value")).toBe("09:05");

    const uncovered = await changesDuring(() => seen.set(true));
    expect(uncovered.length).toBeGreaterThan(0);
    expect(mounted.text(".status-clock-value")).toBe("09:40");

    // Delivered while the screen is locked: the new poster shows the time it is drawn at.
    seen.set(false);
    now = hms(10, 45, 0);
    const delivered = gradientSnapshot(undefined, (changed) => void (changed.appearance.title = "Delivered while locked"));
    mounted.rerender(<LivePoster config={delivered.config} backgroundImage={null} readSeconds={() => now} seen={seen} />);
    expect(mounted.text(".poster-title")).toBe("Delivered while locked");
    expect(mounted.text(".status-clock-value")).toBe("10:45");
    expect(mounted.query(".schedule-card.is-active")!.dataset.taskId).toBe("task-04"); // 10:45–11:00
  });
});
