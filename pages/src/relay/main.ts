// The relay: node relay.mjs [--port 3001] [--origin http://localhost:3000]... [--database URL]
import { startRelay } from "./server";
import { relaySettings } from "./settings";
import { describeLocation } from "./storage/database";
import { sqliteBinding } from "./storage/binding";
import { openDatabase } from "./storage/open";
import { RelayStore } from "./store";

async function main(): Promise<void> {
  const settings = relaySettings(process.argv.slice(2), process.env);
  if (typeof settings === "string") {
    process.stderr.write(`Morvane development relay: ${settings}\n`);
    process.exit(2);
  }
  const { db } = await openDatabase(settings.database, { sqliteBinding: sqliteBinding(import.meta.url) });
  const relay = await startRelay({ ...settings, store: new RelayStore(db, Date.now) });
  process.stderr.write(
    `Morvane development relay on ${relay.url} for ${settings.origins.join(", ")} (${describeLocation(settings.database)})\n`,
  );
  let stopping = false;
  const stop = (signal: NodeJS.Signals) => {
    if (stopping) return;
    stopping = true;
    process.stderr.write(`Morvane development relay stopping (${signal})\n`);
    void relay
      .close()
      .then(() => db.close())
      .then(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((error: unknown) => {
  process.stderr.write(`Morvane development relay failed: ${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(1);
});
