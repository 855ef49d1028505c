// The editor's working copy: time entry, undo and redo, the draft kept as it was left,
// backups through the desktop's own loader, pasted days and moving items.
import { describe, expect, it } from "vitest";
import { defaultSnapshot, SnapshotLoader, type Snapshot } from "../src/shared/snapshot";
import { BACKUP_TOO_LARGE, exportBackup, importBackup, openPlan, withPlan } from "../src/editor/backup";
import { asNextEdit, DraftSaver, loadDraft, timeBoxKey, UNREADABLE_DRAFT_KEY, type Draft } from "../src/editor/draft";
import { memoryStore, RECORD_KEYS, type RecordStore } from "../src/editor/editorStorage";
import { busiestSecond, displaySizes, COMMON_SIZES } from "../src/editor/fitCheck";
import { canRedo, canUndo, record, redo, startHistory, TYPING_PAUSE_MS, undo } from "../src/editor/history";
import { parseScheduleLines } from "../src/editor/lineImport";
import { clearItems, duplicateItem, moveItem, scheduleProblems, TOO_MANY_ITEMS, updateItem } from "../src/editor/scheduleEdit";
import { parseTimeEntry, type TimeEntry } from "../src/editor/timeEntry";

const NOW = new Date("2026-12-14T08:00:00.000Z");

function withItems(times: [number, number][]): Snapshot {
  const snapshot = defaultSnapshot("zh-CN");
  snapshot.config.schedule.items = times.map(([startMinute, endMinute], index) => ({
    id: `t${index}`,
    startMinute,
    endMinute,
    title: `任务 ${index}`,
    icon: "dot",
  }));
  return snapshot;
}

const times = (snapshot: Snapshot) => snapshot.config.schedule.items.map((item) => [item.id, item.startMinute, item.endMinute]);

describe("what a time box reads", () => {
  const time = (minutes: number): TimeEntry => ({ kind: "time", minutes });
  const range = (start: number, end: number): TimeEntry => ({ kind: "range", start, end });
  const cases: [text: string, role: "start" | "end", expected: TimeEntry | null][] = [
    ["07:30", "start", time(450)],
    ["7:30", "start", time(450)],
    ["0730", "start", time(450)],
    ["730", "start", time(450)],
    ["7.30", "start", time(450)],
    ["7", "start", time(420)],
    [" 9 ", "end", time(540)],
    ["９：３０", "start", time(570)],
    ["１０３０", "end", time(630)],
    ["7。30", "start", time(450)],
    ["24:00", "end", time(1440)],
    ["2400", "end", time(1440)],
    ["24:00", "start", null],
    ["0:00", "end", null],
    ["00:00", "start", time(0)],
    ["7:60", "start", null],
    ["25", "start", null],
    ["12345", "start", null],
    ["call", "start", null],
    ["", "start", null],
    ["9-10:30", "start", range(540, 630)],
    ["9-10:30", "end", range(540, 630)],
    ["09:00 – 10:30", "start", range(540, 630)],
    ["９－１０：３０", "start", range(540, 630)],
    ["21~24", "start", range(1260, 1440)],
    ["9点-10点", "start", null],
    ["9-", "start", null],
    ["10:30-9", "start", range(630, 540)],
  ];
  it.each(cases)("%j as %s", (text, role, expected) => {
    expect(parseTimeEntry(text, role)).toEqual(expected);
  });
});

describe("undo and redo", () => {
  it("takes back each change, and a run of typing in one field as one step", () => {
    let history = startHistory("a");
    history = record(history, "ab", "title", 1_000);
    history = record(history, "abc", "title", 1_500);
    history = record(history, "abc!", "note", 1_600);
    expect(history.past).toEqual(["a", "abc"]);
    history = undo(history);
    expect(history.present).toBe("abc");
    history = undo(history);
    expect(history.present).toBe("a");
    expect(canUndo(history)).toBe(false);
    expect(undo(history)).toBe(history);
    history = redo(redo(history));
    expect(history.present).toBe("abc!");
    expect(canRedo(history)).toBe(false);
  });

  it("starts a new step after a pause, after an undo, and drops the redo steps on a new change", () => {
    let history = record(startHistory("a"), "ab", "title", 0);
    history = record(history, "abc", "title", TYPING_PAUSE_MS + 1);
    expect(history.past).toEqual(["a", "ab"]);
    history = undo(history);
    history = record(history, "abX", "title", TYPING_PAUSE_MS + 2);
    expect(history.past).toEqual(["a", "ab"]);
    expect(history.future).toEqual([]);
  });
});

