// Whether the poster fits its window. Texts are never cut or shrunk on the poster; this
// test tells the host instead, which keeps a window that does not fit hidden.

/** Elements whose content must fit their own box, the scene and their container. */
export const MEASURED_SELECTOR = [
  ".card-title",
  ".card-note",
  ".card-time",
  ".poster-title",
  ".poster-subtitle",
  ".side-quote",
  ".status-value",
  ".schedule-card",
  ".focus-title",
  ".focus-time",
  ".focus-remaining",
  ".focus-progress",
  ".side-small",
].join(",");

/** Nearest container a measured element must stay inside; a card is its own container. */
export const CONTAINER_SELECTOR = ".schedule-card, .side-column, .poster-heading, .status-row";

const CONTENT_SLACK = 2;
const SCENE_SLACK = 1;
const CONTAINER_SLACK = 2;

export function sceneOverflows(scene: HTMLElement): boolean {
  return overflowingElements(scene, 1).length > 0;
}

/**
 * The measured elements that do not fit, in document order, up to `limit` of them; the
 * scene itself stands for them all in narrow mode, where nothing is measured.
 */
export function overflowingElements(scene: HTMLElement, limit = Infinity): HTMLElement[] {
  if (scene.classList.contains("scene-narrow")) return [scene];
  const found: HTMLElement[] = [];
  const sceneBox = scene.getBoundingClientRect();
  for (const element of scene.querySelectorAll<HTMLElement>(MEASURED_SELECTOR)) {
    if (found.length >= limit) break;
    if (element.getClientRects().length === 0) continue; // not displayed
    if (elementOverflows(scene, sceneBox, element)) found.push(element);
  }
  return found;
}

function elementOverflows(scene: HTMLElement, sceneBox: DOMRect, element: HTMLElement): boolean {
  if (element.scrollHeight - element.clientHeight > CONTENT_SLACK) return true;
  if (element.scrollWidth - element.clientWidth > CONTENT_SLACK) return true;
  const box = element.getBoundingClientRect();
  if (box.bottom > sceneBox.bottom + SCENE_SLACK) return true;
  if (box.right > sceneBox.right + SCENE_SLACK) return true;
  if (box.left < sceneBox.left - SCENE_SLACK) return true;
  const container = element.closest<HTMLElement>(CONTAINER_SELECTOR);
  if (container && scene.contains(container)) {
    const outer = container.getBoundingClientRect();
    if (
      box.bottom > outer.bottom + CONTAINER_SLACK ||
      box.right > outer.right + CONTAINER_SLACK ||
      box.left < outer.left - CONTAINER_SLACK ||
      box.top < outer.top - CONTAINER_SLACK
    )
      return true;
  }
  return false;
}
