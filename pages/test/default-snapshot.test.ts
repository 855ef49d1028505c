import { describe, expect, it } from "vitest";
import { BUILTIN_ASSET_ID, PAGE_APP_VERSION, SnapshotLoader, defaultSnapshot } from "../src/shared/snapshot";

// The built-in picture's real decoding is checked in WebKit; here its declared size is given.
const loader = new SnapshotLoader({ decodeImage: async () => ({ width: 1672, height: 941 }) });

describe("page default snapshot", () => {
  it.each(["zh-CN", "en"] as const)("passes the loader in %s with the built-in picture", async (locale) => {
    const snapshot = defaultSnapshot(locale);
    await expect(loader.checkObject(snapshot)).resolves.toEqual(snapshot);
    expect(snapshot.appVersion).toBe(PAGE_APP_VERSION);
    expect(snapshot.config.appearance.background).toMatchObject({ kind: "image", assetId: BUILTIN_ASSET_ID });
    expect(snapshot.assets).toHaveLength(1);
    expect(snapshot.assets[0]).toMatchObject({ id: BUILTIN_ASSET_ID, mime: "image/webp", width: 1672, height: 941 });
    expect(snapshot.config.schedule.items.map((item) => [item.id, item.startMinute, item.endMinute, item.icon])).toEqual([
      ["task-01", 510, 540, "notebook"],
      ["task-02", 540, 630, "laptop"],
      ["task-03", 630, 645, "activity"],
      ["task-04", 645, 720, "notebook"],
      ["task-05", 720, 810, "meal"],
      ["task-06", 810, 840, "globe"],
      ["task-07", 840, 930, "laptop"],
      ["task-08", 930, 960, "meal"],
      ["task-09", 960, 1050, "book"],
      ["task-10", 1050, 1080, "notebook"],
    ]);
  });

  it("translates the title, side quote and item titles but not the subtitle", () => {
    const chinese = defaultSnapshot("zh-CN");
    const english = defaultSnapshot("en");
    expect(chinese.config.appearance).toMatchObject({ title: "有序的一天", sideQuote: "专注有时，\n留白有度。" });
    expect(english.config.appearance).toMatchObject({ title: "A well-planned day", sideQuote: "Time to focus.\nRoom to breathe." });
    expect(english.config.appearance.subtitle).toBe("A little focus. A little breathing room.");
    expect(chinese.config.appearance.subtitle).toBe(english.config.appearance.subtitle);
    expect(chinese.config.schedule.items[0].title).toBe("晨间计划\n梳理今天的三件要事");
    expect(english.config.schedule.items[0].title).toBe("Morning plan\nChoose today's priorities");
    expect(english.config.schedule.items[9].title).toBe("Daily review\nLeave a note for tomorrow");
    expect(english.exportedAt).toBe("2026-10-17T00:00:00.000Z");
  });

  it("hands out a fresh copy every time", () => {
    const first = defaultSnapshot("en");
    first.config.schedule.items.length = 0;
    first.assets[0].width = 1;
    const second = defaultSnapshot("en");
    expect(second.config.schedule.items).toHaveLength(10);
    expect(second.assets[0].width).toBe(1672);
  });
});