describe("the draft kept in the browser", () => {
  it("comes back exactly as it was left, problems and unfinished time text included", async () => {
    const store = memoryStore();
    const snapshot = withItems([[540, 600], [590, 660]]);
    snapshot.config.appearance.title = "一个超过二十四个字符的海报标题，正好可以用来测试保存是否完整。";
    const left: Draft = { snapshot, timeTexts: { [timeBoxKey("t1", "end")]: "11点半" } };
    expect(scheduleProblems(snapshot).items.size).toBe(2);
    const states: string[] = [];
    const saver = new DraftSaver(store, (state) => states.push(state));
    void saver.save({ snapshot: withItems([]), timeTexts: {} });
    void saver.save(left);
    await saver.flushed();
    expect(states.at(-1)).toBe("saved");
    const { draft, origin } = await loadDraft(store, "zh-CN");
    expect(origin).toBe("kept");
    expect(draft).toEqual(left);
  });

  it("gives the sample only to a browser that never had a draft; an emptied day stays empty", async () => {
    const store = memoryStore();
    const first = await loadDraft(store, "en");
    expect(first.origin).toBe("sample");
    expect(first.draft.snapshot.config.schedule.items).toHaveLength(10);
    await store.put(RECORD_KEYS.draft, { version: 1, snapshot: clearItems(first.draft.snapshot), timeTexts: {} });
    const again = await loadDraft(store, "en");
    expect(again.origin).toBe("kept");
    expect(again.draft.snapshot.config.schedule.items).toEqual([]);
  });

  it("takes over the schedule an earlier editor kept", async () => {
    const store = memoryStore();
    const earlier = withItems([[600, 660]]);
    await store.put(RECORD_KEYS.schedule, earlier);
    expect(await loadDraft(store, "zh-CN")).toEqual({ draft: { snapshot: earlier, timeTexts: {} }, origin: "earlier", putAside: false });
  });

  it("says when a write fails, and writes the newest draft when the store answers again", async () => {
    const inner = memoryStore();
    let refuse = true;
    const store: RecordStore = { ...inner, put: async (key, value) => (refuse ? Promise.reject(new Error("quota")) : inner.put(key, value)) };
    const states: string[] = [];
    const saver = new DraftSaver(store, (state) => states.push(state));
    await saver.save({ snapshot: withItems([]), timeTexts: {} });
    expect(states.at(-1)).toBe("failed");
    refuse = false;
    await saver.save({ snapshot: withItems([[60, 120]]), timeTexts: {} });
    expect(states.at(-1)).toBe("saved");
    expect((await loadDraft(inner, "zh-CN")).draft.snapshot.config.schedule.items).toHaveLength(1);
  });
});

// A decoder that trusts the declared size, for a loader running outside a browser.
const loader = new SnapshotLoader({
  decodeImage: async (_dataUrl) => ({ width: 1672, height: 941 }),
  locale: () => "zh-CN",
});

function file(text: string, size = text.length) {
  return { size, text: async () => text };
}

