// Reading what people type into a time box: "07:30", "7:30", "7.30", "0730", "730", "7",
// full-width digits and colons, and a whole range such as "9-10:30" typed into one box.

export const MINUTES_PER_DAY = 1440;

export type TimeRole = "start" | "end";

export type TimeEntry = { kind: "time"; minutes: number } | { kind: "range"; start: number; end: number };

/** Full-width forms become their ASCII twins; every kind of dash or "to" becomes "-". */
export function normalizeTimeText(text: string): string {
  return text
    .normalize("NFKC")
    .replace(/[。、]/g, ".")
    .replace(/[\u2010-\u2015\u2212~\u301c至到]/g, "-")
    .replace(/\s+/g, " ")
    .trim();
}

/** One clock time in minutes after midnight, or null; 24:00 only where an end is meant. */
function clockMinutes(text: string, role: TimeRole): number | null {
  let hours: number;
  let minutes: number;
  const separated = /^([0-9]{1,2})(?:\s*[:.hH]\s*([0-9]{2}))?$/.exec(text);
  const packed = /^([0-9]{1,2})([0-9]{2})$/.exec(text);
  if (separated) {
    hours = Number(separated[1]);
    minutes = separated[2] === undefined ? 0 : Number(separated[2]);
  } else if (packed) {
    hours = Number(packed[1]);
    minutes = Number(packed[2]);
  } else return null;
  if (minutes > 59 || hours > 24 || (hours === 24 && minutes > 0)) return null;
  const total = hours * 60 + minutes;
  if (role === "start" ? total > MINUTES_PER_DAY - 1 : total < 1) return null;
  return total;
}

/** A time, or a start and end typed together; null when the text reads as neither. */
export function parseTimeEntry(text: string, role: TimeRole): TimeEntry | null {
  const clean = normalizeTimeText(text);
  const range = /^([^-]+?)\s*-\s*([^-]+)$/.exec(clean);
  if (range) {
    const start = clockMinutes(range[1]!.trim(), "start");
    const end = clockMinutes(range[2]!.trim(), "end");
    return start === null || end === null ? null : { kind: "range", start, end };
  }
  const minutes = clockMinutes(clean, role);
  return minutes === null ? null : { kind: "time", minutes };
}

/** A single time only, as a start or an end. */
export function parseTimeText(text: string, role: TimeRole): number | null {
  const entry = parseTimeEntry(text, role);
  return entry?.kind === "time" ? entry.minutes : null;
}
