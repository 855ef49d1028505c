import { describe, expect, it } from "vitest";
import {
  buildTranslationTables,
  chineseCatalog,
  createLocaleStore,
  createMessagesView,
  englishCatalog,
  phrasePairs,
  reverseTable,
  translate,
  translationTable,
} from "../src/shared/i18n";

const GENERIC = "Could not complete this operation. Check your settings and try again.";
const BACKUP_FAILED = "Backup validation failed. Check the file format. Existing settings are unchanged.";

describe("catalogs and the translation table", () => {
  it("has English messages for exactly the Chinese keys", () => {
    const keys = (catalog: object) =>
      Object.entries(catalog).flatMap(([section, texts]) => Object.keys(texts as object).map((key) => `${section}.${key}`));
    expect(keys(englishCatalog)).toEqual(keys(chineseCatalog));
    expect(Object.keys(chineseCatalog)).toEqual(["WallpaperScene", "configSchema", "scheduleEngine", "backup", "normalizeImage"]);
  });

  it("lets the later pair win in both directions", () => {
    const { table, reverse } = buildTranslationTables([
      ["甲", "A"],
      ["乙", "B"],
      ["甲", "C"],
      ["丙", "B"],
    ]);
    expect([...table]).toEqual([
      ["甲", "C"],
      ["乙", "B"],
      ["丙", "B"],
    ]);
    expect(Object.fromEntries(reverse)).toEqual({ C: "甲", B: "丙" });
  });

  it("puts the catalog after the phrase pairs", () => {
    // A wallpaper phrase and a later catalog message share one English text.
    expect(translationTable.get("此刻专注")).toBe("Focus on now");
    expect(reverseTable.get("Focus on now")).toBe("此刻，专注这一件事");
    expect(translationTable.get("墨岚时笺")).toBe("Morvane");
    expect(translationTable.size).toBe(phrasePairs.length + 41);
  });

  it("reads each message in the language current at the moment of reading", () => {
    const store = createLocaleStore();
    const view = createMessagesView(store);
    const earlier = view.backup.text5;
    store.set("en");
    expect(view.backup.text5).toBe("This is not a Morvane backup.");
    expect(earlier).toBe("不是 Morvane 备份格式。");
  });
});

describe("translate into English", () => {
  it.each([
    ["table entry", "已渲染", "Rendered"],
    ["catalog entry", "今天暂无安排", "No activities today"],
    ["host message", "桌面已暂停，请恢复后重试。", "The desktop is paused. Resume it and try again."],
    ["rule 2", "编辑第 3 项", "Edit activity 3"],
    ["rule 3 start", "第 12 项开始", "Activity 12 start"],
    ["rule 3 end", "第 1 项结束", "Activity 1 end"],
    ["rule 3 title", "第 2 项任务", "Activity 2 title"],
    ["rule 3 icon", "第 2 项图标", "Activity 2 icon"],
    ["rule 4 copy", "复制第 4 项", "Copy activity 4"],
    ["rule 4 delete", "删除第 5 项", "Delete activity 5"],
    ["rule 5", "3 分钟", "3 min"],
    ["rule 6", "2 / 3 已渲染", "2 / 3 rendered"],
    ["rule 7 one", "已应用到 1 块屏幕", "Applied to 1 screen."],
    ["rule 7 many with full stop", "已应用到 2 块屏幕。", "Applied to 2 screens."],
    ["rule 8", "已应用到 1 / 3 块屏幕，请在客户端检查失败屏幕。", "Applied to 1 / 3 screens. Check the remaining screens in the client."],
    ["rule 9", "将当前全部日程替换为解析出的 7 项，是否继续？", "Replace all activities with these 7 parsed activities?"],
    ["rule 10", "已渲染；已暂停", "Rendered; Paused"],
    ["rule 10 unknown piece", "已渲染；某个未知的提示", `Rendered; ${GENERIC}`],
    ["rule 11", "请输入 1–40 个 Unicode 字符", "Enter 1–40 Unicode characters"],
    ["rule 12", "第 2 项与第 1 项时间重叠，请调整后保存。", "Activities 2 and 1 overlap. Adjust their times before saving."],
    ["rule 13", "第 3 行与第 4 行时间重叠。", "Lines 3 and 4 overlap."],
    ["rule 14 unparsed", "第 2 行无法识别：abc", "Line 2 could not be parsed. Example: 09:00-10:30 Explore opportunities."],
    ["rule 14 bad time", "第 2 行时间无效", "Line 2 has an invalid time. Use 00:00–24:00; a start cannot be 24:00."],
    ["rule 14 too long", "第 9 行标题超过 40 个字符", "Line 9 exceeds 40 Unicode characters."],
    ["rule 14 rest translated", "第 4 行：已渲染", "Line 4: Rendered"],
    ["rule 15", "appVersion：请检查格式、字符长度或数值范围", "appVersion: Check the format, text length or value range."],
    ["rule 16", "备份校验失败：Too big: expected number to be <=0.98。原配置未更改。", BACKUP_FAILED],
    ["rule 16 before the semicolon split", "备份校验失败：图片背景必须引用背景记录；渐变背景必须无图片引用。原配置未更改。", BACKUP_FAILED],
    ["rule 17", "桌面配置不能超过 15 MiB。", GENERIC],
    ["rule 18 English", "Only the bundled control window may change the desktop", "Only the bundled control window may change the desktop"],
    ["rule 18 empty", "", ""],
  ])("%s", (_rule, chinese, english) => {
    expect(translate(chinese, "en")).toBe(english);
  });

  it("matches patterns against the whole text only", () => {
    expect(translate("共 3 分钟", "en")).toBe(GENERIC);
    expect(translate("编辑第 x 项", "en")).toBe(GENERIC);
    expect(translate("3 分钟 ", "en")).toBe(GENERIC);
  });
});

describe("translate into Chinese", () => {
  it.each([
    ["Rendered", "已渲染"],
    ["Under 1 min", "不足 1 分钟"],
    ["Something not in the table", "Something not in the table"],
    ["3 分钟", "3 分钟"],
  ])("%s", (text, expected) => {
    expect(translate(text, "zh-CN")).toBe(expected);
  });
});
