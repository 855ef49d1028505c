// MORVANE_RELAY_PORT, MORVANE_RELAY_ORIGINS (comma-separated) and MORVANE_RELAY_DATABASE set
// what the flags set; flags win.
import { homedir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { DEFAULT_ORIGINS, DEFAULT_PORT } from "./server";
import { parseDatabaseLocation, type DatabaseLocation } from "./storage/database";

export interface RelaySettings {
  port: number;
  origins: string[];
  /** --log-times: request lines carry their wall-clock times and answer sizes. */
  logTimes: boolean;
  database: DatabaseLocation;
}

/** One SQLite file in the user's state folder. */
export function defaultDatabase(environment: NodeJS.ProcessEnv): string {
  const state = environment.XDG_STATE_HOME || join(environment.HOME || homedir(), ".local", "state");
  return `sqlite:${join(state, "morvane-site", "relay.db")}`;
}

/** The settings from flags and environment, or a message that says what is wrong. */
export function relaySettings(args: readonly string[], environment: NodeJS.ProcessEnv): RelaySettings | string {
  let values: { port?: string; origin?: string[]; "log-times"?: boolean; database?: string };
  try {
    ({ values } = parseArgs({
      args: [...args],
      options: {
        port: { type: "string" },
        origin: { type: "string", multiple: true },
        "log-times": { type: "boolean" },
        database: { type: "string" },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  const portText = values.port ?? environment.MORVANE_RELAY_PORT ?? String(DEFAULT_PORT);
  if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) > 65_535) return `invalid port: ${portText}`;
  const origins = values.origin ?? environment.MORVANE_RELAY_ORIGINS?.split(",").map((origin) => origin.trim()) ?? [...DEFAULT_ORIGINS];
  for (const origin of origins) {
    let parsed: URL | undefined;
    try {
      parsed = new URL(origin);
    } catch {
      parsed = undefined;
    }
    // An origin is compared byte for byte with the browser's Origin header, so it must be
    // written exactly as a browser writes one.
    if (parsed === undefined || !["http:", "https:"].includes(parsed.protocol) || parsed.origin !== origin) {
      return `invalid website origin: ${origin} (write it as scheme://host[:port])`;
    }
  }
  const database = parseDatabaseLocation(values.database ?? environment.MORVANE_RELAY_DATABASE ?? defaultDatabase(environment));
  if (typeof database === "string") return database;
  return { port: Number(portText), origins, logTimes: values["log-times"] ?? false, database };
}
