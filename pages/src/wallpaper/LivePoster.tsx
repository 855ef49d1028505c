// The poster driven by the page clock. The clock ticks every second, but the poster's
// texts change at most once a minute (and once more when the last minute of an item
// starts), so the scene is redrawn only when what it shows changes; the progress bars
// follow the seconds on their own through the seconds feed.

import { memo, useMemo, useSyncExternalStore } from "react";
import { useClockSource, type SecondsReader } from "../shared/schedule/clockSource";
import { computeScheduleState, orderByStart, PLACEHOLDER_STATE, type ScheduleState } from "../shared/schedule/scheduleEngine";
import { remainingMinutes } from "../shared/schedule/timeText";
import type { ScheduleConfig, ScheduleItem } from "../shared/snapshot/types";
import { SecondsFeedContext, WallpaperScene } from "./WallpaperScene";

const Scene = memo(WallpaperScene);

/** Everything the poster's texts and classes depend on at this second; equal keys draw the same poster. */
export function posterKey(items: readonly ScheduleItem[], seconds: number | null): string {
  if (seconds === null) return "unread";
  const state = computeScheduleState(items, seconds);
  const past = orderByStart(items).filter((item) => seconds >= item.endMinute * 60).length;
  const left = state.remainingSeconds === null ? "" : remainingMinutes(state.remainingSeconds);
  return [state.phase, state.activeId, state.nextId, state.nextDayOffset, left, Math.floor(seconds / 60), past].join("|");
}

export interface LivePosterProps {
  config: ScheduleConfig;
  backgroundImage: string | null;
  /** The clock reading; the local wall clock unless a test gives its own. */
  readSeconds?: SecondsReader;
}

export function LivePoster({ config, backgroundImage, readSeconds }: LivePosterProps) {
  const clock = useClockSource(readSeconds);
  const items = config.schedule.items;
  const key = useSyncExternalStore(clock.subscribe, () => posterKey(items, clock.getSeconds()));
  const { state, seconds } = useMemo((): { state: ScheduleState; seconds: number | null } => {
    const seconds = clock.getSeconds();
    return { state: seconds === null ? PLACEHOLDER_STATE : computeScheduleState(items, seconds), seconds };
    // The key stands for everything drawn from the clock.
  }, [key, items, clock]);
  return (
    <SecondsFeedContext.Provider value={clock}>
      <Scene config={config} backgroundImage={backgroundImage} state={state} secondsOfDay={seconds} />
    </SecondsFeedContext.Provider>
  );
}
