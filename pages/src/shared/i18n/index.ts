export { chineseCatalog, englishCatalog, type Catalog, type CatalogSection } from "./catalog";
export { phrasePairs, wallpaperPhrases, controlWindowPhrases, hostMessagePhrases, type PhrasePair } from "./phrases";
export {
  translationTable,
  reverseTable,
  translationPairs,
  translate,
  buildTranslationTables,
  BACKUP_VALIDATION_PREFIX,
  type TranslationTables,
} from "./translate";
export { messages, catalogFor, createMessagesView } from "./messages";
export {
  LOCALES,
  isLocale,
  createLocaleStore,
  pageLocale,
  getLocale,
  setLocale,
  subscribeLocale,
  type Locale,
  type LocaleStore,
} from "./locale-store";
export { chooseLocale, browserPreferredLanguages } from "./choose-locale";
