// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setLocale } from "../src/shared/i18n/locale-store";
import { computeScheduleState, PLACEHOLDER_STATE } from "../src/shared/schedule/scheduleEngine";
import type { ScheduleConfig, ScheduleItem } from "../src/shared/snapshot/types";
import { WallpaperScene } from "../src/wallpaper/WallpaperScene";
import { gradientSnapshot, halfHourItems, hms, Mounted, scheduleItem } from "./wallpaperFixtures";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  act(() => setLocale("zh-CN"));
});

function drawAt(config: ScheduleConfig, seconds: number | null): Mounted {
  const state = seconds === null ? PLACEHOLDER_STATE : computeScheduleState(config.schedule.items, seconds);
  mounted = new Mounted(<WallpaperScene config={config} backgroundImage={null} state={state} secondsOfDay={seconds} />);
  return mounted;
}

const defaultConfig = (items?: ScheduleItem[], change?: (config: ScheduleConfig) => void) => gradientSnapshot(items, change).config;
const cardIds = (page: Mounted) => page.queryAll(".schedule-card").map((card) => card.dataset.taskId);

describe("poster texts by phase", () => {
  const gapItems = [scheduleItem("a", 540, 600, "Reading"), scheduleItem("b", 660, 720, "Walk")];
  it.each([
    ["empty", [] as ScheduleItem[], hms(12), "今天暂无安排", "留意当下", "接下来", "享受你的自由时间"],
    ["before", undefined, hms(8), "今日安排尚未开始", "留意当下", "接下来", "08:30  晨间计划"],
    ["active", undefined, hms(9, 5), "深度工作", "此刻，专注这一件事", "接下来", "10:30  离屏休息"],
    ["gap", gapItems, hms(10, 30), "当前没有安排", "留意当下", "接下来", "11:00  Walk"],
    ["after", undefined, hms(19), "今日安排已结束", "留意当下", "明天的第一项", "08:30  晨间计划"],
  ])("%s", (phase, items, seconds, phaseText, currentLabel, nextLabel, nextValue) => {
    const page = drawAt(defaultConfig(items), seconds);
    expect(page.query(".wallpaper-scene")!.dataset.phase).toBe(phase);
    expect(page.text(".focus-title")).toBe(phaseText);
    expect(page.text(".status-current-value")).toBe(phaseText);
    expect(page.text(".status-current .status-label")).toBe(currentLabel);
    expect(page.text(".status-next .status-label")).toBe(nextLabel);
    expect(page.text(".status-next-value")).toBe(nextValue);
    // The time range, the remaining time and the bar exist only while an item is in progress.
    const active = phase === "active";
    expect(page.query(".focus-time") !== null).toBe(active);
    expect(page.query(".status-remaining-value") !== null).toBe(active);
    expect(page.query(".focus-progress") !== null).toBe(active);
    expect(page.text(".focus-label")).toBe(active ? "此刻专注" : "留意当下");
    expect(page.query(".schedule-empty") !== null).toBe(phase === "empty");
    expect(page.queryAll(".schedule-card").length).toBe(phase === "empty" ? 0 : (items ?? defaultConfig().schedule.items).length);
  });

  it("shows the active item's time, remaining time, state label and bar", () => {
    const page = drawAt(defaultConfig(), hms(9, 5));
    expect(page.text(".focus-time")).toBe("09:00 — 10:30");
    expect(page.text(".focus-remaining")).toBe("还可以专注85 分钟");
    expect(page.text(".status-remaining-value")).toBe("85 分钟");
    const active = page.query(".schedule-card.is-active")!;
    expect(active.dataset.taskId).toBe("task-02");
    expect(active.getAttribute("aria-current")).toBe("step");
    expect(active.querySelector(".card-state")!.textContent).toBe("正在进行");
    expect(page.queryAll(".schedule-card:not(.is-active) .card-state").every((label) => label.textContent === "\u00a0")).toBe(true);
    // Only the active card holds a fill.
    expect(page.queryAll(".progress-fill").length).toBe(2);
    expect(page.queryAll(".schedule-card .progress-fill").length).toBe(1);
  });

  it("at the first second of an item draws an empty bar and the whole duration left", () => {
    const page = drawAt(defaultConfig([scheduleItem("lunch", 720, 810, "Lunch")]), hms(12));
    expect(page.query<HTMLElement>(".schedule-card.is-active .progress-fill")!.style.width).toBe("0%");
    expect(page.text(".status-remaining-value")).toBe("90 分钟");
  });

  it("marks finished items past and only them", () => {
    const page = drawAt(defaultConfig(), hms(10, 30));
    expect(page.queryAll(".schedule-card.is-past").map((card) => card.dataset.taskId)).toEqual(["task-01", "task-02"]);
    expect(drawAt(defaultConfig(), null).queryAll(".is-past")).toHaveLength(0);
  });

  it("before the first clock reading shows the placeholder clock", () => {
    const page = drawAt(defaultConfig(), null);
    expect(page.query(".wallpaper-scene")!.dataset.phase).toBe("before");
    expect(page.text(".status-clock")).toBe("此刻 · 本地时间--:--");
  });
});

