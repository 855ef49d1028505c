import * as z from "zod";
import { chineseCatalog } from "../i18n/catalog";

export const ICON_NAMES = ["video", "globe", "laptop", "meal", "book", "activity", "notebook", "dot"] as const;
export type IconName = (typeof ICON_NAMES)[number];

export function iconName(name: string): IconName {
  return (ICON_NAMES as readonly string[]).includes(name) ? (name as IconName) : "dot";
}

export const MAX_ITEMS = 12;

// The config rules' own messages are Chinese whatever the page language; the pages
// translate them when they show them.
const rules = chineseCatalog.configSchema;

export function codePointRangeMessage(min: number, max: number): string {
  return `请输入 ${min}–${max} 个 Unicode 字符`;
}

/** A text measured in code points; with a minimum of 1 it must hold more than white space. */
function codePointText(min: number, max: number) {
  return z.string().refine(
    (text) => {
      const length = [...text].length;
      if (length < min || length > max) return false;
      return min === 0 || text.trim() !== "";
    },
    { message: codePointRangeMessage(min, max) },
  );
}

/**
 * A text measured in UTF-16 code units, as the web editor measures ids, versions, icon
 * names and data URLs (zod's own bounds count code points). The problems are zod's own,
 * so their messages are its default ones.
 */
function utf16Text(min: number, max: number) {
  return z.string().superRefine((text, ctx) => {
    if (text.length < min) ctx.addIssue({ code: "too_small", origin: "string", minimum: min, inclusive: true, input: text });
    else if (text.length > max) ctx.addIssue({ code: "too_big", origin: "string", maximum: max, inclusive: true, input: text });
  });
}

const id = () => utf16Text(1, 128);
const timestamp = () => z.iso.datetime();

export const scheduleItemSchema = z.strictObject({
  id: id(),
  startMinute: z.int().min(0).max(1439),
  // An end of 0 is caught by the start-before-end rule, which names the real problem.
  endMinute: z.int().min(0).max(1440),
  title: codePointText(1, 40),
  icon: utf16Text(0, 80).transform(iconName),
});

export const backgroundSettingsSchema = z.strictObject({
  kind: z.enum(["gradient", "image"]),
  assetId: id().nullable(),
  positionX: z.number().min(0).max(100),
  positionY: z.number().min(0).max(100),
  zoom: z.number().min(1).max(2),
  brightness: z.number().min(0.6).max(1.2),
  blurPx: z.number().min(0).max(12),
  overlayOpacity: z.number().min(0).max(0.5),
});

export const safeAreaSchema = z.strictObject({
  horizontalPercent: z.number().min(2).max(12),
  topPercent: z.number().min(2).max(10),
  bottomPercent: z.number().min(4).max(16),
});

export const appearanceSchema = z.strictObject({
  title: codePointText(0, 24),
  subtitle: codePointText(0, 40),
  sideQuote: codePointText(0, 40),
  background: backgroundSettingsSchema,
  layout: z.literal("poster-two-column"),
  anchor: z.enum(["left", "center", "right"]),
  fontScale: z.enum(["standard", "large"]),
  accent: z.enum(["blue", "forest", "violet", "amber"]),
  cardOpacity: z.number().min(0.78).max(0.98),
  safeArea: safeAreaSchema,
});

export const displayOptionsSchema = z.strictObject({
  showClock: z.boolean(),
  showCurrentTask: z.boolean(),
  showRemaining: z.boolean(),
  showNextTask: z.boolean(),
  showProgress: z.boolean(),
});

export const scheduleConfigSchema = z.strictObject({
  schemaVersion: z.literal(1),
  id: id(),
  revision: z.int().min(0),
  updatedAt: timestamp(),
  schedule: z.strictObject({
    repeat: z.literal("daily"),
    timeZoneMode: z.literal("system"),
    items: z.array(scheduleItemSchema).max(MAX_ITEMS, { message: rules.text1 }),
  }),
  appearance: appearanceSchema,
  display: displayOptionsSchema,
});

export const backgroundAssetSchema = z.strictObject({
  id: id(),
  mime: z.enum(["image/webp", "image/jpeg", "image/png"]),
  width: z.int().min(1).max(3840),
  height: z.int().min(1).max(3840),
  byteLength: z.int().min(1).max(8 * 1024 * 1024),
  dataUrl: utf16Text(0, 12 * 1024 * 1024),
});

export function overlapMessage(earlierPosition: number, laterPosition: number): string {
  return `第 ${earlierPosition} 项与第 ${laterPosition} 项时间重叠，请调整后保存。`;
}

type ParsedConfig = z.output<typeof scheduleConfigSchema>;

/**
 * The rules between members, looked at once every member is sound (zod records member
 * problems first, and only the first problem is reported).
 */
function checkConfigRules(config: ParsedConfig, ctx: z.RefinementCtx): void {
  const { background } = config.appearance;
  if ((background.kind === "gradient") !== (background.assetId === null)) {
    ctx.addIssue({ code: "custom", message: rules.text2, path: ["config", "appearance", "background", "assetId"] });
  }
  const itemPath = (position: number) => ["config", "schedule", "items", position];
  // Stable: items with equal starts keep their stored order.
  const inTimeOrder = config.schedule.items
    .map((item, position) => ({ item, position }))
    .sort((a, b) => a.item.startMinute - b.item.startMinute);
  const seen = new Set<string>();
  for (const { item, position } of inTimeOrder) {
    if (seen.has(item.id)) ctx.addIssue({ code: "custom", message: rules.text3, path: [...itemPath(position), "id"] });
    seen.add(item.id);
    if (item.startMinute > item.endMinute) {
      ctx.addIssue({ code: "custom", message: rules.text4, path: [...itemPath(position), "endMinute"] });
    } else if (item.startMinute === item.endMinute) {
      ctx.addIssue({ code: "custom", message: rules.text5, path: [...itemPath(position), "endMinute"] });
    }
  }
  for (let index = 1; index < inTimeOrder.length; index += 1) {
    const earlier = inTimeOrder[index - 1];
    const later = inTimeOrder[index];
    if (earlier.item.endMinute <= later.item.startMinute) continue;
    const message = overlapMessage(earlier.position + 1, later.position + 1);
    ctx.addIssue({ code: "custom", message, path: [...itemPath(earlier.position), "endMinute"] });
    ctx.addIssue({ code: "custom", message, path: [...itemPath(later.position), "startMinute"] });
  }
}

export const snapshotSchema = z
  .strictObject({
    format: z.literal("brastel.backup"),
    schemaVersion: z.literal(1),
    appVersion: utf16Text(1, 40),
    exportedAt: timestamp(),
    config: scheduleConfigSchema,
    assets: z.array(backgroundAssetSchema).max(1),
  })
  .superRefine((snapshot, ctx) => checkConfigRules(snapshot.config, ctx));
