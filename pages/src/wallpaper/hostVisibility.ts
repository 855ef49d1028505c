// Whether the host says this wallpaper can be seen. The host sets `__BRASTEL_VISIBLE__` and
// then announces "brastel:visibility" with the same answer when a display is covered, locked
// or asleep and again after every page load; a page it never told counts as seen.

import type { SeenSignal } from "../shared/schedule/clockSource";

declare global {
  interface Window {
    __BRASTEL_VISIBLE__?: unknown;
  }
}

export const VISIBILITY_EVENT = "brastel:visibility";

function announcedVisible(event: Event): boolean | null {
  const detail: unknown = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "object" || detail === null || !("visible" in detail)) return null;
  return typeof detail.visible === "boolean" ? detail.visible : null;
}

export function hostVisibility(target: Window = window): SeenSignal {
  // The newest announcement wins; before any (or after one without an answer), the global.
  let announced: boolean | null = null;
  return {
    isSeen: () => announced ?? target.__BRASTEL_VISIBLE__ !== false,
    subscribe(listener) {
      const onAnnouncement = (event: Event) => {
        announced = announcedVisible(event);
        listener();
      };
      target.addEventListener(VISIBILITY_EVENT, onAnnouncement);
      return () => target.removeEventListener(VISIBILITY_EVENT, onAnnouncement);
    },
  };
}
