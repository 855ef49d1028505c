import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";

// Test pages for real WebKit: every .html file here is one page of the bundle. The
// Python harness (tests/webkit) builds this into a temporary folder and serves it.
const pages = Object.fromEntries(
  readdirSync(__dirname)
    .filter((name) => name.endsWith(".html"))
    .map((name) => [name.slice(0, -".html".length), resolve(__dirname, name)]),
);

export default defineConfig({
  root: __dirname,
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.MORVANE_WEBKIT_BUNDLE_OUT ?? resolve(__dirname, "../../build/webkit-bundle"),
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    rollupOptions: { input: pages },
  },
});
