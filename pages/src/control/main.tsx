import { createRoot } from "react-dom/client";
import { startLanguageController } from "../shared/i18n/language-controller";
import { ControlRoot } from "./ControlPage";
import "./control.css";

// Started before the page: inside the host it reads the saved choice and reports the
// page's language once, and the host answers with the language in force.
const language = startLanguageController({ controlWindow: true });

createRoot(document.getElementById("root")!).render(<ControlRoot language={language} />);
