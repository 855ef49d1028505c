import { useLayoutEffect, useState, type RefObject } from "react";

export interface SceneSize {
  width: number;
  height: number;
}

/** Assumed until the first observation, so the first drawing already has sensible sizes. */
export const INITIAL_SCENE_SIZE: Readonly<SceneSize> = Object.freeze({ width: 1920, height: 1080 });

/** The content box of the element, kept current by a size observer. */
export function useSceneSize(ref: RefObject<HTMLElement | null>): SceneSize {
  const [size, setSize] = useState<SceneSize>(INITIAL_SCENE_SIZE);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]!.contentRect;
      setSize((previous) =>
        previous.width === box.width && previous.height === box.height ? previous : { width: box.width, height: box.height },
      );
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

export const BASE_WIDTH = 1920;
export const BASE_HEIGHT = 1080;
export const MAX_UNIT = 1.4;

export function isNarrow({ width, height }: SceneSize): boolean {
  return width < 1280 || height < 720;
}

/** The size unit in CSS pixels: the poster is drawn for 1920 x 1080 and scaled, up to 1.4. */
export function sceneUnit(size: SceneSize): number {
  if (isNarrow(size)) return 1;
  return Math.min(size.width / BASE_WIDTH, size.height / BASE_HEIGHT, MAX_UNIT);
}
