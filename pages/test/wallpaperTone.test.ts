import { describe, expect, it } from "vitest";
import { evaluateImageTone } from "../src/wallpaper/imageTone";
import { mixSrgb, sceneColours } from "../src/wallpaper/sceneColours";
import { isNarrow, sceneUnit } from "../src/wallpaper/sceneSize";

/** 256 RGBA pixels: `counts` pixels of each colour, in order. */
function pixels(...runs: [count: number, rgba: [number, number, number, number]][]): Uint8ClampedArray {
  const data = new Uint8ClampedArray(256 * 4);
  let at = 0;
  for (const [count, rgba] of runs) {
    for (let index = 0; index < count; index += 1, at += 1) data.set(rgba, at * 4);
  }
  expect(at).toBe(256);
  return data;
}

const BLACK: [number, number, number, number] = [0, 0, 0, 255];
const WHITE: [number, number, number, number] = [255, 255, 255, 255];

describe("image tone", () => {
  it.each<[string, Uint8ClampedArray, number, number, { tone: string; mixed: boolean }]>([
    ["fully transparent reads as paper", pixels([256, [0, 0, 0, 0]]), 1, 0, { tone: "light", mixed: false }],
    ["black", pixels([256, BLACK]), 1, 0, { tone: "dark", mixed: false }],
    ["half black, half white", pixels([128, BLACK], [128, WHITE]), 1, 0, { tone: "light", mixed: true }],
    // 2 % of 256 pixels is 5.12: five dark pixels are not enough for mixed contrast, six are.
    ["five dark pixels on white", pixels([5, BLACK], [251, WHITE]), 1, 0, { tone: "light", mixed: false }],
    ["six dark pixels on white", pixels([6, BLACK], [250, WHITE]), 1, 0, { tone: "light", mixed: true }],
    ["light grey", pixels([256, [190, 190, 190, 255]]), 1, 0, { tone: "light", mixed: false }],
    ["light grey dimmed to 0.6", pixels([256, [190, 190, 190, 255]]), 0.6, 0, { tone: "dark", mixed: false }],
    ["black under a half-strength cream overlay", pixels([256, BLACK]), 1, 0.5, { tone: "dark", mixed: false }],
    ["dark grey lifted by the overlay", pixels([256, [90, 90, 90, 255]]), 1, 0.5, { tone: "light", mixed: false }],
  ])("%s", (_name, data, brightness, overlay, expected) => {
    expect(evaluateImageTone(data, brightness, overlay)).toEqual(expected);
  });

  it("composites half-transparent black over the paper before judging", () => {
    // Over paper (242, 239, 229) half-transparent black is a mid grey that reads dark.
    expect(evaluateImageTone(pixels([256, [0, 0, 0, 128]]), 1, 0).tone).toBe("dark");
    expect(evaluateImageTone(pixels([256, [0, 0, 0, 64]]), 1, 0).tone).toBe("light");
  });

  it("caps brightened channels at 255", () => {
    // 100 of 256 pixels white gives a mean of 0.39; uncapped, brightened white would lift it past 0.4.
    expect(evaluateImageTone(pixels([100, WHITE], [156, BLACK]), 1.2, 0)).toEqual({ tone: "dark", mixed: true });
  });
});

describe("scene colours", () => {
  it("mixes the accent in sRGB for pictures", () => {
    expect(mixSrgb("#52684A", "#000000", 0.45)).toBe("#252f21");
    expect(mixSrgb("#52684A", "#fffdf8", 0.12)).toBe("#eaebe3");
  });

  it.each([
    ["no picture", null, { ink: "#30392f", muted: "#687260", accent: "#52684A", outline: null, rowRule: "#40584335" }],
    ["light picture", { tone: "light", mixed: false }, { ink: "#14271b", accent: "#252f21", outline: "#fffdf8f5", shield: "rgb(255 253 248 / 0.9)", glow: "rgb(255 253 248 / 0.585)", rowRule: "#263b292e" }],
    ["dark picture", { tone: "dark", mixed: true }, { ink: "#fffdf8", muted: "#edf1e9", accent: "#eaebe3", outline: "#081410f5", shield: "rgb(8 20 16 / 0.9)", glow: "rgb(8 20 16 / 0.585)", rowRule: "#fffdf833" }],
  ] as const)("%s", (_name, tone, expected) => {
    expect(sceneColours("forest", 0.9, tone)).toMatchObject(expected);
  });
});

describe("scene unit", () => {
  it.each([
    [1920, 1080, 1, false],
    [3840, 2160, 1.4, false],
    [2560, 1080, 1, false],
    [1280, 720, 1280 / 1920, false],
    [1279, 800, 1, true],
    [1440, 719, 1, true],
  ])("%i x %i: u = %d, narrow %s", (width, height, unit, narrow) => {
    expect(sceneUnit({ width, height })).toBeCloseTo(unit, 10);
    expect(isNarrow({ width, height })).toBe(narrow);
  });
});
