// Times on the poster are whole minutes after local midnight shown as HH:MM.

import { messages } from "../i18n/messages";

const pad2 = (value: number) => String(value).padStart(2, "0");

/** 510 gives "08:30"; 1440 (the midnight that ends the day) gives "24:00". */
export function minutesToTimeText(minutes: number): string {
  return `${pad2(Math.floor(minutes / 60))}:${pad2(minutes % 60)}`;
}

export const CLOCK_PLACEHOLDER = "--:--";

/** Hours and minutes of the seconds of the day; it changes at the start of each minute. */
export function clockText(secondsOfDay: number | null): string {
  return secondsOfDay === null ? CLOCK_PLACEHOLDER : minutesToTimeText(Math.floor(secondsOfDay / 60));
}

/**
 * Whole minutes left, rounded up, or null in the last minute (the "under a minute" text).
 * Kept separate from the text so callers can tell when the shown text would change.
 */
export function remainingMinutes(remainingSeconds: number): number | null {
  return remainingSeconds < 60 ? null : Math.ceil(remainingSeconds / 60);
}

/**
 * "{n} 分钟", which the page translation shows as "{n} min" in English, or the
 * under-a-minute text in the current language.
 */
export function remainingTimeText(remainingSeconds: number): string {
  const minutes = remainingMinutes(remainingSeconds);
  return minutes === null ? messages.WallpaperScene.text1 : `${minutes} 分钟`;
}
