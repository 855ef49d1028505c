// Puts the page's snapshot loader on window so a WebDriver script can call it with real
// image decoding.
import { setLocale, type Locale } from "../src/shared/i18n";
import { defaultSnapshot, snapshotLoader, type Snapshot } from "../src/shared/snapshot";
import { tinyImages } from "../test/fixtures/images";

export interface LoaderUnderTest {
  /** Resolves with the checked snapshot, or rejects with the loader's message. */
  checkObject(value: unknown, locale: Locale): Promise<Snapshot>;
  checkText(text: string, locale: Locale): Promise<Snapshot>;
  defaultSnapshot(locale: Locale): Snapshot;
  /** Standard Base64 of the small real fixture images, by MIME type. */
  tinyImages: typeof tinyImages;
}

declare global {
  interface Window {
    loaderUnderTest: LoaderUnderTest;
  }
}

window.loaderUnderTest = {
  checkObject(value, locale) {
    setLocale(locale);
    return snapshotLoader.checkObject(value);
  },
  checkText(text, locale) {
    setLocale(locale);
    return snapshotLoader.checkText(text);
  },
  defaultSnapshot,
  tinyImages,
};
document.body.dataset.ready = "true";
