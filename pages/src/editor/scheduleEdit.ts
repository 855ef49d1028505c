// The editor's rules for changing a schedule. Every change returns a new snapshot with a
// higher edit counter: the desktop refuses a delivery whose revision is below one it has
// accepted, or equal to it with other content. The counter never falls behind the clock's
// seconds, so a schedule begun afresh in another browser (or after the browser's storage
// was cleared) still comes after what the desktop already shows.

import { chineseCatalog } from "../shared/i18n/catalog";
import { MAX_ITEMS, snapshotSchema } from "../shared/snapshot/schema";
import type { ScheduleItem, Snapshot } from "../shared/snapshot/types";

export const EDITOR_APP_VERSION = "0.2.14";
export const ITEM_TITLE_LIMIT = 40;
export const MINUTES_PER_DAY = 1440;
const NEW_ITEM_MINUTES = 60;
const SHORTEST_NEW_ITEM = 15;
const FIRST_START = 9 * 60;

export const TOO_MANY_ITEMS = chineseCatalog.configSchema.text1;
export const NO_FREE_TIME = "这一天已经排满，没有空闲时间可以添加日程。";
export const INVALID_TIME = "请用 00:00–24:00 的格式输入时间。";

export type EditResult = { ok: true; snapshot: Snapshot } | { ok: false; message: string };

/** The snapshot after one edit: counter up, edit time now. */
export function touched(snapshot: Snapshot, change: (draft: Snapshot) => void, now: Date = new Date()): Snapshot {
  const draft = structuredClone(snapshot);
  change(draft);
  draft.config.revision = Math.max(snapshot.config.revision + 1, Math.floor(now.getTime() / 1000));
  draft.config.updatedAt = now.toISOString();
  return draft;
}

/** "HH:MM" to minutes after midnight; "24:00" only where an end is meant. Null when unreadable. */
export function parseTimeText(text: string, role: "start" | "end"): number | null {
  const match = /^\s*([0-9]{1,2})[:：]([0-9]{2})\s*$/.exec(text);
  if (!match) return null;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  if (minutes > 59) return null;
  const total = hours * 60 + minutes;
  if (role === "start" ? total > MINUTES_PER_DAY - 1 : total < 1 || total > MINUTES_PER_DAY) return null;
  return total;
}

export function codePointLength(text: string): number {
  return [...text].length;
}

/** An item's stored title is its title line, then its note after a line feed. */
export function joinTitle(title: string, note: string): string {
  const cleanNote = note.replace(/\r\n?/g, "\n").trim();
  const cleanTitle = title.replace(/[\r\n]+/g, " ");
  return cleanNote === "" ? cleanTitle : `${cleanTitle}\n${cleanNote}`;
}

export function splitTitle(stored: string): { title: string; note: string } {
  const end = stored.indexOf("\n");
  return end < 0 ? { title: stored, note: "" } : { title: stored.slice(0, end), note: stored.slice(end + 1) };
}

function byStart(items: readonly ScheduleItem[]): ScheduleItem[] {
  return [...items].sort((a, b) => a.startMinute - b.startMinute);
}

/** The first free stretch: after the last item if there is room, else the first gap long enough. */
function freeSlot(items: readonly ScheduleItem[]): { start: number; end: number } | null {
  if (items.length === 0) return { start: FIRST_START, end: FIRST_START + NEW_ITEM_MINUTES };
  const ordered = byStart(items);
  const lastEnd = Math.max(...ordered.map((item) => item.endMinute));
  if (MINUTES_PER_DAY - lastEnd >= SHORTEST_NEW_ITEM) {
    return { start: lastEnd, end: Math.min(lastEnd + NEW_ITEM_MINUTES, MINUTES_PER_DAY) };
  }
  let previousEnd = 0;
  for (const item of ordered) {
    if (item.startMinute - previousEnd >= SHORTEST_NEW_ITEM) {
      return { start: previousEnd, end: Math.min(previousEnd + NEW_ITEM_MINUTES, item.startMinute) };
    }
    previousEnd = Math.max(previousEnd, item.endMinute);
  }
  return null;
}

export function newItemId(items: readonly ScheduleItem[], random: () => string = () => crypto.randomUUID()): string {
  const taken = new Set(items.map((item) => item.id));
  let id = `item-${random().slice(0, 8)}`;
  while (taken.has(id)) id = `item-${random().slice(0, 8)}`;
  return id;
}

export function addItem(snapshot: Snapshot, title: string, now?: Date): EditResult {
  const items = snapshot.config.schedule.items;
  if (items.length >= MAX_ITEMS) return { ok: false, message: TOO_MANY_ITEMS };
  const slot = freeSlot(items);
  if (!slot) return { ok: false, message: NO_FREE_TIME };
  const item: ScheduleItem = { id: newItemId(items), startMinute: slot.start, endMinute: slot.end, title, icon: "dot" };
  return { ok: true, snapshot: touched(snapshot, (draft) => draft.config.schedule.items.push(item), now) };
}

export function removeItem(snapshot: Snapshot, id: string, now?: Date): Snapshot {
  return touched(snapshot, (draft) => {
    draft.config.schedule.items = draft.config.schedule.items.filter((item) => item.id !== id);
  }, now);
}

export type ItemChange = Partial<Pick<ScheduleItem, "startMinute" | "endMinute" | "title" | "icon">>;

export function updateItem(snapshot: Snapshot, id: string, change: ItemChange, now?: Date): Snapshot {
  return touched(snapshot, (draft) => {
    draft.config.schedule.items = draft.config.schedule.items.map((item) => (item.id === id ? { ...item, ...change } : item));
  }, now);
}

/** Items in time order, so the list reads like the poster; equal starts keep their order. */
export function sortItems(snapshot: Snapshot, now?: Date): Snapshot {
  const items = snapshot.config.schedule.items;
  const ordered = byStart(items);
  if (ordered.every((item, index) => item === items[index])) return snapshot;
  return touched(snapshot, (draft) => {
    draft.config.schedule.items = byStart(draft.config.schedule.items);
  }, now);
}

export interface ScheduleProblems {
  /** Messages per stored item position. */
  items: ReadonlyMap<number, readonly string[]>;
  /** Problems outside the items, or about the list as a whole. */
  general: readonly string[];
}

/**
 * What the desktop's loader would refuse, found with its own schema and sorted by item so
 * the editor can mark the rows. The image itself is checked when it is chosen.
 */
export function scheduleProblems(snapshot: Snapshot): ScheduleProblems {
  const items = new Map<number, string[]>();
  const general: string[] = [];
  const parsed = snapshotSchema.safeParse(snapshot);
  if (!parsed.success) {
    for (const issue of parsed.error.issues) {
      const [top, section, list, position] = issue.path;
      if (top === "config" && section === "schedule" && list === "items" && typeof position === "number") {
        const messages = items.get(position) ?? [];
        if (!messages.includes(issue.message)) messages.push(issue.message);
        items.set(position, messages);
      } else if (!general.includes(issue.message)) {
        general.push(issue.message);
      }
    }
  }
  return { items, general };
}

/** The snapshot as it is delivered or exported: stamped now, by this editor. */
export function stampedForDelivery(snapshot: Snapshot, now: Date = new Date()): Snapshot {
  return { ...snapshot, appVersion: EDITOR_APP_VERSION, exportedAt: now.toISOString() };
}
