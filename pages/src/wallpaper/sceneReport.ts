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

/** What a report reads from the drawn scene; null when no scene is drawn. */
export interface SceneMeasurement {
  width: number;
  height: number;
  activeId: string | null;
  phase: string | null;
  clockText: string;
  overflow: boolean;
}

export function measureScene(scene: HTMLElement | null): SceneMeasurement | null {
  if (!scene) return null;
  const box = scene.getBoundingClientRect();
  return {
    width: Math.round(box.width),
    height: Math.round(box.height),
    activeId: scene.querySelector(".schedule-card.is-active")?.getAttribute("data-task-id") ?? null,
    phase: scene.getAttribute("data-phase"),
    clockText: scene.querySelector(".status-clock")?.textContent?.trim() ?? "",
    overflow: sceneOverflows(scene),
  };
}

export function buildSceneReport(
  record: LoadRecord,
  scene: SceneMeasurement | null,
  now: Date = new Date(),
  secondsOfDay: number = secondsOfDayNow(now),
): SceneReport {
  return {
    generation: record.generation,
    width: scene?.width ?? 0,
    height: scene?.height ?? 0,
    dpr: window.devicePixelRatio,
    activeId: scene?.activeId ?? null,
    phase: record.phase === "ready" ? (scene?.phase ?? "loading") : record.phase,
    clockText: scene?.clockText ?? "",
    secondsOfDay,
    overflow: scene?.overflow ?? true,
    renderedAt: now.toISOString(),
    error: record.error,
  };
}

/**
 * The scene inside a page, measured again only when something may have changed it: anything
 * in the page's tree, the scene's size, a font that finished loading, or a caller that knows
 * more (a resize, a new snapshot). A poster nobody sees changes nothing, so its two-second
 * reports cost no layout reads and no walk over the poster's texts.
 */
export class SceneMeasurer {
  private last: SceneMeasurement | null = null;
  private stale = true;
  private sized: Element | null = null;
  private readonly markStale = () => {
    this.stale = true;
  };
  private readonly mutations = new MutationObserver(this.markStale);
  private readonly resizes = typeof ResizeObserver === "function" ? new ResizeObserver(this.markStale) : null;

  constructor(private readonly page: HTMLElement) {
    this.mutations.observe(page, { subtree: true, childList: true, attributes: true, characterData: true });
    document.fonts?.addEventListener("loadingdone", this.markStale);
  }

  invalidate(): void {
    this.stale = true;
  }

  measure(): SceneMeasurement | null {
    // Changes made in this same task have not reached the observer's callback yet.
    if (this.mutations.takeRecords().length > 0) this.stale = true;
    if (!this.stale) return this.last;
    const scene = this.page.querySelector<HTMLElement>(SCENE_SELECTOR);
    if (scene !== this.sized) {
      if (this.sized) this.resizes?.unobserve(this.sized);
      if (scene) this.resizes?.observe(scene);
      this.sized = scene;
    }
    this.last = measureScene(scene);
    this.stale = false;
    return this.last;
  }

  dispose(): void {
    this.mutations.disconnect();
    this.resizes?.disconnect();
    document.fonts?.removeEventListener("loadingdone", this.markStale);
  }
}