describe("columns and cards", () => {
  it("splits 7 items 4 and 3, numbers them in time order and keeps rows aligned", () => {
    const page = drawAt(defaultConfig(halfHourItems(7)), hms(7));
    const columns = page.queryAll(".card-column");
    expect(columns.map((column) => column.children.length)).toEqual([4, 3]);
    expect(page.query(".schedule-columns")!.style.getPropertyValue("--rows")).toBe("4");
    expect(cardIds(page)).toEqual(["item-1", "item-2", "item-3", "item-4", "item-5", "item-6", "item-7"]);
    expect(page.queryAll(".card-number").map((number) => number.textContent)).toEqual(["01", "02", "03", "04", "05", "06", "07"]);
    expect(page.queryAll(".column-range").map((range) => range.textContent)).toEqual(["08:00 — 10:00", "10:00 — 11:30"]);
    expect(page.queryAll(".column-label").map((label) => label.textContent)).toEqual(["从这里开始", "继续这一天"]);
  });

  it.each([
    [10, false],
    [11, true],
    [12, true],
  ])("%i items: dense %s", (count, dense) => {
    const page = drawAt(defaultConfig(halfHourItems(count)), hms(7));
    expect(page.query(".wallpaper-scene")!.classList.contains("scene-dense")).toBe(dense);
  });

  it("a single item leaves the second column without heading or cards", () => {
    const page = drawAt(defaultConfig([scheduleItem("only", 540, 600)]), hms(9, 30));
    const groups = page.queryAll(".schedule-group");
    expect(groups).toHaveLength(2);
    expect(groups[1]!.children).toHaveLength(0);
    expect(page.query(".schedule-columns")!.style.getPropertyValue("--rows")).toBe("1");
  });

  it("splits a three-line active title into title and note; the focus shows the first line only", () => {
    const items = [scheduleItem("talk", 600, 660, "Design review\nRoom 4\nBring the prints", "video")];
    const page = drawAt(defaultConfig(items), hms(10, 15));
    expect(page.text(".card-title")).toBe("Design review");
    expect(page.text(".card-note")).toBe("Room 4\nBring the prints");
    expect(page.text(".focus-title")).toBe("Design review");
    expect(page.text(".status-current-value")).toBe("Design review");
    const single = drawAt(defaultConfig([scheduleItem("x", 600, 660, "Alone")]), hms(8));
    expect(single.query(".card-note")).toBeNull();
  });

  it("draws each icon name with its lucide drawing and any other name as a circle", () => {
    const icons = ["video", "globe", "laptop", "meal", "book", "activity", "notebook", "dot", "rocket"];
    const items = icons.map((icon, index) => scheduleItem(icon, index * 60, index * 60 + 30, icon, icon));
    const page = drawAt(defaultConfig(items), hms(23));
    const drawings = page.queryAll(".schedule-card").map((card) => [card.dataset.icon, card.querySelector("svg")!.classList[1]]);
    expect(drawings).toEqual([
      ["video", "lucide-video"],
      ["globe", "lucide-earth"],
      ["laptop", "lucide-laptop"],
      ["meal", "lucide-soup"],
      ["book", "lucide-book-open"],
      ["activity", "lucide-activity"],
      ["notebook", "lucide-notebook-pen"],
      ["dot", "lucide-circle"],
      ["dot", "lucide-circle"],
    ]);
    const svg = page.query("svg")!;
    expect([svg.getAttribute("stroke-width"), svg.getAttribute("fill"), svg.getAttribute("aria-hidden")]).toEqual(["1.55", "none", "true"]);
  });
});

