// The poster's view of "now": which item of the day runs, how far it has come and what
// comes next. Pure: the same items and seconds always give the same state.

import { messages } from "../i18n/messages";

export type SchedulePhase = "empty" | "before" | "active" | "gap" | "after";

/** The parts of a schedule item the engine needs; a full `ScheduleItem` fits. */
export interface TimedItem {
  id: string;
  startMinute: number;
  endMinute: number;
}

export interface ScheduleState {
  phase: SchedulePhase;
  activeId: string | null;
  nextId: string | null;
  nextDayOffset: 0 | 1;
  remainingSeconds: number | null;
  progress: number | null;
}

export const SECONDS_PER_DAY = 86400;

/** Shown until the clock has been read for the first time. */
export const PLACEHOLDER_STATE: Readonly<ScheduleState> = Object.freeze({
  phase: "before",
  activeId: null,
  nextId: "task-01",
  nextDayOffset: 0,
  remainingSeconds: null,
  progress: null,
});

export class SecondsOfDayError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SecondsOfDayError";
  }
}

/** Items by start time; `Array.prototype.sort` is stable, so equal starts keep their stored order. */
export function orderByStart<T extends TimedItem>(items: readonly T[]): T[] {
  return [...items].sort((a, b) => a.startMinute - b.startMinute);
}

export function isValidSecondsOfDay(seconds: number): boolean {
  return Number.isFinite(seconds) && seconds >= 0 && seconds < SECONDS_PER_DAY;
}

/**
 * The state at `seconds` after local midnight. Seconds outside 0 ≤ s < 86400 throw a
 * `SecondsOfDayError` whose message is in the page language of that moment.
 */
export function computeScheduleState(items: readonly TimedItem[], seconds: number): ScheduleState {
  if (!isValidSecondsOfDay(seconds)) throw new SecondsOfDayError(messages.scheduleEngine.text1);
  const ordered = orderByStart(items);
  if (ordered.length === 0) {
    return { phase: "empty", activeId: null, nextId: null, nextDayOffset: 0, remainingSeconds: null, progress: null };
  }
  const first = ordered[0]!;
  const last = ordered.length - 1;
  const activeIndex = ordered.findIndex((item) => item.startMinute * 60 <= seconds && seconds < item.endMinute * 60);
  if (activeIndex >= 0) {
    const active = ordered[activeIndex]!;
    const wraps = activeIndex === last;
    const start = active.startMinute * 60;
    const length = (active.endMinute - active.startMinute) * 60;
    return {
      phase: "active",
      activeId: active.id,
      nextId: wraps ? first.id : ordered[activeIndex + 1]!.id,
      nextDayOffset: wraps ? 1 : 0,
      remainingSeconds: active.endMinute * 60 - seconds,
      progress: Math.min(1, Math.max(0, (seconds - start) / length)),
    };
  }
  const upcoming = ordered.find((item) => item.startMinute * 60 > seconds);
  const phase: SchedulePhase = seconds < first.startMinute * 60 ? "before" : upcoming ? "gap" : "after";
  return {
    phase,
    activeId: null,
    nextId: (upcoming ?? first).id,
    nextDayOffset: upcoming ? 0 : 1,
    remainingSeconds: null,
    progress: null,
  };
}
