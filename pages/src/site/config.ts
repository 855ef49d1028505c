// The site's one configuration: built-in defaults, then the configuration file (JSON), then the
// environment (MORVANE_SITE_*), each overriding the one before. Anything unknown or malformed
// stops the start with a message naming it.
import { readFileSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import * as z from "zod";
import { parseDatabaseLocation, type DatabaseLocation } from "../relay/storage/database";
import { DEFAULT_RATE_LIMITS, type RateLimits } from "../relay/rateLimit";
import { DEFAULT_LIMITS, type RelayLimits } from "../relay/store";

export interface Listen {
  host: string;
  port: number;
}

export interface SiteConfig {
  relayListen: Listen;
  /** Null: this instance serves the relay only. */
  editorListen: Listen | null;
  /** Website origins whose pages may call the relay (CORS); the first is the one offers name. */
  origins: string[];
  /** Where browsers reach the relay: handed to the editor page and allowed by its content policy. */
  relayPublicUrl: string;
  database: DatabaseLocation;
  /** The built editor's folder. */
  editorRoot: string;
  /** Peers (a reverse proxy) whose X-Forwarded-For names the client. */
  trustedProxies: string[];
  limits: RelayLimits;
  rateLimits: RateLimits;
  /** Request lines carry their wall-clock times and answer sizes. */
  logTimes: boolean;
}

const listenText = z.string().regex(/^(\[[0-9a-fA-F:.]+\]|[0-9.]+|localhost):[0-9]{1,5}$/, "must be HOST:PORT with an IP address or localhost");

const fileSchema = z.strictObject({
  relayListen: listenText.optional(),
  editorListen: z.union([listenText, z.literal("off")]).optional(),
  origins: z.array(z.string()).min(1).optional(),
  relayPublicUrl: z.string().optional(),
  database: z.string().optional(),
  editorRoot: z.string().min(1).optional(),
  trustedProxies: z.array(z.string()).optional(),
  limits: z
    .strictObject({
      offers: z.int().positive(),
      connections: z.int().positive(),
      pendingTransactions: z.int().positive(),
      finishedTransactions: z.int().nonnegative(),
      storedCharacters: z.int().positive(),
    })
    .partial()
    .optional(),
  rateLimits: z
    .strictObject(
      Object.fromEntries(
        (["perClient", "perToken", "offersPerClient"] as const).map((name) => [
          name,
          z.strictObject({ burst: z.int().positive(), perSecond: z.number().positive() }).optional(),
        ]),
      ) as Record<keyof RateLimits, z.ZodOptional<z.ZodObject<{ burst: z.ZodInt; perSecond: z.ZodNumber }>>>,
    )
    .optional(),
  logTimes: z.boolean().optional(),
});

type FileSettings = z.infer<typeof fileSchema>;

const ENVIRONMENT: Record<string, keyof FileSettings> = {
  MORVANE_SITE_RELAY_LISTEN: "relayListen",
  MORVANE_SITE_EDITOR_LISTEN: "editorListen",
  MORVANE_SITE_ORIGINS: "origins",
  MORVANE_SITE_RELAY_PUBLIC_URL: "relayPublicUrl",
  MORVANE_SITE_DATABASE: "database",
  MORVANE_SITE_EDITOR_ROOT: "editorRoot",
  MORVANE_SITE_TRUSTED_PROXIES: "trustedProxies",
  MORVANE_SITE_LOG_TIMES: "logTimes",
};

export class ConfigError extends Error {}

function parseListen(text: string): Listen {
  const split = text.lastIndexOf(":");
  const host = text.slice(0, split).replace(/^\[|\]$/g, "");
  const port = Number(text.slice(split + 1));
  if (port > 65_535) throw new ConfigError(`port out of range in ${text}`);
  return { host, port };
}

/** An origin exactly as a browser writes it in its Origin header. */
function checkOrigin(origin: string, what: string): string {
  let parsed: URL | undefined;
  try {
    parsed = new URL(origin);
  } catch {
    parsed = undefined;
  }
  if (parsed === undefined || !["http:", "https:"].includes(parsed.protocol) || parsed.origin !== origin) {
    throw new ConfigError(`invalid ${what}: ${origin} (write it as scheme://host[:port])`);
  }
  return origin;
}

/** The defaults: the relay and editor on this machine, data in the service's state folder. */
export function defaultSettings(environment: NodeJS.ProcessEnv, besideProgram: string): Required<Omit<FileSettings, "limits" | "rateLimits">> {
  // systemd names the state folder it made for the service; otherwise the user's.
  const state =
    environment.STATE_DIRECTORY?.split(":")[0] ||
    join(environment.XDG_STATE_HOME || join(environment.HOME || homedir(), ".local", "state"), "morvane-site");
  return {
    relayListen: "127.0.0.1:3001",
    editorListen: "127.0.0.1:3000",
    origins: ["http://localhost:3000"],
    relayPublicUrl: "http://localhost:3001",
    database: `sqlite:${join(state, "relay.db")}`,
    editorRoot: join(besideProgram, "editor"),
    trustedProxies: [],
    logTimes: false,
  };
}

function fromEnvironment(environment: NodeJS.ProcessEnv): FileSettings {
  const settings: Record<string, unknown> = {};
  for (const [name, key] of Object.entries(ENVIRONMENT)) {
    const value = environment[name];
    if (value === undefined || value === "") continue;
    if (key === "origins" || key === "trustedProxies") settings[key] = value.split(",").map((part) => part.trim()).filter(Boolean);
    else if (key === "logTimes") {
      if (value !== "1" && value !== "0") throw new ConfigError(`${name} must be 1 or 0`);
      settings[key] = value === "1";
    } else settings[key] = value;
  }
  const parsed = fileSchema.safeParse(settings);
  if (!parsed.success) throw new ConfigError(describeIssue(parsed.error, "the environment"));
  return parsed.data;
}

function describeIssue(error: z.ZodError, where: string): string {
  const issue = error.issues[0];
  return `${where}: ${issue.path.join(".") || "(top)"}: ${issue.message}`;
}

function fromFile(path: string): FileSettings {
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (error) {
    throw new ConfigError(`cannot read the configuration file ${path}: ${(error as Error).message}`);
  }
  let json: unknown;
  try {
    json = JSON.parse(text);
  } catch (error) {
    throw new ConfigError(`${path} is not JSON: ${(error as Error).message}`);
  }
  const parsed = fileSchema.safeParse(json);
  if (!parsed.success) throw new ConfigError(describeIssue(parsed.error, path));
  return parsed.data;
}

/**
 * The configuration from the file (when one is named) and the environment, over the defaults.
 * `besideProgram` is the folder of the running program, where the packaged editor lives.
 */
export function loadConfig(configFile: string | undefined, environment: NodeJS.ProcessEnv, besideProgram: string): SiteConfig {
  const file = configFile === undefined ? {} : fromFile(configFile);
  const env = fromEnvironment(environment);
  const { limits, rateLimits, ...fileSettings } = file;
  const merged = { ...defaultSettings(environment, besideProgram), ...fileSettings, ...env };
  const database = parseDatabaseLocation(merged.database);
  if (typeof database === "string") throw new ConfigError(`database: ${database}`);
  const relayPublic = checkOrigin(merged.relayPublicUrl.replace(/\/$/, ""), "relayPublicUrl");
  for (const proxy of merged.trustedProxies) {
    if (!/^[0-9a-fA-F:.]+$/.test(proxy)) throw new ConfigError(`trustedProxies: ${proxy} is not an IP address`);
  }
  return {
    relayListen: parseListen(merged.relayListen),
    editorListen: merged.editorListen === "off" ? null : parseListen(merged.editorListen),
    origins: merged.origins.map((origin) => checkOrigin(origin, "website origin")),
    relayPublicUrl: relayPublic,
    database,
    editorRoot: merged.editorRoot,
    trustedProxies: merged.trustedProxies,
    limits: { ...DEFAULT_LIMITS, ...limits },
    rateLimits: { ...DEFAULT_RATE_LIMITS, ...rateLimits } as RateLimits,
    logTimes: merged.logTimes,
  };
}
