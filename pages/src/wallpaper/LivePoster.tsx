// The poster driven by the page clock. The clock reads every second, but everything the
// poster draws from it (the clock, the remaining time, the highlight, the progress bars)
// is worked out from the minute, so pixels change once a minute, all in one frame, and
// once more when an item's last minute starts (the under-a-minute text).

import { memo, useLayoutEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useClockSource, type SecondsReader, type SeenSignal } from "../shared/schedule/clockSource";
import { computeScheduleState, orderByStart, PLACEHOLDER_STATE, type ScheduleState } from "../shared/schedule/scheduleEngine";
import { remainingMinutes } from "../shared/schedule/timeText";
import type { ScheduleConfig, ScheduleItem } from "../shared/snapshot/types";
import { hostQuiet, seenWhileAwake } from "./hostQuiet";
import { hostVisibility } from "./hostVisibility";
import { WallpaperScene } from "./WallpaperScene";

const Scene = memo(WallpaperScene);

const minuteStart = (seconds: number) => Math.floor(seconds / 60) * 60;

/** Everything the poster draws at this second; equal keys draw the same poster. */
export function posterKey(items: readonly ScheduleItem[], seconds: number | null): string {
  if (seconds === null) return "unread";
  const state = computeScheduleState(items, seconds);
  const past = orderByStart(items).filter((item) => seconds >= item.endMinute * 60).length;
  const left = state.remainingSeconds === null ? "" : remainingMinutes(state.remainingSeconds);
  return [state.phase, state.activeId, state.nextId, state.nextDayOffset, left, Math.floor(seconds / 60), past].join("|");
}

/**
 * The state as drawn: exact, except that the progress is the one at the start of the
 * minute, so the bars move with the clock and not on their own in between.
 */
export function drawnState(items: readonly ScheduleItem[], seconds: number): ScheduleState {
  const state = computeScheduleState(items, seconds);
  return state.progress === null ? state : { ...state, progress: computeScheduleState(items, minuteStart(seconds)).progress };
}

export interface LivePosterProps {
  config: ScheduleConfig;
  backgroundImage: string | null;
  /** The clock reading; the local wall clock unless a test gives its own. */
  readSeconds?: SecondsReader;
  /** Whether the poster can be seen; the host's word (seen, and the session awake) unless a test gives its own. */
  seen?: SeenSignal;
}

export function LivePoster({ config, backgroundImage, readSeconds, seen }: LivePosterProps) {
  const [seenSignal] = useState(() => seen ?? seenWhileAwake(hostVisibility(), hostQuiet()));
  const clock = useClockSource(readSeconds, seenSignal);
  // A new snapshot is drawn at the current time even while the clock stands still unseen.
  useLayoutEffect(() => clock.readNow(), [clock, config]);
  const items = config.schedule.items;
  const key = useSyncExternalStore(clock.subscribe, () => posterKey(items, clock.getSeconds()));
  const { state, seconds } = useMemo((): { state: ScheduleState; seconds: number | null } => {
    const seconds = clock.getSeconds();
    return { state: seconds === null ? PLACEHOLDER_STATE : drawnState(items, seconds), seconds };
    // The key stands for everything drawn from the clock.
  }, [key, items, clock]);
  return <Scene config={config} backgroundImage={backgroundImage} state={state} secondsOfDay={seconds} />;
}
