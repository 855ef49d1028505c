// morvane-site: the schedule editor and the relay the desktop polls, as one service.
//   morvane-site [--config FILE]
// Settings come from the file and from MORVANE_SITE_* variables (see config.ts); one line per
// request goes to standard error; SIGTERM lets requests under way finish, then stops.
import { existsSync } from "node:fs";
import type { Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { createEditorServer } from "../editor-server/server";
import { startRelay, stopServer, type RunningRelay } from "../relay/server";
import { sqliteBinding } from "../relay/storage/binding";
import { describeLocation, type SqlDatabase } from "../relay/storage/database";
import { openDatabase } from "../relay/storage/open";
import { RelayStore } from "../relay/store";
import { ConfigError, loadConfig, type Listen, type SiteConfig } from "./config";

// Lines go out together at most 50 ms after the first of them: writing to a pipe or the journal
// blocks the process, and under load one write for many requests' lines costs a fraction of one
// write each. Whatever is waiting is written before the process exits.
const LOG_FLUSH_MS = 50;
let pendingLines: string[] = [];
function flushLog(): void {
  if (pendingLines.length === 0) return;
  const text = `${pendingLines.join("\n")}\n`;
  pendingLines = [];
  process.stderr.write(text);
}
const log = (line: string) => {
  pendingLines.push(line);
  if (pendingLines.length === 1) setTimeout(flushLog, LOG_FLUSH_MS).unref();
};
process.on("exit", flushLog);

function listenEditor(config: SiteConfig, listen: Listen): Promise<Server> {
  const server = createEditorServer({
    root: config.editorRoot,
    relayOrigin: config.relayPublicUrl,
    relayUrl: config.relayPublicUrl,
    log: (line) => log(`editor ${line}`),
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(listen.port, listen.host, () => {
      server.off("error", reject);
      resolve(server);
    });
  });
}

async function main(): Promise<void> {
  let configFile: string | undefined;
  try {
    ({ values: { config: configFile } } = parseArgs({ options: { config: { type: "string" } }, strict: true, allowPositionals: false }));
  } catch (error) {
    log(`morvane-site: ${(error as Error).message}\nusage: morvane-site [--config FILE]`);
    process.exit(2);
  }
  let config: SiteConfig;
  const programFolder = dirname(fileURLToPath(import.meta.url));
  try {
    config = loadConfig(configFile, process.env, programFolder);
  } catch (error) {
    if (!(error instanceof ConfigError)) throw error;
    log(`morvane-site: ${error.message}`);
    process.exit(2);
  }
  if (config.editorListen !== null && !existsSync(join(config.editorRoot, "index.html"))) {
    log(`morvane-site: no built editor in ${config.editorRoot}`);
    process.exit(2);
  }
  // The database and anything else the service writes are its own.
  process.umask(0o077);

  const { db, migrated } = await openDatabase(config.database, { sqliteBinding: sqliteBinding(import.meta.url) });
  log(`morvane-site: database ${describeLocation(config.database)}, schema ${migrated.from === migrated.to ? migrated.to : `${migrated.from} → ${migrated.to}`}`);
  let relay: RunningRelay | undefined;
  let editor: Server | undefined;
  try {
    relay = await startRelay({
      host: config.relayListen.host,
      port: config.relayListen.port,
      origins: config.origins,
      store: new RelayStore(db, Date.now, config.limits),
      log: (line) => log(`relay ${line}`),
      logTimes: config.logTimes,
      health: () => db.ping(),
      rateLimits: config.rateLimits,
      trustedProxies: config.trustedProxies,
    });
    if (config.editorListen !== null) editor = await listenEditor(config, config.editorListen);
  } catch (error) {
    await relay?.close();
    await db.close();
    throw error;
  }
  const editorAddress = editor?.address() as AddressInfo | undefined;
  log(
    `morvane-site ready: relay ${relay.url}` +
      (editorAddress ? `, editor http://${config.editorListen!.host}:${editorAddress.port}/editor/` : ", no editor") +
      `, website origins ${config.origins.join(" ")}`,
  );
  installStop(relay, editor, db);
}

function installStop(relay: RunningRelay, editor: Server | undefined, db: SqlDatabase): void {
  let stopping = false;
  const stop = (signal: NodeJS.Signals) => {
    if (stopping) return;
    stopping = true;
    log(`morvane-site stopping (${signal})`);
    Promise.all([relay.close(), editor ? stopServer(editor) : Promise.resolve()])
      .then(() => db.close())
      .then(
        () => process.exit(0),
        (error: unknown) => {
          log(`morvane-site: stop failed: ${error instanceof Error ? error.message : String(error)}`);
          process.exit(1);
        },
      );
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((error: unknown) => {
  log(`morvane-site failed: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});
