// The development relay: node relay.mjs [--port 3001] [--origin http://localhost:3000]...
import { startRelay } from "./server";
import { relaySettings } from "./settings";

async function main(): Promise<void> {
  const settings = relaySettings(process.argv.slice(2), process.env);
  if (typeof settings === "string") {
    process.stderr.write(`Morvane development relay: ${settings}\n`);
    process.exit(2);
  }
  const relay = await startRelay(settings);
  process.stderr.write(`Morvane development relay on ${relay.url} for ${settings.origins.join(", ")}\n`);
  let stopping = false;
  const stop = (signal: NodeJS.Signals) => {
    if (stopping) return;
    stopping = true;
    process.stderr.write(`Morvane development relay stopping (${signal})\n`);
    void relay.close().then(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((error: unknown) => {
  process.stderr.write(`Morvane development relay failed: ${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(1);
});
