import type * as z from "zod";
import type {
  appearanceSchema,
  backgroundAssetSchema,
  backgroundSettingsSchema,
  displayOptionsSchema,
  safeAreaSchema,
  scheduleConfigSchema,
  scheduleItemSchema,
  snapshotSchema,
} from "./schema";

export type { IconName } from "./schema";

/** A checked snapshot: the input as it came, except that unknown icon names read "dot". */
export type Snapshot = z.output<typeof snapshotSchema>;
export type ScheduleConfig = z.output<typeof scheduleConfigSchema>;
export type ScheduleItem = z.output<typeof scheduleItemSchema>;
export type Appearance = z.output<typeof appearanceSchema>;
export type BackgroundSettings = z.output<typeof backgroundSettingsSchema>;
export type SafeArea = z.output<typeof safeAreaSchema>;
export type DisplayOptions = z.output<typeof displayOptionsSchema>;
export type BackgroundAsset = z.output<typeof backgroundAssetSchema>;
export type ImageMime = BackgroundAsset["mime"];
