// Whether the host says the whole session is quiet: the system is about to sleep, the
// session is locked or the displays are switched off. The host sets `__MORVANE_QUIET__` and
// announces "morvane:quiet" with the same answer. While quiet the page neither draws the
// clock nor keeps its heartbeat (the host does not expect one), but still draws and reports
// a new snapshot; once the session wakes it reads the clock and reports at once.

import type { SeenSignal } from "../shared/schedule/clockSource";
import { hostAnnouncement } from "./hostAnnouncement";

declare global {
  interface Window {
    __MORVANE_QUIET__?: unknown;
  }
}

export const QUIET_EVENT = "morvane:quiet";

export interface QuietSignal {
  isQuiet(): boolean;
  subscribe(listener: () => void): () => void;
}

export function hostQuiet(target: Window = window): QuietSignal {
  const quiet = hostAnnouncement(target, QUIET_EVENT, "quiet");
  return {
    isQuiet: () => quiet.announced() ?? target.__MORVANE_QUIET__ === true,
    subscribe: (listener) => quiet.subscribe(listener),
  };
}

/** Seen while `seen` says so and the session is not quiet. */
export function seenWhileAwake(seen: SeenSignal, quiet: QuietSignal): SeenSignal {
  return {
    isSeen: () => seen.isSeen() && !quiet.isQuiet(),
    subscribe(listener) {
      const stopSeen = seen.subscribe(listener);
      const stopQuiet = quiet.subscribe(listener);
      return () => {
        stopSeen();
        stopQuiet();
      };
    },
  };
}