describe("display options", () => {
  const withDisplay = (change: Partial<ScheduleConfig["display"]>) =>
    defaultConfig(undefined, (config) => Object.assign(config.display, change));

  it("showCurrentTask off removes the focus block and empties the current cell, keeping its place", () => {
    const page = drawAt(withDisplay({ showCurrentTask: false }), hms(9, 5));
    expect(page.query(".focus-block")).toBeNull();
    expect(page.query(".status-current")!.childNodes).toHaveLength(0);
    expect(page.queryAll(".status-row > .status-cell")).toHaveLength(4);
  });

  it("showRemaining off shows no remaining time anywhere", () => {
    const page = drawAt(withDisplay({ showRemaining: false }), hms(9, 5));
    expect(page.query(".focus-remaining")).toBeNull();
    expect(page.query(".status-remaining")!.childNodes).toHaveLength(0);
  });

  it("showProgress off shows neither the focus bar nor the card fill", () => {
    const page = drawAt(withDisplay({ showProgress: false }), hms(9, 5));
    expect(page.query(".focus-progress")).toBeNull();
    expect(page.query(".progress-fill")).toBeNull();
  });

  it("showClock and showNextTask off empty their cells", () => {
    const page = drawAt(withDisplay({ showClock: false, showNextTask: false }), hms(9, 5));
    expect(page.text(".status-clock")).toBe("");
    expect(page.text(".status-next")).toBe("");
  });
});

describe("language", () => {
  it("redraws every poster text when the language changes", () => {
    const page = drawAt(defaultConfig(), hms(9, 59, 30));
    act(() => setLocale("en"));
    expect(page.text(".status-clock")).toBe("Now · Local time09:59");
    expect(page.text(".status-current .status-label")).toBe("Focus on now");
    expect(page.text(".focus-label")).toBe("Focus on now");
    expect(page.text(".status-remaining-value")).toBe("31 min");
    expect(page.text(".status-remaining .status-label")).toBe("Time left");
    expect(page.text(".focus-remaining-lead")).toBe("Time to focus");
    expect(page.text(".side-label")).toBe("M O R V A N E");
    expect(page.text(".side-small")).toBe("Every ordinary dayis worth living well.");
    expect(page.text(".schedule-card.is-active .card-state")).toBe("In progress");
    expect(page.queryAll(".column-label").map((label) => label.textContent)).toEqual(["Start here", "Carry it forward"]);
    // The kicker and the editorial line are never translated.
    act(() => setLocale("zh-CN"));
    expect(page.text(".poster-kicker")).toBe("MORVANE / DAILY RHYTHM");
    expect(page.text(".side-editorial")).toBe("A little breathing room.");
    expect(page.text(".status-remaining-value")).toBe("31 分钟");
  });

  it("shows the under-a-minute text in the last minute, in each language", () => {
    const page = drawAt(defaultConfig(), hms(10, 29, 30));
    expect(page.text(".status-remaining-value")).toBe("不足 1 分钟");
    act(() => setLocale("en"));
    expect(page.text(".status-remaining-value")).toBe("Under 1 min");
  });
});

describe("scene classes and background", () => {
  it("carries the anchor and font classes", () => {
    const page = drawAt(
      defaultConfig(undefined, (config) => {
        config.appearance.anchor = "center";
        config.appearance.fontScale = "large";
      }),
      hms(9),
    );
    expect(page.query(".wallpaper-scene")!.className).toBe("wallpaper-scene anchor-center type-large");
  });

  it("darkens, blurs and scales the gradient like a picture", () => {
    const page = drawAt(
      defaultConfig(undefined, (config) => {
        Object.assign(config.appearance.background, { brightness: 0.6, blurPx: 12, zoom: 1, positionX: 30, positionY: 70 });
        config.appearance.background.overlayOpacity = 0.25;
      }),
      hms(9),
    );
    const layer = page.query(".scene-background")!;
    expect(layer.style.filter).toBe("brightness(0.6) blur(12px)");
    expect(layer.style.transform).toBe("scale(1.06)");
    expect(layer.style.backgroundPosition).toBe("30% 70%");
    expect(layer.style.backgroundImage).toContain("radial-gradient");
    expect(page.query(".scene-overlay")!.style.opacity).toBe("0.25");
    expect(page.query(".scene-background")!.getAttribute("aria-hidden")).toBe("true");
  });

  it("with a picture adds the image classes and uses it as the background", async () => {
    const snapshot = gradientSnapshot();
    const state = computeScheduleState(snapshot.config.schedule.items, hms(9));
    mounted = new Mounted(
      <WallpaperScene config={snapshot.config} backgroundImage="data:image/png;base64,AAAA" state={state} secondsOfDay={hms(9)} />,
    );
    await act(async () => undefined);
    const scene = mounted.query(".wallpaper-scene")!;
    // jsdom cannot decode the picture: the tone stays at the light default.
    expect(scene.className).toBe("wallpaper-scene anchor-right has-background-image image-tone-light");
    expect(mounted.query(".scene-background")!.style.backgroundImage).toBe('url("data:image/png;base64,AAAA")');
    expect(scene.style.getPropertyValue("--ink")).toBe("#14271b");
  });
});
