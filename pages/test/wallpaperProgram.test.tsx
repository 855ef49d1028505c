// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../src/shared/i18n/locale-store";
import { defaultSnapshot } from "../src/shared/snapshot/defaults";
import { snapshotLoader } from "../src/shared/snapshot/loader";
import type { Snapshot } from "../src/shared/snapshot/types";
import { WallpaperProgram, SNAPSHOT_EVENT } from "../src/wallpaper/WallpaperProgram";
import type { SceneReport } from "../src/wallpaper/sceneReport";
import { gradientSnapshot, hms, Mounted, scheduleItem } from "./wallpaperFixtures";

const REPORT_KEYS = ["generation", "width", "height", "dpr", "activeId", "phase", "clockText", "secondsOfDay", "overflow", "renderedAt", "error"];

/** A host that records every wallpaper_report; `fail` makes the command reject. */
function installHost(fail = false) {
  const reports: SceneReport[] = [];
  const postMessage = vi.fn(async (message: { command: string; args: { report: SceneReport } }) => {
    if (message.command === "wallpaper_report") reports.push(message.args.report);
    if (fail) throw new Error("host refused");
    return null;
  });
  window.webkit = { messageHandlers: { morvane: { postMessage } } };
  return { reports, postMessage };
}

/** A check whose answers the test releases in any order. */
function controlledCheck() {
  const pending: { value: unknown; resolve(snapshot: Snapshot): void; reject(error: unknown): void }[] = [];
  const check = (value: unknown) => new Promise<Snapshot>((resolve, reject) => pending.push({ value, resolve, reject }));
  return { pending, check };
}

const realCheck = (value: unknown) => snapshotLoader.checkObject(value);
const nineOFive = () => hms(9, 5);
const frames = () => act(async () => {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await new Promise((resolve) => setTimeout(resolve, 0));
});
/** Lets a check finish and the poster it brings be drawn and reported. */
const settle = async () => {
  await frames();
  await frames();
};
const publish = (detail: unknown) => act(() => void window.dispatchEvent(new CustomEvent(SNAPSHOT_EVENT, { detail })));

let page: Mounted | null = null;
function start(props: Parameters<typeof WallpaperProgram>[0] = {}) {
  page = new Mounted(<WallpaperProgram readSeconds={nineOFive} {...props} />);
  return page;
}
const lastReport = () => window.__BRASTEL_REPORT__!;
const posterTitle = () => page!.text(".poster-title");

beforeEach(() => {
  delete window.__BRASTEL_SNAPSHOT__;
  delete window.__BRASTEL_GENERATION__;
  delete window.__BRASTEL_REPORT__;
  delete window.webkit;
});
afterEach(() => {
  page?.unmount();
  page = null;
  act(() => setLocale("zh-CN"));
});

