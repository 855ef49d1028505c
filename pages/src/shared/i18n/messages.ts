import { chineseCatalog, englishCatalog, type Catalog } from "./catalog";
import { pageLocale, type Locale, type LocaleStore } from "./locale-store";

export function catalogFor(locale: Locale): Catalog {
  return locale === "en" ? englishCatalog : chineseCatalog;
}

/**
 * section.key in the language current at the moment of reading: a message kept in a
 * variable keeps the language it was read in.
 */
export function createMessagesView(store: LocaleStore): Catalog {
  const view = {} as Record<string, unknown>;
  for (const section of Object.keys(chineseCatalog)) {
    Object.defineProperty(view, section, {
      enumerable: true,
      get: () => catalogFor(store.get())[section as keyof Catalog],
    });
  }
  return view as Catalog;
}

export const messages: Catalog = createMessagesView(pageLocale);
