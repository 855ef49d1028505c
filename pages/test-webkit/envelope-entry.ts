// Puts the control page's envelope operations on window so a WebDriver script can run
// them on WebKit's own Web Cryptography.
import * as envelope from "../src/shared/envelope";
import { defaultSnapshot } from "../src/shared/snapshot";

const envelopeUnderTest = { ...envelope, defaultSnapshot };

declare global {
  interface Window {
    envelopeUnderTest: typeof envelopeUnderTest;
  }
}

window.envelopeUnderTest = envelopeUnderTest;
document.body.dataset.ready = "true";