describe("wallpaper report loop", () => {
  it("reports loading two frames after start, then the schedule phase once the poster is drawn", async () => {
    const host = installHost();
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    window.__BRASTEL_GENERATION__ = 7;
    const checks = controlledCheck();
    start({ checkSnapshot: checks.check });
    expect(host.reports).toHaveLength(0);
    await frames();
    expect(host.reports).toHaveLength(1);
    expect(host.reports[0]).toMatchObject({ generation: 7, phase: "loading", width: 0, height: 0, overflow: true, activeId: null, clockText: "", error: null });
    expect(Object.keys(host.reports[0]!)).toEqual(REPORT_KEYS);

    await act(async () => checks.pending[0]!.resolve(await realCheck(checks.pending[0]!.value)));
    await frames();
    expect(lastReport()).toMatchObject({ generation: 7, phase: "active", activeId: "task-02", clockText: "此刻 · 本地时间09:05", error: null });
    expect(lastReport().renderedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(host.reports.at(-1)).toEqual(lastReport());
  });

  it("keeps the poster of generation 7 when 8 fails, and reports the failure at once", async () => {
    const host = installHost();
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    window.__BRASTEL_GENERATION__ = 7;
    start({ checkSnapshot: realCheck });
    await settle();
    expect(lastReport()).toMatchObject({ generation: 7, phase: "active" });
    const sent = host.reports.length;

    window.__BRASTEL_GENERATION__ = 8;
    publish({ snapshot: { format: "something else" }, generation: 8 });
    await act(async () => undefined);
    expect(host.reports).toHaveLength(sent + 1);
    expect(lastReport()).toMatchObject({ generation: 8, phase: "error", error: "不是 Morvane 备份格式。", activeId: "task-02" });
    expect(posterTitle()).toBe("有序的一天");
  });

  it("shows and reports generation 9 when the check of 8 finishes last", async () => {
    installHost();
    const checks = controlledCheck();
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    window.__BRASTEL_GENERATION__ = 7;
    start({ checkSnapshot: checks.check });
    await act(async () => checks.pending[0]!.resolve(checks.pending[0]!.value as Snapshot));

    const eight = gradientSnapshot(undefined, (config) => void (config.appearance.title = "Eight"));
    const nine = gradientSnapshot(undefined, (config) => void (config.appearance.title = "Nine"));
    publish({ snapshot: eight, generation: 8 });
    publish({ snapshot: nine, generation: 9 });
    await settle();
    expect(lastReport()).toMatchObject({ generation: 9, phase: "loading" });

    await act(async () => checks.pending[2]!.resolve(nine));
    await act(async () => checks.pending[1]!.resolve(eight));
    await settle();
    expect(posterTitle()).toBe("Nine");
    expect(lastReport()).toMatchObject({ generation: 9, phase: "active", error: null });

    // A late failure of an overtaken load is dropped too.
    publish({ snapshot: eight, generation: 10 });
    publish({ snapshot: nine, generation: 11 });
    await act(async () => checks.pending[4]!.resolve(nine));
    await act(async () => checks.pending[3]!.reject(new Error("too late")));
    await settle();
    expect(lastReport()).toMatchObject({ generation: 11, phase: "active", error: null });
  });

  it.each([
    ["a bare snapshot", (snapshot: Snapshot) => snapshot, "active", null],
    // The whole detail is checked, and it is no snapshot.
    ["an envelope whose generation is a string", (snapshot: Snapshot) => ({ snapshot, generation: "13" }), "error", "不是 Morvane 备份格式。"],
  ])("takes the current generation global for %s", async (_name, detail, phase, error) => {
    installHost();
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    window.__BRASTEL_GENERATION__ = 7;
    start({ checkSnapshot: realCheck });
    await settle();
    window.__BRASTEL_GENERATION__ = 12;
    publish(detail(gradientSnapshot([scheduleItem("solo", 540, 600, "Solo")])));
    await settle();
    expect(lastReport()).toMatchObject({ generation: 12, phase, error });
  });

  it("reports an empty clock text when the clock is off", async () => {
    installHost();
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot(undefined, (config) => void (config.display.showClock = false));
    start({ checkSnapshot: realCheck });
    await settle();
    expect(lastReport()).toMatchObject({ generation: 1, phase: "active", clockText: "" });
  });

  it("reports every two seconds and at once on resize and focus, ignoring a failing host", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const host = installHost(true);
      window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
      start({ checkSnapshot: realCheck });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      const afterStart = host.reports.length;
      expect(lastReport()).toMatchObject({ phase: "active" });
      act(() => vi.advanceTimersByTime(2000));
      expect(host.reports).toHaveLength(afterStart + 1);
      act(() => void window.dispatchEvent(new Event("resize")));
      expect(host.reports).toHaveLength(afterStart + 2);
      act(() => void window.dispatchEvent(new Event("focus")));
      expect(host.reports).toHaveLength(afterStart + 3);
      act(() => vi.advanceTimersByTime(4000));
      expect(host.reports).toHaveLength(afterStart + 5);

      page!.unmount();
      page = null;
      act(() => vi.advanceTimersByTime(4000));
      window.dispatchEvent(new Event("resize"));
      expect(host.reports).toHaveLength(afterStart + 5);
    } finally {
      vi.useRealTimers();
    }
  });

  it("while the host says it is not seen, keeps its heartbeat and draws and reports a new snapshot", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const host = installHost();
      window.__BRASTEL_VISIBLE__ = false;
      window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
      window.__BRASTEL_GENERATION__ = 7;
      let now = hms(9, 5);
      start({ checkSnapshot: async (value) => value as Snapshot, readSeconds: () => now });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      const afterStart = host.reports.length;
      expect(lastReport()).toMatchObject({ generation: 7, phase: "active", clockText: "此刻 · 本地时间09:05" });

      // Twenty minutes covered: the heartbeat goes on, the drawing stands still.
      now = hms(9, 25);
      act(() => vi.advanceTimersByTime(20 * 60_000));
      expect(host.reports).toHaveLength(afterStart + 600);
      expect(lastReport()).toMatchObject({ generation: 7, phase: "active", clockText: "此刻 · 本地时间09:05" });

      // A delivery while the screen is locked is drawn and reported ready as usual.
      now = hms(10, 45);
      const delivered = gradientSnapshot(undefined, (config) => void (config.appearance.title = "Delivered while locked"));
      publish({ snapshot: delivered, generation: 8 });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      expect(posterTitle()).toBe("Delivered while locked");
      expect(lastReport()).toMatchObject({ generation: 8, phase: "active", activeId: "task-04", clockText: "此刻 · 本地时间10:45", error: null });

      now = hms(10, 50);
      act(() => {
        window.__BRASTEL_VISIBLE__ = true;
        window.dispatchEvent(new CustomEvent("brastel:visibility", { detail: { visible: true } }));
      });
      expect(page!.text(".status-clock-value")).toBe("10:50");
    } finally {
      vi.useRealTimers();
      delete window.__BRASTEL_VISIBLE__;
    }
  });

  it("while the session is quiet, draws nothing and stops its heartbeat, and shows and reports the moved-on time as it wakes", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    const quiet = (value: boolean) =>
      act(() => {
        window.__MORVANE_QUIET__ = value;
        window.dispatchEvent(new CustomEvent("morvane:quiet", { detail: { quiet: value } }));
      });
    try {
      const host = installHost();
      window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
      window.__BRASTEL_GENERATION__ = 7;
      let now = hms(9, 5);
      start({ checkSnapshot: async (value) => value as Snapshot, readSeconds: () => now });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      quiet(true);
      const asleep = host.reports.length;

      now = hms(10, 45);
      act(() => vi.advanceTimersByTime(60 * 60_000));
      expect(host.reports).toHaveLength(asleep);
      expect(page!.text(".status-clock-value")).toBe("09:05");

      // A snapshot delivered while locked is drawn and reported once, and no heartbeat follows.
      publish({ snapshot: gradientSnapshot(undefined, (config) => void (config.appearance.title = "While locked")), generation: 8 });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      expect(host.reports).toHaveLength(asleep + 1);
      expect(lastReport()).toMatchObject({ generation: 8, phase: "active", activeId: "task-04", clockText: "此刻 · 本地时间10:45" });
      now = hms(11, 30);
      act(() => vi.advanceTimersByTime(10 * 60_000));
      expect(host.reports).toHaveLength(asleep + 1);

      now = hms(13, 10);
      quiet(false);
      expect(page!.text(".status-clock-value")).toBe("13:10");
      act(() => vi.advanceTimersByTime(40));
      expect(host.reports).toHaveLength(asleep + 2);
      expect(lastReport()).toMatchObject({ generation: 8, clockText: "此刻 · 本地时间13:10" });
      act(() => vi.advanceTimersByTime(4000));
      expect(host.reports).toHaveLength(asleep + 4);
    } finally {
      vi.useRealTimers();
      delete window.__MORVANE_QUIET__;
    }
  });

  let sceneWidth = 1920;
  const box = () => ({ x: 0, y: 0, top: 0, left: 0, width: sceneWidth, height: 1080, right: sceneWidth, bottom: 1080, toJSON: () => ({}) }) as DOMRect;
  it.each<[string, () => void, Partial<SceneReport>]>([
    ["the clock's text", () => void (page!.query(".status-clock")!.textContent = "09:06"), { clockText: "09:06" }],
    ["the scene's phase", () => page!.query(".wallpaper-scene")!.setAttribute("data-phase", "done"), { phase: "done" }],
    ["the window's size", () => {
      sceneWidth = 1280;
      window.dispatchEvent(new Event("resize"));
    }, { width: 1280 }],
  ])("measures the scene again after a change of %s, and not for reports while nothing changes", async (_name, change, expected) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
    sceneWidth = 1920;
    const measured = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(box);
    try {
      const host = installHost();
      window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
      start({ checkSnapshot: async (value) => value as Snapshot });
      await act(async () => undefined);
      act(() => vi.advanceTimersByTime(40));
      const first = lastReport();
      expect(first).toMatchObject({ phase: "active", width: 1920, height: 1080, overflow: false, clockText: "此刻 · 本地时间09:05" });
      const reads = measured.mock.calls.length;

      act(() => vi.advanceTimersByTime(3 * 2000));
      expect(measured.mock.calls.length).toBe(reads);
      expect(host.reports.slice(-3).map(({ renderedAt: _at, ...rest }) => rest)).toEqual(
        Array(3).fill((({ renderedAt: _at, ...rest }) => rest)(first)),
      );

      act(change);
      act(() => vi.advanceTimersByTime(2000));
      expect(lastReport()).toMatchObject(expected);
      const afterChange = measured.mock.calls.length;
      expect(afterChange).toBeGreaterThan(reads);
      act(() => vi.advanceTimersByTime(2000));
      expect(measured.mock.calls.length).toBe(afterChange);
    } finally {
      measured.mockRestore();
      vi.useRealTimers();
    }
  });

  it("outside the host keeps its reports in the page and sends nothing", async () => {
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    window.__BRASTEL_GENERATION__ = 3;
    start({ checkSnapshot: realCheck });
    await settle();
    expect(lastReport()).toMatchObject({ generation: 3, phase: "active", activeId: "task-02" });
  });

  it("without a snapshot global checks the default snapshot of the current language", async () => {
    act(() => setLocale("en"));
    const check = vi.fn(async (value: unknown) => value as Snapshot);
    start({ checkSnapshot: check });
    await settle();
    expect(check).toHaveBeenCalledWith(defaultSnapshot("en"));
    expect(posterTitle()).toBe("A well-planned day");
    expect(lastReport()).toMatchObject({ generation: 1, phase: "active", clockText: "Now · Local time09:05" });
  });

  it("reports a failure without a message in the page language", async () => {
    act(() => setLocale("en"));
    window.__BRASTEL_SNAPSHOT__ = gradientSnapshot();
    start({ checkSnapshot: () => Promise.reject(new Error("")) });
    await act(async () => undefined);
    expect(lastReport()).toMatchObject({ phase: "error", error: "Could not read settings", width: 0, overflow: true });
    expect(page!.query(".wallpaper-scene")).toBeNull();
  });
});

