// Builds both pages into one folder and checks that exactly the six embedded files came out.
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = process.env.MORVANE_PAGES_OUT ?? resolve(root, "dist");
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
for (const page of ["control", "wallpaper"]) {
  process.env.MORVANE_PAGE = page;
  process.env.MORVANE_PAGES_OUT = outDir;
  await build({ root, configFile: resolve(root, "vite.config.ts"), logLevel: "warn" });
}
const expected = ["control.css", "control.js", "index.html", "wallpaper.css", "wallpaper.html", "wallpaper.js"];
const found = readdirSync(outDir).sort();
if (JSON.stringify(found) !== JSON.stringify(expected)) {
  console.error(`page build produced ${found.join(", ")}; expected ${expected.join(", ")}`);
  process.exit(1);
}
