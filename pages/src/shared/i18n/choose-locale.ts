import { isLocale, type Locale } from "./locale-store";

/** A stored choice wins; otherwise the first Chinese or English preferred language; otherwise English. */
export function chooseLocale(stored: unknown, preferredLanguages: readonly string[]): Locale {
  if (isLocale(stored)) return stored;
  for (const language of preferredLanguages) {
    const lower = language.toLowerCase();
    if (lower === "zh" || lower.startsWith("zh-")) return "zh-CN";
    if (lower === "en" || lower.startsWith("en-")) return "en";
  }
  return "en";
}

export function browserPreferredLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}
