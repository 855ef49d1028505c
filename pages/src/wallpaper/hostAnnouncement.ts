// A yes-or-no the host keeps in a global and announces with a window event whose detail holds
// the same answer under one member. The newest announcement wins; before any (or after one
// without a yes-or-no), the global.

export interface HostAnnouncement {
  /** The newest announced answer, or null when there is none to go by. */
  announced(): boolean | null;
  subscribe(listener: () => void): () => void;
}

function answerOf(event: Event, member: string): boolean | null {
  const detail: unknown = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "object" || detail === null || !(member in detail)) return null;
  const value = (detail as Record<string, unknown>)[member];
  return typeof value === "boolean" ? value : null;
}

export function hostAnnouncement(target: Window, eventName: string, member: string): HostAnnouncement {
  let announced: boolean | null = null;
  return {
    announced: () => announced,
    subscribe(listener) {
      const onAnnouncement = (event: Event) => {
        announced = answerOf(event, member);
        listener();
      };
      target.addEventListener(eventName, onAnnouncement);
      return () => target.removeEventListener(eventName, onAnnouncement);
    },
  };
}
