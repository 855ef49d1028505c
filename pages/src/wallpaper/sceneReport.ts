// What the page tells the host about the poster it shows: its heartbeat and its proof
// of a clean drawing.

import { secondsOfDayNow } from "../shared/schedule/clockSource";
import { sceneOverflows } from "./overflow";

export type LoadPhase = "loading" | "ready" | "error";

export interface LoadRecord {
  generation: number;
  phase: LoadPhase;
  error: string | null;
}

export interface SceneReport {
  generation: number;
  width: number;
  height: number;
  dpr: number;
  activeId: string | null;
  phase: string;
  clockText: string;
  secondsOfDay: number;
  overflow: boolean;
  renderedAt: string;
  error: string | null;
}

export const SCENE_SELECTOR = ".wallpaper-scene";

export function buildSceneReport(
  record: LoadRecord,
  scene: HTMLElement | null,
  now: Date = new Date(),
  secondsOfDay: number = secondsOfDayNow(now),
): SceneReport {
  const box = scene?.getBoundingClientRect();
  return {
    generation: record.generation,
    width: box ? Math.round(box.width) : 0,
    height: box ? Math.round(box.height) : 0,
    dpr: window.devicePixelRatio,
    activeId: scene?.querySelector(".schedule-card.is-active")?.getAttribute("data-task-id") ?? null,
    phase: record.phase === "ready" ? (scene?.getAttribute("data-phase") ?? "loading") : record.phase,
    clockText: scene?.querySelector(".status-clock")?.textContent?.trim() ?? "",
    secondsOfDay,
    overflow: scene ? sceneOverflows(scene) : true,
    renderedAt: now.toISOString(),
    error: record.error,
  };
}
