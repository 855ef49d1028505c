// The page's built-in default, built from the same three documents the host embeds, so
// the two can never drift apart.
import baseDocument from "../../../../src/defaults/base-document.json";
import builtinAsset from "../../../../src/defaults/builtin-asset.json";
import englishCopy from "../../../../src/defaults/english-copy.json";
import type { Locale } from "../i18n/locale-store";
import type { BackgroundAsset, Snapshot } from "./types";

export const PAGE_APP_VERSION = "0.2.11";
export const BUILTIN_ASSET_ID = "morvane-bg-paper-morning-v1";

interface EnglishCopy {
  title: string;
  sideQuote: string;
  items: Record<string, { title: string } | undefined>;
}

/** A fresh copy each time: the caller may change it freely. */
export function defaultSnapshot(locale: Locale): Snapshot {
  const snapshot = structuredClone(baseDocument) as unknown as Snapshot;
  snapshot.appVersion = PAGE_APP_VERSION;
  snapshot.config.appearance.background.kind = "image";
  snapshot.config.appearance.background.assetId = BUILTIN_ASSET_ID;
  snapshot.assets = [structuredClone(builtinAsset) as unknown as BackgroundAsset];
  if (locale === "en") {
    const english = englishCopy as EnglishCopy;
    snapshot.config.appearance.title = english.title;
    snapshot.config.appearance.sideQuote = english.sideQuote;
    for (const item of snapshot.config.schedule.items) {
      const title = english.items[item.id]?.title;
      if (title !== undefined) item.title = title;
    }
  }
  return snapshot;
}
