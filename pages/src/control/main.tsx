import { createRoot } from "react-dom/client";
import "./control.css";

function ControlApp() {
  return (
    <main className="control-shell">
      <h1>Morvane Desktop</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<ControlApp />);