describe("backups", () => {
  it("export the file the desktop imports, and read it back through the same loader", async () => {
    const snapshot = withItems([[540, 600], [600, 660]]);
    const backup = await exportBackup(snapshot, loader, NOW);
    expect(backup.name).toBe("morvane-backup-2026-12-14.json");
    const written = JSON.parse(backup.text);
    expect(written.format).toBe("brastel.backup");
    expect(written.exportedAt).toBe(NOW.toISOString());
    expect(await loader.checkText(backup.text)).toEqual(written);

    const current = withItems([]);
    current.config.revision = 5_000_000_000;
    const imported = await importBackup(file(backup.text), loader, current, NOW);
    expect(times(imported)).toEqual(times(snapshot));
    expect(imported.config.revision).toBeGreaterThan(current.config.revision);
  });

  it("refuse what the desktop would refuse, with the loader's message", async () => {
    await expect(exportBackup(withItems([[540, 600], [590, 660]]), loader)).rejects.toThrow("备份校验失败：第 1 项与第 2 项时间重叠，请调整后保存。。原配置未更改。");
    await expect(importBackup(file("{"), loader, withItems([]))).rejects.toThrow("无法读取 JSON 配置，请选择完整的 Morvane 备份。");
    await expect(importBackup(file('{"format":"other"}'), loader, withItems([]))).rejects.toThrow("不是 Morvane 备份格式。");
    await expect(importBackup(file("{}", 15 * 1024 * 1024 + 1), loader, withItems([]))).rejects.toThrow(BACKUP_TOO_LARGE);
  });

  it("keep named plans, one per name, and open one as the next edit", () => {
    const weekday = withItems([[540, 600]]);
    const weekend = withItems([[600, 720]]);
    let plans = withPlan([], " 工作日 ", weekday, NOW);
    plans = withPlan(plans, "周末", weekend, NOW);
    plans = withPlan(plans, "工作日", weekend, NOW);
    expect(plans.map((plan) => [plan.name, times(plan.snapshot)])).toEqual([
      ["周末", times(weekend)],
      ["工作日", times(weekend)],
    ]);
    expect(() => withPlan(plans, "  ", weekday)).toThrow("请给方案起个名字。");
    const current = withItems([]);
    current.config.revision = 9_000_000_000;
    expect(openPlan(plans[0]!, current, NOW).config.revision).toBe(9_000_000_001);
  });
});

describe("a day pasted as lines", () => {
  const cases: [text: string, expected: [number, number, string][] | string][] = [
    ["09:00-10:30 深度工作\n10:30-10:45 休息 / 喝杯水\n\n", [[540, 630, "深度工作"], [630, 645, "休息\n喝杯水"]]],
    ["- 7.30-8 Breakfast\n８：００－９：００ 通勤", [[450, 480, "Breakfast"], [480, 540, "通勤"]]],
    ["09:00-10:30 深度工作\nlunch", "第 2 行无法识别"],
    ["10:30-09:00 倒过来", "第 1 行时间无效"],
    ["09:00-25:00 太晚", "第 1 行时间无效"],
    [`09:00-10:00 ${"长".repeat(41)}`, "第 1 行超过 40 个字符"],
    ["10:00-11:00 A\n09:00-10:30 B", "第 1 行与第 2 行时间重叠。"],
    [Array.from({ length: 13 }, (_, i) => `${i}:00-${i}:30 T`).join("\n"), "最多 12 条日程"],
    ["   ", "第 1 行无法识别"],
  ];
  it.each(cases)("%j", (text, expected) => {
    const result = parseScheduleLines(text);
    if (typeof expected === "string") expect(result).toEqual({ ok: false, message: expected });
    else expect(result.ok && result.items.map((item) => [item.startMinute, item.endMinute, item.title])).toEqual(expected);
  });
});

