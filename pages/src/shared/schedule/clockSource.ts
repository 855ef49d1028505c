// The poster's clock: the local seconds of the day, read once a second and again whenever
// the page comes back (focus, shown again, visibility change) so a woken machine shows the
// right item at once instead of up to a second late.

import { useEffect, useState } from "react";

export type SecondsReader = () => number;

/** Local wall-clock time of day in whole seconds, 0–86399. */
export function secondsOfDayNow(now: Date = new Date()): number {
  return now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
}

export const TICK_MS = 1000;

export class ClockSource {
  private seconds: number | null = null;
  private readonly listeners = new Set<() => void>();
  private stopTicking: (() => void) | null = null;

  constructor(private readonly read: SecondsReader = secondsOfDayNow) {}

  /** The last reading, or null before the first one. */
  readonly getSeconds = (): number | null => this.seconds;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get running(): boolean {
    return this.stopTicking !== null;
  }

  start(): void {
    if (this.stopTicking) return;
    const update = () => this.update();
    const timer = setInterval(update, TICK_MS);
    window.addEventListener("focus", update);
    window.addEventListener("pageshow", update);
    document.addEventListener("visibilitychange", update);
    this.stopTicking = () => {
      clearInterval(timer);
      window.removeEventListener("focus", update);
      window.removeEventListener("pageshow", update);
      document.removeEventListener("visibilitychange", update);
    };
    update();
  }

  stop(): void {
    this.stopTicking?.();
    this.stopTicking = null;
  }

  private update(): void {
    const next = this.read();
    if (next === this.seconds) return;
    this.seconds = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** A clock that runs while the calling component is mounted. */
export function useClockSource(read: SecondsReader = secondsOfDayNow): ClockSource {
  const [clock] = useState(() => new ClockSource(read));
  useEffect(() => {
    clock.start();
    return () => clock.stop();
  }, [clock]);
  return clock;
}
