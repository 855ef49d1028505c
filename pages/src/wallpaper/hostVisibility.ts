// Whether the host says this wallpaper can be seen. The host sets `__BRASTEL_VISIBLE__` and
// then announces "brastel:visibility" with the same answer when a display is covered, locked
// or asleep and again after every page load; a page it never told counts as seen.

import type { SeenSignal } from "../shared/schedule/clockSource";
import { hostAnnouncement } from "./hostAnnouncement";

declare global {
  interface Window {
    __BRASTEL_VISIBLE__?: unknown;
  }
}

export const VISIBILITY_EVENT = "brastel:visibility";

export function hostVisibility(target: Window = window): SeenSignal {
  const visibility = hostAnnouncement(target, VISIBILITY_EVENT, "visible");
  return {
    isSeen: () => visibility.announced() ?? target.__BRASTEL_VISIBLE__ !== false,
    subscribe: (listener) => visibility.subscribe(listener),
  };
}
