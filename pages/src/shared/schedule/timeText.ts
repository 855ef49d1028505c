// Times on the poster are whole minutes after local midnight shown as HH:MM.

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
 * The remaining-time text in its Chinese source form; the page translation turns
 * "{n} 分钟" into "{n} min" and the under-a-minute text into its English form.
 */
export function remainingTimeText(remainingSeconds: number, underOneMinuteText: string): string {
  const minutes = remainingMinutes(remainingSeconds);
  return minutes === null ? underOneMinuteText : `${minutes} 分钟`;
}
