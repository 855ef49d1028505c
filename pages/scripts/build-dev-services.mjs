// Builds the development services into dist-dev/, each one self-contained file for Node:
// node dist-dev/relay.mjs --port 3001 --origin http://localhost:3000
import { rmSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = process.env.MORVANE_DEV_SERVICES_OUT ?? resolve(root, "dist-dev");
rmSync(outDir, { recursive: true, force: true });
await build({
  root,
  configFile: false,
  logLevel: "warn",
  // jose and zod go into the file too, so it runs without node_modules beside it.
  ssr: { noExternal: true, target: "node" },
  build: {
    ssr: resolve(root, "src/relay/main.ts"),
    outDir,
    emptyOutDir: true,
    target: "node20",
    minify: false,
    rollupOptions: {
      output: { format: "es", entryFileNames: "relay.mjs", inlineDynamicImports: true },
      // zod's sources carry comments for esbuild that Rollup reports and drops; nothing is lost.
      onwarn(warning, warn) {
        if (warning.code !== "INVALID_ANNOTATION") warn(warning);
      },
    },
  },
});
