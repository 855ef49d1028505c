// The page's language: the current locale, the controller that settles and follows it,
// and the gate, error line and selector that show it.
export * from "./locale-store";
export { chooseLocale, browserPreferredLanguages } from "./choose-locale";
export {
  LanguageController,
  startLanguageController,
  documentTitle,
  LOCALE_STORAGE_KEY,
  LOCALE_EVENT,
  LANGUAGE_READ_FAILED,
  LANGUAGE_NOT_REMEMBERED,
  type LanguageControllerOptions,
  type LanguageState,
  type HostInvoke,
} from "./language-controller";
export {
  useLocale,
  useLanguageState,
  LanguageGate,
  LanguagePlaceholder,
  LanguageErrorLine,
  LocaleErrorLine,
  LanguageSelector,
} from "./language-components";
