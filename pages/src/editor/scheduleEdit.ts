// The editor's rules for changing a schedule. Every change returns a new snapshot with a
// higher edit counter: the desktop refuses a delivery whose revision is below one it has
// accepted, or equal to it with other content. The counter never falls behind the clock's
// seconds, so a schedule begun afresh in another browser (or after the browser's storage
// was cleared) still comes after what the desktop already shows.

import { chineseCatalog } from "../shared/i18n/catalog";
import { MAX_ITEMS, snapshotSchema } from "../shared/snapshot/schema";
import type { ScheduleItem, Snapshot } from "../shared/snapshot/types";
import { MINUTES_PER_DAY } from "./timeEntry";

export { parseTimeEntry, parseTimeText, normalizeTimeText, MINUTES_PER_DAY, type TimeEntry, type TimeRole } from "./timeEntry";

export const EDITOR_APP_VERSION = "0.2.14";
export const ITEM_TITLE_LIMIT = 40;
const NEW_ITEM_MINUTES = 60;
const SHORTEST_NEW_ITEM = 15;
const FIRST_START = 9 * 60;

export const TOO_MANY_ITEMS = chineseCatalog.configSchema.text1;
export const NO_FREE_TIME = "这一天已经排满，没有空闲时间可以添加日程。";
export const INVALID_TIME = "这不是一个时间。可以输入 07:30、0730、7.30，或 9-10:30 这样的时间段。";
/** Shown instead of the loader's midnight message: what the user did is end before start. */
export const END_BEFORE_START = "结束时间早于开始时间。请把结束改到开始之后。";

export type EditResult = { ok: true; snapshot: Snapshot } | { ok: false; message: string };

/** The snapshot after one edit: counter up, edit time now. */
export function touched(snapshot: Snapshot, change: (draft: Snapshot) => void, now: Date = new Date()): Snapshot {
  // The picture is shared, never copied: every undo step holds a snapshot, and a picture's
  // text runs to megabytes. Edits replace the assets list; none changes it in place.
  const draft: Snapshot = { ...snapshot, config: structuredClone(snapshot.config), assets: snapshot.assets };
  change(draft);
  draft.config.revision = Math.max(snapshot.config.revision + 1, Math.floor(now.getTime() / 1000));
  draft.config.updatedAt = now.toISOString();
  return draft;
}

export function codePointLength(text: string): number {
  return [...text].length;
}

/** An item's stored title is its title line, then its note after a line feed. */
// The note is kept exactly as typed, spaces included: it is stored on every keystroke, so
// trimming here would eat the space before each next word.
export function joinTitle(title: string, note: string): string {
  const cleanNote = note.replace(/\r\n?/g, "\n");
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
  /** Which of an item's members the messages are about ("startMinute", "endMinute", "title", ...). */
  itemFields: ReadonlyMap<number, ReadonlySet<string>>;
  /** Problems of the poster's own texts, by member ("title", "subtitle", "sideQuote"). */
  appearance: ReadonlyMap<string, readonly string[]>;
  /** Problems outside the items and texts, or about the list as a whole. */
  general: readonly string[];
}

function pushOnce<K>(map: Map<K, string[]>, key: K, message: string): void {
  const messages = map.get(key) ?? [];
  if (!messages.includes(message)) messages.push(message);
  map.set(key, messages);
}

/**
 * What the desktop's loader would refuse, found with its own schema and sorted by item so
 * the editor can mark the rows. The image itself is checked when it is chosen. The
 * loader's midnight message is told in the editor as what the user did: an end before
 * its start.
 */
export function scheduleProblems(snapshot: Snapshot): ScheduleProblems {
  const items = new Map<number, string[]>();
  const itemFields = new Map<number, Set<string>>();
  const appearance = new Map<string, string[]>();
  const general: string[] = [];
  const parsed = snapshotSchema.safeParse(snapshot);
  if (!parsed.success) {
    for (const issue of parsed.error.issues) {
      const [top, section, list, position, field] = issue.path;
      const message = issue.message === chineseCatalog.configSchema.text4 ? END_BEFORE_START : issue.message;
      if (top === "config" && section === "schedule" && list === "items" && typeof position === "number") {
        pushOnce(items, position, message);
        const fields = itemFields.get(position) ?? new Set<string>();
        if (typeof field === "string") fields.add(field);
        itemFields.set(position, fields);
      } else if (top === "config" && section === "appearance" && typeof list === "string" && ["title", "subtitle", "sideQuote"].includes(list)) {
        pushOnce(appearance, list, message);
      } else if (!general.includes(message)) {
        general.push(message);
      }
    }
  }
  return { items, itemFields, appearance, general };
}

