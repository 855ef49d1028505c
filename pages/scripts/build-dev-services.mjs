// Builds the website's pages for development into dist-dev/ (all, or those named as arguments):
//   dist-dev/editor/            the schedule editor: static files, served under /editor/ by
//                               morvane-site (MORVANE_SITE_EDITOR_ROOT=pages/dist-dev/editor)
//   dist-dev/browser-side.mjs   the editor's pairing and delivery steps driven from Node (tests,
//                               run.sh): one self-contained file, run without node_modules
// MORVANE_EDITOR_RELAY_URL fixes the relay the editor talks to (default http://localhost:3001);
// the site hands its own relayPublicUrl to the page it serves.
import { mkdirSync, rmSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = process.env.MORVANE_DEV_SERVICES_OUT ?? resolve(root, "dist-dev");

// zod's sources carry comments for esbuild that Rollup reports and drops; nothing is lost.
function onwarn(warning, warn) {
  if (warning.code !== "INVALID_ANNOTATION") warn(warning);
}

/** One self-contained ES module for Node from a TypeScript entry. */
function buildNodeService(entry, fileName, define = {}) {
  return build({
    root,
    configFile: false,
    logLevel: "warn",
    define,
    ssr: { noExternal: true, target: "node" },
    build: {
      ssr: resolve(root, entry),
      outDir,
      emptyOutDir: false,
      target: "node20",
      minify: false,
      rollupOptions: {
        output: { format: "es", entryFileNames: fileName, inlineDynamicImports: true },
        onwarn,
      },
    },
  });
}

function editorRelayUrl() {
  const text = process.env.MORVANE_EDITOR_RELAY_URL ?? "http://localhost:3001";
  const url = new URL(text);
  if (!["http:", "https:"].includes(url.protocol) || url.pathname !== "/" || url.search || url.hash || url.username || url.password) {
    throw new Error(`MORVANE_EDITOR_RELAY_URL must be an http(s) origin, not ${text}`);
  }
  return url.origin;
}

/** The editor page. */
async function buildEditor() {
  const define = { __MORVANE_EDITOR_RELAY__: JSON.stringify(editorRelayUrl()) };
  await build({
    root: resolve(root, "src/editor"),
    configFile: false,
    logLevel: "warn",
    base: "/editor/",
    define,
    esbuild: { jsx: "automatic" },
    build: {
      outDir: resolve(outDir, "editor"),
      emptyOutDir: true,
      target: "es2022",
      rollupOptions: { onwarn },
    },
  });
}

// Names on the command line build only those services (and leave the others' files alone).
const services = {
  editor: buildEditor,
  "browser-side": () => buildNodeService("scripts/browser-side.ts", "browser-side.mjs"),
};
const chosen = process.argv.slice(2);
const unknown = chosen.filter((name) => !Object.hasOwn(services, name));
if (unknown.length > 0) {
  console.error(`unknown service ${unknown.join(", ")}; the services are ${Object.keys(services).join(", ")}`);
  process.exit(2);
}
if (chosen.length === 0) rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
for (const name of chosen.length > 0 ? chosen : Object.keys(services)) await services[name]();
