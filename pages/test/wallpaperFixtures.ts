import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { defaultSnapshot } from "../src/shared/snapshot/defaults";
import type { ScheduleConfig, ScheduleItem, Snapshot } from "../src/shared/snapshot/types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const hms = (hours: number, minutes = 0, seconds = 0) => hours * 3600 + minutes * 60 + seconds;

export function scheduleItem(id: string, startMinute: number, endMinute: number, title = `Item ${id}`, icon = "dot"): ScheduleItem {
  return { id, startMinute, endMinute, title, icon } as ScheduleItem;
}

/** The default poster on the built-in gradient (no picture to decode), with the given items. */
export function gradientSnapshot(items?: ScheduleItem[], change: (config: ScheduleConfig) => void = () => undefined): Snapshot {
  const snapshot = defaultSnapshot("zh-CN");
  snapshot.assets = [];
  snapshot.config.appearance.background.kind = "gradient";
  snapshot.config.appearance.background.assetId = null;
  if (items) snapshot.config.schedule.items = items;
  change(snapshot.config);
  return snapshot;
}

/** `count` back-to-back half-hour items from 08:00, stored in reverse order. */
export function halfHourItems(count: number): ScheduleItem[] {
  return Array.from({ length: count }, (_, index) =>
    scheduleItem(`item-${index + 1}`, 480 + index * 30, 510 + index * 30, `Title ${index + 1}`),
  ).reverse();
}

export class Mounted {
  readonly container = document.createElement("div");
  private readonly root: Root;

  constructor(node: ReactNode) {
    document.body.append(this.container);
    this.root = createRoot(this.container);
    act(() => this.root.render(node));
  }

  rerender(node: ReactNode) {
    act(() => this.root.render(node));
  }

  query<T extends Element = HTMLElement>(selector: string): T | null {
    return this.container.querySelector<T>(selector);
  }

  queryAll<T extends Element = HTMLElement>(selector: string): T[] {
    return [...this.container.querySelectorAll<T>(selector)];
  }

  text(selector: string): string | null {
    return this.query(selector)?.textContent ?? null;
  }

  unmount() {
    act(() => this.root.unmount());
    this.container.remove();
  }
}