function overlapsAny(items: readonly ScheduleItem[], start: number, end: number, except?: string): boolean {
  return items.some((item) => item.id !== except && item.startMinute < end && start < item.endMinute);
}

/**
 * A copy of an item right after it: in the stretch that follows it when that is free,
 * else in the first free stretch of its length, else at its own time (marked as an
 * overlap for the user to move).
 */
export function duplicateItem(snapshot: Snapshot, id: string, now?: Date): EditResult {
  const items = snapshot.config.schedule.items;
  const original = items.find((item) => item.id === id);
  if (!original) return { ok: true, snapshot };
  if (items.length >= MAX_ITEMS) return { ok: false, message: TOO_MANY_ITEMS };
  const length = Math.max(1, original.endMinute - original.startMinute);
  let start = original.endMinute;
  let end = start + length;
  if (end > MINUTES_PER_DAY || overlapsAny(items, start, end)) {
    const slot = freeSlot(items);
    if (slot && slot.end - slot.start >= Math.min(length, SHORTEST_NEW_ITEM)) {
      start = slot.start;
      end = Math.min(slot.start + length, MINUTES_PER_DAY);
      const blocker = byStart(items).find((item) => item.startMinute >= start && item.startMinute < end);
      if (blocker) end = blocker.startMinute;
    } else {
      start = original.startMinute;
      end = original.endMinute;
    }
  }
  const copy: ScheduleItem = { ...original, id: newItemId(items), startMinute: start, endMinute: end };
  return {
    ok: true,
    snapshot: touched(snapshot, (draft) => {
      const list = draft.config.schedule.items;
      list.splice(list.findIndex((item) => item.id === id) + 1, 0, copy);
      draft.config.schedule.items = byStart(list);
    }, now),
  };
}

/**
 * Moves an item one place earlier or later in the day by swapping it with its neighbour:
 * the two keep their lengths and the gap between them, and together cover the same
 * stretch, so times that were valid stay valid.
 */
export function moveItem(snapshot: Snapshot, id: string, direction: -1 | 1, now?: Date): Snapshot {
  const ordered = byStart(snapshot.config.schedule.items);
  const index = ordered.findIndex((item) => item.id === id);
  const other = index + direction;
  if (index < 0 || other < 0 || other >= ordered.length) return snapshot;
  const earlier = ordered[Math.min(index, other)]!;
  const later = ordered[Math.max(index, other)]!;
  const gap = later.startMinute - earlier.endMinute;
  const laterLength = later.endMinute - later.startMinute;
  const earlierLength = earlier.endMinute - earlier.startMinute;
  const movedUp = { startMinute: earlier.startMinute, endMinute: earlier.startMinute + laterLength };
  const movedDown = { startMinute: movedUp.endMinute + gap, endMinute: movedUp.endMinute + gap + earlierLength };
  return touched(snapshot, (draft) => {
    draft.config.schedule.items = byStart(
      draft.config.schedule.items.map((item) =>
        item.id === later.id ? { ...item, ...movedUp } : item.id === earlier.id ? { ...item, ...movedDown } : item,
      ),
    );
  }, now);
}

/** The day without items; the poster's texts and look stay. */
export function clearItems(snapshot: Snapshot, now?: Date): Snapshot {
  return touched(snapshot, (draft) => void (draft.config.schedule.items = []), now);
}

/** Replaces the whole day with the given items (a pasted plan). */
export function replaceItems(snapshot: Snapshot, items: readonly Omit<ScheduleItem, "id">[], now?: Date): Snapshot {
  return touched(snapshot, (draft) => {
    const made: ScheduleItem[] = [];
    for (const item of items) made.push({ ...item, id: newItemId(made) });
    draft.config.schedule.items = byStart(made);
  }, now);
}

/** The snapshot as it is delivered or exported: stamped now, by this editor. */
export function stampedForDelivery(snapshot: Snapshot, now: Date = new Date()): Snapshot {
  return { ...snapshot, appVersion: EDITOR_APP_VERSION, exportedAt: now.toISOString() };
}
