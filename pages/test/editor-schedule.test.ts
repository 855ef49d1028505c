// The editor's editing rules, and that whatever it keeps passes the desktop's own loader.
import { describe, expect, it } from "vitest";
import { catalogFor } from "../src/shared/i18n/messages";
import { defaultSnapshot, SnapshotLoader, type Snapshot } from "../src/shared/snapshot";
import {
  ASSET_BYTE_LIMIT,
  backgroundAssetFromBytes,
  NOT_AN_IMAGE,
  withBackgroundImage,
  withGradient,
  type ImageTools,
} from "../src/editor/backgroundImage";
import { memoryStore, RECORD_KEYS } from "../src/editor/editorStorage";
import {
  addItem,
  joinTitle,
  NO_FREE_TIME,
  parseTimeText,
  removeItem,
  scheduleProblems,
  sortItems,
  splitTitle,
  stampedForDelivery,
  TOO_MANY_ITEMS,
  updateItem,
} from "../src/editor/scheduleEdit";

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

function added(snapshot: Snapshot) {
  const result = addItem(snapshot, "新日程", NOW);
  if (!result.ok) return result.message;
  const items = result.snapshot.config.schedule.items;
  const item = items[items.length - 1]!;
  return [item.startMinute, item.endMinute];
}

// A decoder that trusts the declared size, for a loader running outside a browser.
const sizes = new Map<string, { width: number; height: number }>();
const loader = new SnapshotLoader({
  decodeImage: async (dataUrl) => sizes.get(dataUrl) ?? Promise.reject(new Error("undecodable")),
  locale: () => "zh-CN",
});

describe("adding items", () => {
  const cases: [name: string, times: [number, number][], expected: number[] | string][] = [
    ["the first one starts at nine", [], [540, 600]],
    ["after the last item", [[540, 600], [480, 540]], [600, 660]],
    ["cut at midnight", [[1380, 1410]], [1410, 1440]],
    ["into the first gap when the evening is full", [[0, 60], [90, 1440]], [60, 90]],
    ["nowhere when the day is full", [[0, 720], [720, 1440]], NO_FREE_TIME],
    ["nowhere when only gaps under 15 minutes are left", [[0, 710], [720, 1430]], NO_FREE_TIME],
    ["never a thirteenth", Array.from({ length: 12 }, (_, i): [number, number] => [i * 60, i * 60 + 30]), TOO_MANY_ITEMS],
  ];
  it.each(cases)("%s", (_name, times, expected) => {
    expect(added(withItems(times))).toEqual(expected);
  });

  it("raises the revision with every edit, never below the clock's seconds, and stamps its time", () => {
    const start = withItems([[540, 600]]);
    const result = addItem(start, "新日程", NOW);
    if (!result.ok) throw new Error(result.message);
    const clockSeconds = NOW.getTime() / 1000;
    expect(result.snapshot.config.revision).toBe(clockSeconds);
    const edited = updateItem(result.snapshot, "t0", { title: "改过" }, NOW);
    expect(edited.config.revision).toBe(clockSeconds + 1);
    expect(edited.config.updatedAt).toBe(NOW.toISOString());
    expect(start.config.schedule.items).toHaveLength(1);
    const ahead = updateItem(edited, "t0", { title: "再改" }, new Date(NOW.getTime() - 3_600_000));
    expect(ahead.config.revision).toBe(clockSeconds + 2);
  });
});

describe("times", () => {
  const cases: [text: string, role: "start" | "end", expected: number | null][] = [
    ["08:30", "start", 510],
    ["8:30", "start", 510],
    ["00:00", "start", 0],
    ["00:00", "end", null],
    ["24:00", "end", 1440],
    ["24:00", "start", null],
    ["23:59", "start", 1439],
    ["12:60", "end", null],
    ["1230", "start", 750],
    ["12：30", "end", 750],
  ];
  it.each(cases)("%s as %s reads %s", (text, role, expected) => {
    expect(parseTimeText(text, role)).toBe(expected);
  });

  it("keeps the list in time order once a time is committed", () => {
    const sorted = sortItems(withItems([[600, 660], [540, 600]]), NOW);
    expect(sorted.config.schedule.items.map((item) => item.id)).toEqual(["t1", "t0"]);
    const already = withItems([[540, 600]]);
    expect(sortItems(already)).toBe(already);
  });
});

describe("problems marked on the rows", () => {
  const cases: [name: string, change: (s: Snapshot) => Snapshot, rows: [number, string][]][] = [
    ["touching items are fine", (s) => s, []],
    [
      "overlap marks both rows with the loader's message",
      (s) => updateItem(s, "t0", { endMinute: 601 }),
      [
        [0, "第 1 项与第 2 项时间重叠，请调整后保存。"],
        [1, "第 1 项与第 2 项时间重叠，请调整后保存。"],
      ],
    ],
    ["an end at its start", (s) => updateItem(s, "t1", { endMinute: 600 }), [[1, "结束时间必须晚于开始时间"]]],
    ["an end before its start, said plainly", (s) => updateItem(s, "t1", { endMinute: 480 }), [[1, "结束时间早于开始时间。请把结束改到开始之后。"]]],
    ["a title over 40 code points with its note", (s) => updateItem(s, "t0", { title: joinTitle("标题", "备".repeat(38)) }), [[0, "请输入 1–40 个 Unicode 字符"]]],
    ["a blank title", (s) => updateItem(s, "t1", { title: "   " }), [[1, "请输入 1–40 个 Unicode 字符"]]],
  ];
  it.each(cases)("%s", (_name, change, rows) => {
    const problems = scheduleProblems(change(withItems([[540, 600], [600, 660]])));
    expect([...problems.items.entries()].flatMap(([row, messages]) => messages.map((message) => [row, message]))).toEqual(rows);
    expect(problems.general).toEqual([]);
  });

  it("marks the poster's own texts by member", () => {
    const snapshot = withItems([]);
    snapshot.config.appearance.title = "题".repeat(25);
    const problems = scheduleProblems(snapshot);
    expect([...problems.appearance.entries()]).toEqual([["title", ["请输入 0–24 个 Unicode 字符"]]]);
    expect(problems.general).toEqual([]);
  });
});

