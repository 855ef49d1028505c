// A day pasted from notes, one item a line: "09:00-10:30 Deep work", optionally with a
// note after " / ". Every line must read, or nothing is taken, and the message says which.

import { MAX_ITEMS } from "../shared/snapshot/schema";
import type { ScheduleItem } from "../shared/snapshot/types";
import { chineseCatalog } from "../shared/i18n/catalog";
import { normalizeTimeText, parseTimeEntry } from "./timeEntry";

const TITLE_LIMIT = 40;
const LINE = /^([0-9:.hH ]+?)\s*-\s*([0-9:.hH]+)\s+(.+)$/;

export type ParsedLines = { ok: true; items: Omit<ScheduleItem, "id">[] } | { ok: false; message: string };

export function parseScheduleLines(text: string): ParsedLines {
  const items: (Omit<ScheduleItem, "id"> & { line: number })[] = [];
  const lines = text.split(/\r\n?|\n/);
  for (const [index, raw] of lines.entries()) {
    const line = index + 1;
    if (raw.trim() === "") continue;
    const match = LINE.exec(normalizeTimeText(raw).replace(/^[-*•·]\s*/, ""));
    if (!match) return { ok: false, message: `第 ${line} 行无法识别` };
    const entry = parseTimeEntry(`${match[1]}-${match[2]}`, "start");
    if (entry?.kind !== "range" || entry.start >= entry.end) return { ok: false, message: `第 ${line} 行时间无效` };
    const [title, ...note] = match[3]!.split(" / ");
    const stored = note.length ? `${title!.trim()}\n${note.join(" / ").trim()}` : title!.trim();
    if ([...stored].length > TITLE_LIMIT) return { ok: false, message: `第 ${line} 行超过 40 个字符` };
    items.push({ line, startMinute: entry.start, endMinute: entry.end, title: stored, icon: "dot" });
  }
  if (items.length === 0) return { ok: false, message: "第 1 行无法识别" };
  if (items.length > MAX_ITEMS) return { ok: false, message: chineseCatalog.configSchema.text1 };
  const ordered = [...items].sort((a, b) => a.startMinute - b.startMinute);
  for (let index = 1; index < ordered.length; index += 1) {
    const earlier = ordered[index - 1]!;
    const later = ordered[index]!;
    if (earlier.endMinute > later.startMinute) {
      const [a, b] = [earlier.line, later.line].sort((x, y) => x - y);
      return { ok: false, message: `第 ${a} 行与第 ${b} 行时间重叠。` };
    }
  }
  return { ok: true, items: items.map(({ line: _line, ...item }) => item) };
}
