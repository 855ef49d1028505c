// Undo and redo over whole drafts. Typing into one field is one step until the user turns
// to something else (or pauses), so Ctrl+Z takes back a word, not a letter.

export const HISTORY_LIMIT = 200;
export const TYPING_PAUSE_MS = 1_200;

export interface History<T> {
  readonly past: readonly T[];
  readonly present: T;
  readonly future: readonly T[];
  /** The field the last step typed into, and when, so the next keystroke there joins it. */
  readonly group: { key: string; at: number } | null;
}

export function startHistory<T>(present: T): History<T> {
  return { past: [], present, future: [], group: null };
}

/**
 * The history after a change. With a `group` key, a change to the same field soon after
 * the last one replaces that step instead of adding one.
 */
export function record<T>(history: History<T>, next: T, group?: string, now: number = Date.now()): History<T> {
  if (next === history.present) return history;
  const joins = group !== undefined && history.group?.key === group && now - history.group.at <= TYPING_PAUSE_MS && history.future.length === 0;
  const past = joins ? history.past : [...history.past, history.present].slice(-HISTORY_LIMIT);
  return { past, present: next, future: [], group: group === undefined ? null : { key: group, at: now } };
}

export function undo<T>(history: History<T>): History<T> {
  const previous = history.past[history.past.length - 1];
  if (previous === undefined) return history;
  return { past: history.past.slice(0, -1), present: previous, future: [history.present, ...history.future], group: null };
}

export function redo<T>(history: History<T>): History<T> {
  const [next, ...rest] = history.future;
  if (next === undefined) return history;
  return { past: [...history.past, history.present], present: next, future: rest, group: null };
}

export const canUndo = (history: History<unknown>) => history.past.length > 0;
export const canRedo = (history: History<unknown>) => history.future.length > 0;
