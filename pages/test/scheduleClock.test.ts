// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ClockSource, secondsOfDayNow } from "../src/shared/schedule/clockSource";
import { hostVisibility, VISIBILITY_EVENT } from "../src/wallpaper/hostVisibility";

/** What the host runs in a wallpaper's web view when a display is covered or seen again. */
function hostTells(visible: boolean) {
  window.__BRASTEL_VISIBLE__ = visible;
  window.dispatchEvent(new CustomEvent(VISIBILITY_EVENT, { detail: { visible } }));
}

describe("ClockSource", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    delete window.__BRASTEL_VISIBLE__;
  });

  it("reads at start, every second and when the page comes back, until stopped", () => {
    let now = 100;
    const read = vi.fn(() => now);
    const clock = new ClockSource(read);
    const changes = vi.fn();
    clock.subscribe(changes);
    expect(clock.getSeconds()).toBeNull();

    clock.start();
    expect(clock.getSeconds()).toBe(100);
    expect(changes).toHaveBeenCalledTimes(1);

    now = 101;
    vi.advanceTimersByTime(1000);
    expect(clock.getSeconds()).toBe(101);

    // A machine waking from sleep: the reading must not wait for the next tick.
    now = 5000;
    window.dispatchEvent(new Event("focus"));
    expect(clock.getSeconds()).toBe(5000);
    now = 5001;
    window.dispatchEvent(new Event("pageshow"));
    expect(clock.getSeconds()).toBe(5001);
    now = 5002;
    document.dispatchEvent(new Event("visibilitychange"));
    expect(clock.getSeconds()).toBe(5002);
    expect(changes).toHaveBeenCalledTimes(5);

    // An unchanged reading wakes nobody.
    window.dispatchEvent(new Event("focus"));
    expect(changes).toHaveBeenCalledTimes(5);

    clock.stop();
    const readsAtStop = read.mock.calls.length;
    now = 6000;
    vi.advanceTimersByTime(5000);
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(read).toHaveBeenCalledTimes(readsAtStop);
    expect(clock.getSeconds()).toBe(5002);
  });

  it("stands still while the host says the poster is not seen, and reads at once when it is again", () => {
    let now = 100;
    const read = vi.fn(() => now);
    window.__BRASTEL_VISIBLE__ = false; // a page created on a covered display
    const clock = new ClockSource(read, hostVisibility());
    clock.start();
    // One reading at start, so a poster uncovered later never shows the placeholder.
    expect(clock.getSeconds()).toBe(100);
    expect(clock.ticking).toBe(false);

    now = 400;
    vi.advanceTimersByTime(120_000);
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(read).toHaveBeenCalledTimes(1);
    expect(clock.getSeconds()).toBe(100);

    hostTells(true);
    expect(clock.getSeconds()).toBe(400);
    now = 401;
    vi.advanceTimersByTime(1000);
    expect(clock.getSeconds()).toBe(401);

    hostTells(false);
    const readsWhenCovered = read.mock.calls.length;
    now = 900;
    vi.advanceTimersByTime(60_000);
    expect(read).toHaveBeenCalledTimes(readsWhenCovered);

    // A reading asked for on purpose (a new snapshot to draw) still happens.
    clock.readNow();
    expect(clock.getSeconds()).toBe(900);

    clock.stop();
    hostTells(true);
    vi.advanceTimersByTime(5000);
    expect(read).toHaveBeenCalledTimes(readsWhenCovered + 1);
  });

  it.each([
    { global: undefined, detail: undefined, seen: true },
    { global: true, detail: undefined, seen: true },
    { global: false, detail: undefined, seen: false },
    { global: "no", detail: undefined, seen: true },
    { global: undefined, detail: { visible: false }, seen: false },
    { global: false, detail: { visible: true }, seen: true },
    { global: false, detail: { visible: "yes" }, seen: false },
  ])("host global $global with announcement $detail counts as seen: $seen", ({ global, detail, seen }) => {
    if (global === undefined) delete window.__BRASTEL_VISIBLE__;
    else window.__BRASTEL_VISIBLE__ = global;
    const signal = hostVisibility();
    const heard = vi.fn();
    const unsubscribe = signal.subscribe(heard);
    if (detail) window.dispatchEvent(new CustomEvent(VISIBILITY_EVENT, { detail }));
    expect(signal.isSeen()).toBe(seen);
    expect(heard).toHaveBeenCalledTimes(detail ? 1 : 0);
    unsubscribe();
  });

  it("reads local wall-clock time of day", () => {
    expect(secondsOfDayNow(new Date(2026, 9, 17, 9, 5, 7))).toBe(9 * 3600 + 5 * 60 + 7);
    expect(secondsOfDayNow(new Date(2026, 9, 17, 23, 59, 59))).toBe(86399);
  });
});
