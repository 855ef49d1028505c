import { createRoot } from "react-dom/client";
import { LanguageGate } from "../shared/i18n/language-components";
import { LanguageController } from "../shared/i18n/language-controller";
import { RELAY_BASE_URL } from "./config";
import { EditorPage } from "./EditorPage";
import { openEditorStore } from "./editorStorage";
import { RelayClient } from "./relayClient";
import "../wallpaper/wallpaper.css";
import "./editor.css";

// The editor runs in an ordinary browser: its language comes from the browser and the
// choice stored in this site's local storage.
const language = new LanguageController({ insideHost: false, controlWindow: false }).start();
const relay = new RelayClient(RELAY_BASE_URL);
const root = createRoot(document.getElementById("root")!);

void openEditorStore().then((store) =>
  root.render(
    <LanguageGate controller={language} defer>
      <EditorPage language={language} store={store} relay={relay} />
    </LanguageGate>,
  ),
);
