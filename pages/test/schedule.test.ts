import { describe, expect, it } from "vitest";
import {
  computeScheduleState,
  SecondsOfDayError,
  type ScheduleState,
  type TimedItem,
} from "../src/shared/schedule/scheduleEngine";
import { setLocale } from "../src/shared/i18n/locale-store";
import { clockText, minutesToTimeText, remainingTimeText } from "../src/shared/schedule/timeText";

const FAIL = "当天秒数必须为 0–86399";
const item = (id: string, startMinute: number, endMinute: number): TimedItem => ({ id, startMinute, endMinute });
const at = (items: TimedItem[], seconds: number) => computeScheduleState(items, seconds);

const morning = item("m", 540, 600); // 09:00–10:00
const late = item("l", 600, 660); // 10:00–11:00, touching
const evening = item("e", 1380, 1440); // 23:00–24:00
const day = [morning, late, item("x", 720, 750), evening];

describe("computeScheduleState", () => {
  it.each<[string, TimedItem[], number, Partial<ScheduleState>]>([
    ["no items", [], 43200, { phase: "empty", activeId: null, nextId: null, nextDayOffset: 0, remainingSeconds: null, progress: null }],
    ["before the first item", day, 0, { phase: "before", nextId: "m", nextDayOffset: 0, activeId: null, remainingSeconds: null }],
    ["one second before the first start", day, 540 * 60 - 1, { phase: "before", nextId: "m" }],
    ["first second of an item", day, 540 * 60, { phase: "active", activeId: "m", nextId: "l", nextDayOffset: 0, remainingSeconds: 3600, progress: 0 }],
    ["exact end hands over to a touching item", day, 600 * 60, { phase: "active", activeId: "l", progress: 0, remainingSeconds: 3600 }],
    ["exact end of an item before a gap", day, 660 * 60, { phase: "gap", activeId: null, nextId: "x", nextDayOffset: 0, progress: null }],
    ["last second before midnight with an item ending at 1440", day, 86399, { phase: "active", activeId: "e", remainingSeconds: 1, nextId: "m", nextDayOffset: 1 }],
    ["after the last item", [morning, late], 660 * 60, { phase: "after", nextId: "m", nextDayOffset: 1, activeId: null }],
    ["a single item wraps to itself", [morning], 570 * 60, { phase: "active", activeId: "m", nextId: "m", nextDayOffset: 1 }],
    ["a single item, after it", [morning], 80000, { phase: "after", nextId: "m", nextDayOffset: 1 }],
  ])("%s", (_name, items, seconds, expected) => {
    expect(at(items, seconds)).toMatchObject(expected);
  });

  it("gives the same state whatever the stored order", () => {
    const reversed = [...day].reverse();
    const shuffled = [day[2]!, day[0]!, day[3]!, day[1]!];
    for (const seconds of [0, 540 * 60, 600 * 60 + 17, 700 * 60, 745 * 60, 1000 * 60, 86399]) {
      const expected = at(day, seconds);
      expect(at(reversed, seconds)).toEqual(expected);
      expect(at(shuffled, seconds)).toEqual(expected);
    }
  });

  it("keeps the stored order of items with equal starts", () => {
    // Only a broken snapshot has equal starts, but the poster must still be deterministic.
    expect(at([item("b", 540, 600), item("a", 540, 570)], 550 * 60).activeId).toBe("b");
    expect(at([item("a", 540, 570), item("b", 540, 600)], 550 * 60).activeId).toBe("a");
  });

  it("measures progress from the first to the last second of a 30-minute item", () => {
    const half = [item("h", 720, 750)];
    expect(at(half, 720 * 60).progress).toBe(0);
    expect(at(half, 720 * 60 + 900).progress).toBe(0.5);
    expect(at(half, 750 * 60 - 1).progress).toBe(1799 / 1800);
    expect(at(half, 750 * 60 - 1).remainingSeconds).toBe(1);
  });

  it.each([86400, -1, Number.NaN, Number.POSITIVE_INFINITY, 0.5 - 1])("refuses seconds %s", (seconds) => {
    expect(() => at(day, seconds)).toThrow(SecondsOfDayError);
    expect(() => at(day, seconds)).toThrow(FAIL);
  });

  it("words the failure in the page language", () => {
    setLocale("en");
    try {
      expect(() => at(day, 86400)).toThrow("Seconds of day must be between 0 and 86399");
    } finally {
      setLocale("zh-CN");
    }
  });

  it("does not reorder the caller's items", () => {
    const items = [late, morning];
    at(items, 0);
    expect(items).toEqual([late, morning]);
  });
});

describe("time texts", () => {
  it.each([
    [0, "00:00"],
    [510, "08:30"],
    [1439, "23:59"],
    [1440, "24:00"],
  ])("minute %i is %s", (minutes, text) => expect(minutesToTimeText(minutes)).toBe(text));

  it.each<[number | null, string]>([
    [null, "--:--"],
    [0, "00:00"],
    [9 * 3600 + 5 * 60 + 59, "09:05"],
    [86399, "23:59"],
  ])("clock at %s reads %s", (seconds, text) => expect(clockText(seconds)).toBe(text));

  it.each([
    [1, "不足 1 分钟"],
    [30, "不足 1 分钟"],
    [59, "不足 1 分钟"],
    [60, "1 分钟"],
    [61, "2 分钟"],
    [3600, "60 分钟"],
    [5400, "90 分钟"],
  ])("%i seconds left reads %s", (seconds, text) => expect(remainingTimeText(seconds)).toBe(text));
});
