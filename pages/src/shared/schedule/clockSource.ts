// The poster's clock: the local seconds of the day, read once a second and again whenever
// the page comes back (focus, shown again, visibility change) so a woken machine shows the
// right item at once instead of up to a second late. While nobody can see the poster the
// clock stands still: a covered, locked or sleeping display gets no periodic drawing.

import { useEffect, useState } from "react";

export type SecondsReader = () => number;

/** Local wall-clock time of day in whole seconds, 0–86399. */
export function secondsOfDayNow(now: Date = new Date()): number {
  return now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
}

export const TICK_MS = 1000;

/** Whether the drawing can be seen at all, and news when that changes. */
export interface SeenSignal {
  isSeen(): boolean;
  subscribe(listener: () => void): () => void;
}

export const ALWAYS_SEEN: SeenSignal = {
  isSeen: () => true,
  subscribe: () => () => undefined,
};

export class ClockSource {
  private seconds: number | null = null;
  private readonly listeners = new Set<() => void>();
  private stopListening: (() => void) | null = null;
  private stopTicking: (() => void) | null = null;

  constructor(
    private readonly read: SecondsReader = secondsOfDayNow,
    private readonly seen: SeenSignal = ALWAYS_SEEN,
  ) {}

  /** The last reading, or null before the first one. */
  readonly getSeconds = (): number | null => this.seconds;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get running(): boolean {
    return this.stopListening !== null;
  }

  /** Whether the clock reads once a second now (it is running and its poster is seen). */
  get ticking(): boolean {
    return this.stopTicking !== null;
  }

  start(): void {
    if (this.stopListening) return;
    const comeBack = () => {
      if (this.seen.isSeen()) this.readNow();
    };
    window.addEventListener("focus", comeBack);
    window.addEventListener("pageshow", comeBack);
    document.addEventListener("visibilitychange", comeBack);
    const stopWatchingSeen = this.seen.subscribe(() => this.followSeen(true));
    this.stopListening = () => {
      window.removeEventListener("focus", comeBack);
      window.removeEventListener("pageshow", comeBack);
      document.removeEventListener("visibilitychange", comeBack);
      stopWatchingSeen();
    };
    // The first reading is taken even when the poster starts unseen, so it never shows "--:--".
    this.readNow();
    this.followSeen(false);
  }

  stop(): void {
    this.stopTicking?.();
    this.stopTicking = null;
    this.stopListening?.();
    this.stopListening = null;
  }

  /** Reads the clock at once; listeners hear of it only when the reading changed. */
  readNow(): void {
    const next = this.read();
    if (next === this.seconds) return;
    this.seconds = next;
    for (const listener of [...this.listeners]) listener();
  }

  /** Ticks while seen; a poster seen again shows the time at once, not up to a second later. */
  private followSeen(readWhenSeenAgain: boolean): void {
    if (!this.stopListening) return;
    const seen = this.seen.isSeen();
    if (seen && !this.stopTicking) {
      const timer = setInterval(() => this.readNow(), TICK_MS);
      this.stopTicking = () => clearInterval(timer);
      if (readWhenSeenAgain) this.readNow();
    } else if (!seen && this.stopTicking) {
      this.stopTicking();
      this.stopTicking = null;
    }
  }
}

/** A clock that runs while the calling component is mounted. */
export function useClockSource(read: SecondsReader = secondsOfDayNow, seen: SeenSignal = ALWAYS_SEEN): ClockSource {
  const [clock] = useState(() => new ClockSource(read, seen));
  useEffect(() => {
    clock.start();
    return () => clock.stop();
  }, [clock]);
  return clock;
}