describe("wallpaper background picture", () => {
  const backgroundOf = () => page!.query<HTMLElement>(".scene-background")!.style.backgroundImage;

  it("draws each picture from the blob: URL its check decoded and revokes it once replaced or the page ends", async () => {
    const revoked: string[] = [];
    const original = URL.revokeObjectURL;
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
    try {
      const kept = new Map<unknown, string>();
      const withPicture = (name: string) => {
        const snapshot = defaultSnapshot("zh-CN");
        kept.set(snapshot.assets[0], `blob:${name}`);
        return snapshot;
      };
      const takeImageUrl = (asset: unknown) => kept.get(asset) ?? null;
      const checks = controlledCheck();
      window.__BRASTEL_SNAPSHOT__ = withPicture("first");
      start({ checkSnapshot: checks.check, takeImageUrl });
      checks.pending[0].resolve(checks.pending[0].value as Snapshot);
      await settle();
      expect(backgroundOf()).toBe('url("blob:first")');
      expect(revoked).toEqual([]);

      // A check overtaken by a newer one hands its URL back at once.
      publish(withPicture("overtaken"));
      publish(withPicture("second"));
      checks.pending[2].resolve(checks.pending[2].value as Snapshot);
      await settle();
      checks.pending[1].resolve(checks.pending[1].value as Snapshot);
      await settle();
      expect(backgroundOf()).toBe('url("blob:second")');
      expect(revoked).toEqual(["blob:first", "blob:overtaken"]);

      publish(gradientSnapshot());
      checks.pending[3].resolve(checks.pending[3].value as Snapshot);
      await settle();
      expect(backgroundOf()).not.toContain("url(");
      expect(revoked).toEqual(["blob:first", "blob:overtaken", "blob:second"]);

      // Without a kept URL the picture is drawn from its data URL, as it is stored.
      const unkept = defaultSnapshot("zh-CN");
      publish(unkept);
      checks.pending[4].resolve(unkept);
      await settle();
      expect(backgroundOf()).toContain(unkept.assets[0].dataUrl.slice(0, 40));

      publish(withPicture("last"));
      checks.pending[5].resolve(checks.pending[5].value as Snapshot);
      await settle();
      page!.unmount();
      page = null;
      expect(revoked).toEqual(["blob:first", "blob:overtaken", "blob:second", "blob:last"]);
    } finally {
      URL.revokeObjectURL = original;
    }
  });
});