describe("title and note", () => {
  const cases: [title: string, note: string, stored: string][] = [
    ["晨间计划", "", "晨间计划"],
    ["晨间计划", "梳理三件事", "晨间计划\n梳理三件事"],
    ["晨间计划", "  两行\r\n备注 ", "晨间计划\n  两行\n备注 "],
    ["", "call mom at noon", "\ncall mom at noon"],
    ["粘贴\n的标题", "", "粘贴 的标题"],
  ];
  it.each(cases)("%s + %j is stored as %j", (title, note, stored) => {
    expect(joinTitle(title, note)).toBe(stored);
    expect(joinTitle(splitTitle(stored).title, splitTitle(stored).note)).toBe(stored);
  });
});

const PNG_HEAD = [137, 80, 78, 71, 13, 10, 26, 10];

function imageTools(width: number, height: number, shrunk: Uint8Array = Uint8Array.from([255, 216, 255, 0xe0, 1, 2])): ImageTools & { shrinks: number[][] } {
  const shrinks: number[][] = [];
  return {
    shrinks,
    decode: async () => ({ width, height }),
    shrink: async (_bytes, _mime, w, h) => {
      shrinks.push([w, h]);
      return shrunk;
    },
  };
}

describe("background pictures", () => {
  it("refuses bytes that are no PNG, JPEG or WebP, and pictures the browser cannot decode", async () => {
    await expect(backgroundAssetFromBytes(Uint8Array.from([71, 73, 70, 56, 57, 97]), imageTools(10, 10))).rejects.toThrow(NOT_AN_IMAGE);
    const undecodable = { ...imageTools(10, 10), decode: async () => Promise.reject(new Error("no")) };
    await expect(backgroundAssetFromBytes(Uint8Array.from(PNG_HEAD), undecodable)).rejects.toThrow(catalogFor("zh-CN").normalizeImage.text2);
  });

  const sizesCases: [name: string, width: number, height: number, bytes: number, shrunkTo: number[][]][] = [
    ["a small picture is kept as it is", 1920, 1080, 100, []],
    ["a wide picture is scaled to 3840 across", 7680, 4320, 100, [[3840, 2160]]],
    ["a tall picture to 3840 high", 1000, 5000, 100, [[768, 3840]]],
    ["a heavy picture is re-encoded at its size", 3000, 2000, ASSET_BYTE_LIMIT + 1, [[3000, 2000]]],
    ["a 54-megapixel photo is scaled down, not refused", 9000, 6000, 30_000_000, [[3840, 2560]]],
    ["a picture beyond 16000 px a side too", 20_000, 1000, 100, [[3840, 192]]],
  ];
  it.each(sizesCases)("%s", async (_name, width, height, byteCount, shrunkTo) => {
    const bytes = new Uint8Array(byteCount);
    bytes.set(PNG_HEAD);
    const tools = imageTools(width, height);
    const asset = await backgroundAssetFromBytes(bytes, tools);
    expect(tools.shrinks).toEqual(shrunkTo);
    expect(asset.mime).toBe(shrunkTo.length ? "image/jpeg" : "image/png");
    expect(asset.byteLength).toBe(shrunkTo.length ? 6 : byteCount);
    expect([asset.width, asset.height]).toEqual(shrunkTo[0] ?? [width, height]);
  });
});

describe("what the editor keeps", () => {
  it("passes the desktop's loader after every kind of edit, and survives the store", async () => {
    let snapshot = defaultSnapshot("en");
    const result = addItem(removeItem(snapshot, "task-10", NOW), "Evening walk", NOW);
    if (!result.ok) throw new Error(result.message);
    snapshot = result.snapshot;
    const newId = snapshot.config.schedule.items.at(-1)!.id;
    snapshot = updateItem(snapshot, newId, { startMinute: 1380, endMinute: 1440, title: joinTitle("Walk", "Round the park"), icon: "activity" });
    snapshot = updateItem(snapshot, "task-01", { startMinute: 480 });
    snapshot = sortItems(snapshot);

    const bytes = new Uint8Array(64);
    bytes.set(PNG_HEAD);
    const asset = await backgroundAssetFromBytes(bytes, imageTools(1600, 900));
    sizes.set(asset.dataUrl, { width: 1600, height: 900 });
    const withImage = await withBackgroundImage(snapshot, asset, loader);
    const back = withGradient(withImage);

    const store = memoryStore();
    for (const kept of [withImage, back]) {
      expect(scheduleProblems(kept)).toEqual({ items: new Map(), itemFields: new Map(), appearance: new Map(), general: [] });
      await store.put(RECORD_KEYS.schedule, stampedForDelivery(kept, NOW));
      const reread = await store.get<Snapshot>(RECORD_KEYS.schedule);
      expect(await loader.checkObject(reread)).toEqual(reread);
    }
    expect(back.config.revision).toBeGreaterThan(snapshot.config.revision);
  });
});
