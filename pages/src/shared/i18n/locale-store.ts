// The page's current language. React reads it through useSyncExternalStore, so every
// subscriber is told about each change and the whole page redraws its texts.

export type Locale = "zh-CN" | "en";

export const LOCALES: readonly Locale[] = ["zh-CN", "en"];

export function isLocale(value: unknown): value is Locale {
  return value === "zh-CN" || value === "en";
}

export interface LocaleStore {
  get(): Locale;
  /** Ignores anything that is not a locale, and does nothing when unchanged. */
  set(value: unknown): void;
  subscribe(listener: () => void): () => void;
}

export function createLocaleStore(initial: Locale = "zh-CN"): LocaleStore {
  let current: Locale = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => current,
    set(value) {
      if (!isLocale(value) || value === current) return;
      current = value;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The one locale of this page; both page programs and all shared code use it. */
export const pageLocale: LocaleStore = createLocaleStore();

export const getLocale = (): Locale => pageLocale.get();
export const setLocale = (value: unknown): void => pageLocale.set(value);
export const subscribeLocale = (listener: () => void): (() => void) => pageLocale.subscribe(listener);
