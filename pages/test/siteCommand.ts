// Which morvane-site the service tests start. One place decides it for every suite:
//   MORVANE_SITE_COMMAND   the command, words separated by spaces (for example
//                          "/opt/morvane/bin/morvane-site" or "valgrind build/morvane-site"), used as it is;
//   otherwise              the C++ service of the build ($MORVANE_BUILD_DIR, default build/).
// MORVANE_SITE_EDITOR     the built editor the tests serve (default pages/dist-dev/editor).
import { existsSync } from "node:fs";
import { resolve } from "node:path";

const repository = resolve(__dirname, "..", "..");

export function siteCommand(): string[] {
  const configured = process.env.MORVANE_SITE_COMMAND?.trim();
  if (configured) return configured.split(/\s+/);
  return [resolve(process.env.MORVANE_BUILD_DIR ?? resolve(repository, "build"), "morvane-site")];
}

/** A command that cannot start is named before any test waits for it. */
export function checkSiteCommand(): string[] {
  const command = siteCommand();
  const program = command[0].includes("/") ? command[0] : null;
  if (program !== null && !existsSync(program)) {
    throw new Error(`morvane-site is not at ${program}: build it, or set MORVANE_SITE_COMMAND (see pages/test/siteCommand.ts)`);
  }
  for (const word of command.slice(1)) {
    if (word.endsWith(".mjs") && !existsSync(word)) throw new Error(`${word} does not exist: build it (cd pages && node scripts/build-dev-services.mjs editor site)`);
  }
  return command;
}

export function editorRoot(): string {
  return process.env.MORVANE_SITE_EDITOR ?? resolve(repository, "pages", "dist-dev", "editor");
}
