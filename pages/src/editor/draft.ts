// The editor's working copy of the day. It is kept exactly as the user left it, problems
// included: a schedule the desktop would refuse (overlapping items, a title that is too
// long) and text in a time box that is not a time yet. Only what is delivered or exported
// has to pass the desktop's loader.

import { defaultSnapshot } from "../shared/snapshot/defaults";
import type { Locale } from "../shared/i18n/locale-store";
import type { Snapshot } from "../shared/snapshot/types";
import { RECORD_KEYS, type RecordStore } from "./editorStorage";
import { touched } from "./scheduleEdit";

export const DRAFT_VERSION = 1;

export interface Draft {
  snapshot: Snapshot;
  /** Text in a time box that has not become a time, by `timeBoxKey`. */
  timeTexts: Readonly<Record<string, string>>;
}

export function timeBoxKey(itemId: string, role: "start" | "end"): string {
  return `${itemId}:${role}`;
}

interface StoredDraft extends Draft {
  version: typeof DRAFT_VERSION;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const isString = (value: unknown): value is string => typeof value === "string";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isBoolean = (value: unknown): value is boolean => typeof value === "boolean";

/**
 * Whether a kept value has the snapshot's shape (members and their types), whatever the
 * values: the editor can show and mark anything of that shape. Bounds and rules are the
 * loader's business, and the rows show what it says.
 */
export function hasSnapshotShape(value: unknown): value is Snapshot {
  if (!isObject(value) || !isObject(value.config) || !Array.isArray(value.assets)) return false;
  const { config } = value;
  if (!isObject(config.schedule) || !Array.isArray(config.schedule.items)) return false;
  const itemsSound = config.schedule.items.every(
    (item: unknown) => isObject(item) && isString(item.id) && isNumber(item.startMinute) && isNumber(item.endMinute) && isString(item.title) && isString(item.icon),
  );
  const appearance = config.appearance;
  if (!itemsSound || !isObject(appearance) || !isObject(appearance.background) || !isObject(appearance.safeArea)) return false;
  const background = appearance.background;
  const textsSound = ["title", "subtitle", "sideQuote", "anchor", "fontScale", "accent"].every((key) => isString(appearance[key]));
  const numbersSound =
    isNumber(appearance.cardOpacity) &&
    ["positionX", "positionY", "zoom", "brightness", "blurPx", "overlayOpacity"].every((key) => isNumber(background[key])) &&
    isString(background.kind) &&
    (background.assetId === null || isString(background.assetId));
  const display = config.display;
  const displaySound = isObject(display) && ["showClock", "showCurrentTask", "showRemaining", "showNextTask", "showProgress"].every((key) => isBoolean(display[key]));
  const assetsSound = value.assets.every((asset: unknown) => isObject(asset) && isString(asset.dataUrl) && isString(asset.id));
  return textsSound && numbersSound && displaySound && assetsSound && isNumber(config.revision);
}

/** A kept draft as it was left, or null when the record is not one. */
export function readDraft(value: unknown): Draft | null {
  if (!isObject(value) || value.version !== DRAFT_VERSION || !hasSnapshotShape(value.snapshot)) return null;
  const timeTexts: Record<string, string> = {};
  if (isObject(value.timeTexts)) {
    for (const [key, text] of Object.entries(value.timeTexts)) if (isString(text)) timeTexts[key] = text;
  }
  return { snapshot: value.snapshot, timeTexts };
}

/**
 * A draft brought back by undo or redo, as the next edit: its revision still goes up (and
 * never falls behind the clock's seconds), since the desktop takes no revision below one it
 * has shown, and the content is what it was.
 */
export function asNextEdit(restored: Draft, previous: Draft, now: Date = new Date()): Draft {
  const revision = Math.max(previous.snapshot.config.revision + 1, restored.snapshot.config.revision, Math.floor(now.getTime() / 1000));
  const config = { ...restored.snapshot.config, revision, updatedAt: now.toISOString() };
  return { ...restored, snapshot: { ...restored.snapshot, config } };
}

export function storedDraft(draft: Draft): StoredDraft {
  return { version: DRAFT_VERSION, snapshot: draft.snapshot, timeTexts: draft.timeTexts };
}

export type DraftOrigin = "kept" | "earlier" | "sample";

/** Where a kept record the editor cannot read is put aside before anything replaces it. */
export const UNREADABLE_DRAFT_KEY = "draft-unreadable";
export const DRAFT_PUT_ASIDE = "上次的草稿无法读取，已在这个浏览器中另存一份，没有删除。";

/**
 * The draft this browser left, else the schedule an earlier editor kept, else, for a
 * browser that never had either, the sample day with its revision already on the clock.
 * A kept draft that cannot be read is never overwritten: it is copied aside first.
 */
export async function loadDraft(store: RecordStore, locale: Locale): Promise<{ draft: Draft; origin: DraftOrigin; putAside: boolean }> {
  const stored = await store.get<unknown>(RECORD_KEYS.draft);
  const kept = readDraft(stored);
  if (kept) return { draft: kept, origin: "kept", putAside: false };
  const putAside = stored !== undefined;
  if (putAside) await store.put(UNREADABLE_DRAFT_KEY, stored);
  const earlier = await store.get<unknown>(RECORD_KEYS.schedule);
  if (hasSnapshotShape(earlier)) return { draft: { snapshot: earlier, timeTexts: {} }, origin: "earlier", putAside };
  return { draft: { snapshot: touched(defaultSnapshot(locale), () => undefined), timeTexts: {} }, origin: "sample", putAside };
}

export type SaveState = "saved" | "saving" | "failed";

/**
 * Writes every change as it comes, one write at a time; a change that arrives while a
 * write runs is written next, and only the newest one waiting is kept.
 */
export class DraftSaver {
  private waiting: Draft | null = null;
  private running: Promise<void> | null = null;

  constructor(
    private readonly store: RecordStore,
    private readonly onState: (state: SaveState, error?: unknown) => void,
  ) {}

  save(draft: Draft): Promise<void> {
    this.waiting = draft;
    this.onState("saving");
    if (!this.running) this.running = this.drain();
    return this.running;
  }

  /** Resolves once everything handed over so far is written (or has failed). */
  flushed(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private async drain(): Promise<void> {
    let failure: unknown = null;
    while (this.waiting) {
      const next = this.waiting;
      this.waiting = null;
      try {
        await this.store.put(RECORD_KEYS.draft, storedDraft(next));
        failure = null;
      } catch (error) {
        failure = error;
      }
    }
    this.running = null;
    if (failure === null) this.onState("saved");
    else this.onState("failed", failure);
  }
}
