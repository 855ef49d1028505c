// Backups and named plans. A backup is the very file the desktop's control window imports
// (format "brastel.backup"), so it is written only once the desktop's loader takes it, and
// a file read back goes through that loader, with its messages.

import type { SnapshotLoader } from "../shared/snapshot/loader";
import type { Snapshot } from "../shared/snapshot/types";
import { RECORD_KEYS, type RecordStore } from "./editorStorage";
import { stampedForDelivery, touched } from "./scheduleEdit";

export const BACKUP_FILE_LIMIT = 15 * 1024 * 1024;
export const BACKUP_TOO_LARGE = "配置文件不能超过 15 MiB。";
export const PLAN_NAME_LIMIT = 40;
export const PLAN_NAME_MISSING = "请给方案起个名字。";

/** The backup's text and file name, or the loader's message when the plan is not deliverable. */
export async function exportBackup(snapshot: Snapshot, loader: SnapshotLoader, now: Date = new Date()): Promise<{ name: string; text: string }> {
  const checked = await loader.checkObject(stampedForDelivery(snapshot, now));
  const day = now.toISOString().slice(0, 10);
  return { name: `morvane-backup-${day}.json`, text: JSON.stringify(checked, null, 2) };
}

/**
 * A backup file's plan for the editor. Its revision moves past the one being edited, so
 * applying it after an import is a new edit to the desktop too.
 */
export async function importBackup(file: { size: number; text(): Promise<string> }, loader: SnapshotLoader, current: Snapshot, now: Date = new Date()): Promise<Snapshot> {
  if (file.size > BACKUP_FILE_LIMIT) throw new Error(BACKUP_TOO_LARGE);
  return continuing(await loader.checkText(await file.text()), current, now);
}

export interface SavedPlan {
  name: string;
  savedAt: string;
  snapshot: Snapshot;
}

export async function readPlans(store: RecordStore): Promise<SavedPlan[]> {
  const kept = await store.get<unknown>(RECORD_KEYS.plans);
  if (!Array.isArray(kept)) return [];
  return kept.filter(
    (plan): plan is SavedPlan => typeof plan?.name === "string" && typeof plan?.savedAt === "string" && typeof plan?.snapshot === "object" && plan.snapshot !== null,
  );
}

/** The plans with this one kept under its name (replacing a plan of the same name). */
export function withPlan(plans: readonly SavedPlan[], name: string, snapshot: Snapshot, now: Date = new Date()): SavedPlan[] {
  const clean = name.trim();
  if (clean === "") throw new Error(PLAN_NAME_MISSING);
  const plan: SavedPlan = { name: [...clean].slice(0, PLAN_NAME_LIMIT).join(""), savedAt: now.toISOString(), snapshot: structuredClone(snapshot) };
  return [...plans.filter((kept) => kept.name !== plan.name), plan].sort((a, b) => a.name.localeCompare(b.name));
}

/** A kept plan as the editor's next edit: its revision continues from the plan being edited. */
export function openPlan(plan: SavedPlan, current: Snapshot, now: Date = new Date()): Snapshot {
  return continuing(structuredClone(plan.snapshot), current, now);
}

/** `next` as one more edit after `current`: its revision above both. */
function continuing(next: Snapshot, current: Snapshot, now: Date): Snapshot {
  next.config.revision = Math.max(next.config.revision, current.config.revision);
  return touched(next, () => undefined, now);
}

/** Hands a text to the browser as a download. */
export function downloadText(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = name;
  anchor.rel = "noopener";
  document.body.append(anchor);
  anchor.click();
  anchor.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