describe("duplicating and moving items", () => {
  it("puts a copy right after its item when that stretch is free, else in a free stretch, never a thirteenth", () => {
    const result = duplicateItem(withItems([[540, 600], [660, 720]]), "t0", NOW);
    if (!result.ok) throw new Error(result.message);
    expect(times(result.snapshot).map(([, start, end]) => [start, end])).toEqual([[540, 600], [600, 660], [660, 720]]);
    expect(result.snapshot.config.schedule.items[1]!.title).toBe("任务 0");

    const blocked = duplicateItem(withItems([[540, 600], [600, 660]]), "t0", NOW);
    if (!blocked.ok) throw new Error(blocked.message);
    expect(times(blocked.snapshot).map(([, start, end]) => [start, end])).toEqual([[540, 600], [600, 660], [660, 720]]);
    expect(scheduleProblems(blocked.snapshot).items.size).toBe(0);

    const full = withItems(Array.from({ length: 12 }, (_, i): [number, number] => [i * 60, i * 60 + 30]));
    expect(duplicateItem(full, "t0")).toEqual({ ok: false, message: TOO_MANY_ITEMS });
  });

  it("swaps neighbours, keeping their lengths and the gap between them, so the times stay valid", () => {
    const day = withItems([[540, 600], [615, 645], [645, 720]]);
    const moved = moveItem(day, "t1", -1, NOW);
    expect(times(moved)).toEqual([["t1", 540, 570], ["t0", 585, 645], ["t2", 645, 720]]);
    expect(scheduleProblems(moved).items.size).toBe(0);
    expect(times(moveItem(moved, "t1", 1, NOW))).toEqual(times(day));
    expect(moveItem(day, "t0", -1)).toBe(day);
    expect(moveItem(day, "t2", 1)).toBe(day);
  });

  it("clears the day but keeps the poster's texts", () => {
    const cleared = clearItems(updateItem(withItems([[540, 600]]), "t0", { title: "x" }), NOW);
    expect(cleared.config.schedule.items).toEqual([]);
    expect(cleared.config.appearance.title).toBe("有序的一天");
  });
});

describe("display sizes for the fit check", () => {
  it("are the ones the desktop's screen names tell, else the common sizes", () => {
    expect(displaySizes(undefined)).toEqual(COMMON_SIZES);
    expect(displaySizes([{ name: "DP-1" }])).toEqual(COMMON_SIZES);
    expect(displaySizes([{ name: "DELL U2720Q 3840x2160" }, { name: "HDMI-1" }, { name: "Laptop 1280 × 800" }])).toEqual([
      { width: 3840, height: 2160, name: "DELL U2720Q 3840x2160" },
      { width: 1280, height: 800, name: "Laptop 1280 × 800" },
    ]);
  });
});

describe("a kept draft the editor cannot read", () => {
  it("is copied aside before anything replaces it", async () => {
    const store = memoryStore();
    const damaged = { version: 1, snapshot: { config: "not a config" }, timeTexts: {} };
    await store.put(RECORD_KEYS.draft, damaged);
    const loaded = await loadDraft(store, "zh-CN");
    expect(loaded.putAside).toBe(true);
    expect(loaded.origin).toBe("sample");
    expect(await store.get(UNREADABLE_DRAFT_KEY)).toEqual(damaged);
  });
});

describe("undo steps", () => {
  it("share the picture instead of copying megabytes of it with every edit", () => {
    const start = defaultSnapshot("zh-CN");
    const edited = updateItem(start, "task-01", { title: "改" });
    expect(edited.assets).toBe(start.assets);
    expect(start.config.schedule.items[0]!.title).not.toBe("改");
  });
});

describe("a draft brought back by undo", () => {
  it("is a newer edit to the desktop, with the content it had", () => {
    const earlier: Draft = { snapshot: withItems([[540, 600]]), timeTexts: {} };
    earlier.snapshot.config.revision = 1_800_000_000;
    const later: Draft = { snapshot: updateItem(earlier.snapshot, "t0", { title: "改" }, NOW), timeTexts: {} };
    later.snapshot.config.revision = 1_800_000_005;
    const back = asNextEdit(earlier, later, NOW);
    expect(back.snapshot.config.revision).toBe(1_800_000_006);
    expect(back.snapshot.config.schedule).toEqual(earlier.snapshot.config.schedule);
    expect(back.snapshot.assets).toBe(earlier.snapshot.assets);
    expect(asNextEdit(earlier, later, new Date(1_900_000_000_000)).snapshot.config.revision).toBe(1_900_000_000);
  });
});

describe("the fit check's busiest moment", () => {
  it("is half a minute into the item with the longest title, or none without items", () => {
    const items = [
      { startMinute: 540, endMinute: 600, title: "短" },
      { startMinute: 600, endMinute: 660, title: "长一点的标题\n还有备注" },
      { startMinute: 1439, endMinute: 1440, title: "长一点的标题\n还有备注" },
    ];
    expect(busiestSecond(items)).toBe(600 * 60 + 30);
    expect(busiestSecond([items[2]!])).toBe(86_370);
    expect(busiestSecond([])).toBeNull();
  });
});
