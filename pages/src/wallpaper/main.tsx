import { createRoot } from "react-dom/client";
import "./wallpaper.css";

function WallpaperApp() {
  return <main className="wallpaper-shell">Morvane Desktop</main>;
}

createRoot(document.getElementById("root")!).render(<WallpaperApp />);
