import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The pages are built one entry at a time (scripts/build.mjs) so that each page is
// exactly one script and one style sheet with a fixed name: the host embeds those files.
const page = process.env.MORVANE_PAGE === "wallpaper" ? "wallpaper" : "control";
const html = page === "wallpaper" ? "wallpaper.html" : "index.html";

export default defineConfig({
  root: __dirname,
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.MORVANE_PAGES_OUT ?? resolve(__dirname, "dist"),
    emptyOutDir: false,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: () => true,
    rollupOptions: {
      input: { [page]: resolve(__dirname, html) },
      output: {
        entryFileNames: `${page}.js`,
        chunkFileNames: `${page}-[name].js`,
        assetFileNames: `${page}[extname]`,
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ["test/**/*.test.{ts,tsx}"],
    globalSetup: ["test/postgresSetup.ts"],
    setupFiles: ["test/runtimeSetup.ts"],
    environment: "node",
    // The service suites start processes and databases of their own.
    testTimeout: 20_000,
    hookTimeout: 60_000,
  },
});
