// The poster's ink, accent and text-protection colours for each kind of background.

import type { ImageTone } from "./imageTone";

export type AccentName = "blue" | "forest" | "violet" | "amber";

export const ACCENT_BASE: Record<AccentName, string> = {
  blue: "#3F647F",
  forest: "#52684A",
  violet: "#65439B",
  amber: "#885311",
};

export interface SceneColours {
  ink: string;
  muted: string;
  accent: string;
  /** Text protection; only with a background image. */
  outline: string | null;
  shield: string | null;
  glow: string | null;
  rowRule: string;
}

type Rgb = [number, number, number];

function parseHex(hex: string): Rgb {
  const value = Number.parseInt(hex.slice(1, 7), 16);
  return [(value >> 16) & 255, (value >> 8) & 255, value & 255];
}

/** `share` of `a` and the rest of `b`, channel by channel in sRGB, as #rrggbb. */
export function mixSrgb(a: string, b: string, share: number): string {
  const [x, y] = [parseHex(a), parseHex(b)];
  return `#${x
    .map((channel, index) => Math.round(channel * share + y[index]! * (1 - share)).toString(16).padStart(2, "0"))
    .join("")}`;
}

const alpha = (value: number) => Math.round(value * 1000) / 1000;

export function sceneColours(accent: AccentName, cardOpacity: number, image: ImageTone | null): SceneColours {
  const base = ACCENT_BASE[accent];
  if (!image) {
    return { ink: "#30392f", muted: "#687260", accent: base, outline: null, shield: null, glow: null, rowRule: "#40584335" };
  }
  if (image.tone === "dark") {
    return {
      ink: "#fffdf8",
      muted: "#edf1e9",
      accent: mixSrgb(base, "#fffdf8", 0.12),
      outline: "#081410f5",
      shield: `rgb(8 20 16 / ${alpha(cardOpacity)})`,
      glow: `rgb(8 20 16 / ${alpha(cardOpacity * 0.65)})`,
      rowRule: "#fffdf833",
    };
  }
  return {
    ink: "#14271b",
    muted: "#223428",
    accent: mixSrgb(base, "#000000", 0.45),
    outline: "#fffdf8f5",
    shield: `rgb(255 253 248 / ${alpha(cardOpacity)})`,
    glow: `rgb(255 253 248 / ${alpha(cardOpacity * 0.65)})`,
    rowRule: "#263b292e",
  };
}
