// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ClockSource, secondsOfDayNow } from "../src/shared/schedule/clockSource";

describe("ClockSource", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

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

  it("reads local wall-clock time of day", () => {
    expect(secondsOfDayNow(new Date(2026, 9, 17, 9, 5, 7))).toBe(9 * 3600 + 5 * 60 + 7);
    expect(secondsOfDayNow(new Date(2026, 9, 17, 23, 59, 59))).toBe(86399);
  });
});
