import { createRoot } from "react-dom/client";
import { insideHost } from "../shared/bridge";
import { LanguageErrorLine, LanguageGate } from "../shared/i18n/language-components";
import { LanguageController } from "../shared/i18n/language-controller";
import { WallpaperProgram } from "./WallpaperProgram";
import "./wallpaper.css";

// The language is settled before the program starts, so the poster is never drawn in a
// language about to change and the default snapshot is built in the right one.
const language = new LanguageController({ insideHost: insideHost(), controlWindow: false }).start();

createRoot(document.getElementById("root")!).render(
  <>
    <div className="wallpaper-language-error">
      <LanguageErrorLine controller={language} />
    </div>
    <LanguageGate controller={language} defer>
      <WallpaperProgram />
    </LanguageGate>
  </>,
);
