import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { isUtf8 } from "node:buffer";
import type { AddressInfo } from "node:net";
import {
  RELAY_BAD_BODY,
  RELAY_BAD_CREDENTIAL,
  RELAY_BODY_TOO_LARGE,
  RELAY_INTERNAL,
  RELAY_METHOD_NOT_ALLOWED,
  RELAY_NOT_JSON,
  RELAY_HEADERS_TOO_LARGE,
  RELAY_MALFORMED_REQUEST,
  RELAY_ORIGIN_REFUSED,
  RELAY_RATE_LIMITED,
  RELAY_UNAVAILABLE,
  RELAY_UNKNOWN_REQUEST,
} from "../shared/relay-messages";
import { RelayFailure } from "./failure";
import { TOKEN_PATTERN, canonicalUuid, tokenDigest } from "./ids";
import { DEFAULT_RATE_LIMITS, RateLimiter, clientAddress, type RateLimits } from "./rateLimit";
import { routes, type Answer, type Route, type RouteContext } from "./routes";
import { DatabaseUnavailable } from "./storage/database";
import type { RelayStore } from "./store";

export const DEFAULT_PORT = 3001;
export const DEFAULT_ORIGINS: readonly string[] = ["http://localhost:3000"];
export const LISTEN_HOST = "127.0.0.1";

const ALLOWED_METHODS = "GET, POST, DELETE";
const ALLOWED_HEADERS = "Authorization, Content-Type";
const SWEEP_PERIOD_MS = 30_000;
/** The request line and all headers together; a maximal relay request needs under 1 KiB. */
export const HEADER_LIMIT = 8_192;
const HEADER_COUNT_LIMIT = 64;
const HEALTH_LIMIT_MS = 2_000;

/** The promise, or a DatabaseUnavailable once `ms` have passed without it settling. */
function withLimit<T>(promise: Promise<T>, ms: number): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new DatabaseUnavailable(`no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
const MAX_LOGGED_PATH = 200;

export interface RelayOptions {
  /** Website origins whose pages may call the relay; the first part of every offer. */
  origins: readonly string[];
  /** Where everything is kept; the relay only reads and writes through it. */
  store: RelayStore;
  /** One line per request; never given a credential. */
  log?: (line: string) => void;
  /**
   * Each request line starts with the wall-clock times (Unix milliseconds) of its arrival and
   * of its answer's end, and ends with the answer's size, so a delivery's steps can be timed.
   */
  logTimes?: boolean;
  /** Answers GET /healthz: resolves while the relay can reach its database. */
  health?: () => Promise<void>;
  rateLimits?: RateLimits;
  /** Reverse proxies whose X-Forwarded-For names the client the rate limits count. */
  trustedProxies?: readonly string[];
  /** The rate limits' clock (milliseconds). */
  now?: () => number;
}

export interface RunningRelay {
  url: string;
  port: number;
  store: RelayStore;
  close(): Promise<void>;
}

interface Matched {
  route: Route;
  id: string;
}

/** A path's shape: a segment holds no "/", so no path's action reads as "no action". */
function shapeOf(resource: string, withId: boolean, action: string | null): string {
  return `${resource}/${withId}/${action === null ? "/" : action}`;
}

/** The routes of each path shape, looked up once per request instead of searched. */
const ROUTES_BY_SHAPE = new Map<string, Route[]>();
for (const route of routes) {
  const shape = shapeOf(route.resource, route.withId, route.action);
  ROUTES_BY_SHAPE.set(shape, [...(ROUTES_BY_SHAPE.get(shape) ?? []), route]);
}

/** The route for a path, or the failure that says why there is none. */
function match(method: string, pathname: string): Matched {
  const segments = pathname.split("/");
  // Made only when needed: an error object costs a stack trace, and most requests match.
  const unknown = () => new RelayFailure(404, RELAY_UNKNOWN_REQUEST);
  if (segments.length < 3 || segments.length > 5 || segments[0] !== "" || segments[1] !== "v1") throw unknown();
  let id = "";
  if (segments.length > 3) {
    try {
      id = decodeURIComponent(segments[3]);
    } catch {
      throw unknown();
    }
    if (canonicalUuid(id) === null) throw unknown();
  }
  const action = segments.length === 5 ? segments[4] : null;
  const shaped = ROUTES_BY_SHAPE.get(shapeOf(segments[2], segments.length > 3, action));
  if (shaped === undefined) throw unknown();
  const route = shaped.find((candidate) => candidate.method === method);
  if (route === undefined) {
    throw new RelayFailure(405, RELAY_METHOD_NOT_ALLOWED, { Allow: shaped.map((candidate) => candidate.method).join(", ") });
  }
  return { route, id };
}

function bearerToken(request: IncomingMessage): string {
  const header = request.headers.authorization ?? "";
  const [scheme, token, ...rest] = header.split(" ");
  if (scheme.toLowerCase() !== "bearer" || token === undefined || rest.length > 0 || !TOKEN_PATTERN.test(token)) {
    throw new RelayFailure(401, RELAY_BAD_CREDENTIAL);
  }
  return token;
}

/** A body on a call that takes none is malformed; one past the cap is too large. */
function overLimit(limit: number): RelayFailure {
  return limit === 0 ? new RelayFailure(400, RELAY_BAD_BODY) : new RelayFailure(413, RELAY_BODY_TOO_LARGE);
}

/** The body, refused as soon as it is known to pass `limit` bytes. */
function readBody(request: IncomingMessage, limit: number): Promise<Buffer> {
  const announced = Number(request.headers["content-length"] ?? "0");
  if (announced > limit) return Promise.reject(overLimit(limit));
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let length = 0;
    let refused = false;
    request.on("data", (chunk: Buffer) => {
      if (refused) return;
      length += chunk.length;
      if (length > limit) {
        refused = true;
        chunks.length = 0;
        reject(overLimit(limit));
        return;
      }
      chunks.push(chunk);
    });
    request.on("end", () => resolve(Buffer.concat(chunks, length)));
    request.on("error", reject);
  });
}

function jsonBody(request: IncomingMessage, bytes: Buffer): unknown {
  const type = (request.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") throw new RelayFailure(415, RELAY_NOT_JSON);
  if (!isUtf8(bytes)) throw new RelayFailure(400, RELAY_BAD_BODY);
  try {
    return JSON.parse(bytes.toString("utf8"));
  } catch {
    throw new RelayFailure(400, RELAY_BAD_BODY);
  }
}

/** The path as it may appear in a log: no query, no control characters, bounded. */
function loggedPath(url: string): string {
  const path = url.split("?")[0].replace(/[^\x21-\x7e]/g, "?");
  return path.length > MAX_LOGGED_PATH ? `${path.slice(0, MAX_LOGGED_PATH)}…` : path;
}

export interface RelayServer {
  server: Server;
  store: RelayStore;
  /** Takes no new connections, answers the requests under way, then closes. */
  stop(): Promise<void>;
}

export function createRelayServer(options: RelayOptions): RelayServer {
  let stopping = false;
  const { store } = options;
  const allowedOrigins = new Set(options.origins);
  const log = options.log ?? ((line: string) => process.stderr.write(`${line}\n`));
  const now = options.now ?? Date.now;
  const rates = options.rateLimits ?? DEFAULT_RATE_LIMITS;
  const limiters = {
    client: new RateLimiter(rates.perClient, now),
    token: new RateLimiter(rates.perToken, now),
    offers: new RateLimiter(rates.offersPerClient, now),
  };
  const trustedProxies = new Set(options.trustedProxies ?? []);
  const limit = (limiter: RateLimiter, key: string) => {
    const wait = limiter.take(key);
    if (wait > 0) throw new RelayFailure(429, RELAY_RATE_LIMITED, { "Retry-After": String(wait) });
  };

  // Headers given to writeHead are not kept on the response, so the timed log takes sizes from here.
  const answerSizes = new WeakMap<ServerResponse, number>();
  const send = (response: ServerResponse, answer: Answer, headers?: Record<string, string>) => {
    if (response.headersSent) {
      response.destroy();
      return;
    }
    const text = answer.status === 204 ? "" : JSON.stringify(answer.body);
    const size = Buffer.byteLength(text);
    if (options.logTimes) answerSizes.set(response, size);
    // Filled in by assignment (a later name keeps an earlier one's place, as in a spread), which
    // stays on V8's fast path where an object literal after a spread does not.
    const all: Record<string, string> = {};
    if (headers !== undefined) for (const name of Object.keys(headers)) all[name] = headers[name];
    // A connection kept open would hold a stopping relay until its grace period ends.
    if (stopping) all.Connection = "close";
    all["Cache-Control"] = "no-store";
    all["X-Content-Type-Options"] = "nosniff";
    if (answer.status !== 204) all["Content-Type"] = "application/json; charset=utf-8";
    all["Content-Length"] = String(size);
    response.writeHead(answer.status, all);
    response.end(text);
  };

  const serve = async (request: IncomingMessage, response: ServerResponse): Promise<void> => {
    const method = request.method ?? "";
    const url = request.url ?? "";
    const corsHeaders: Record<string, string> = { Vary: "Origin" };
    const origin = request.headers.origin;
    try {
      // A page of another website gets nothing, not even an answer it could read.
      if (origin !== undefined) {
        if (!allowedOrigins.has(origin)) throw new RelayFailure(403, RELAY_ORIGIN_REFUSED);
        corsHeaders["Access-Control-Allow-Origin"] = origin;
      }
      const client = clientAddress(request.socket.remoteAddress, request.headers["x-forwarded-for"], trustedProxies);
      limit(limiters.client, client);
      const query = url.indexOf("?");
      const pathname = query === -1 ? url : url.slice(0, query);
      if (method === "GET" && pathname === "/healthz" && options.health) {
        await withLimit(options.health(), HEALTH_LIMIT_MS);
        send(response, { status: 200, body: { status: "ok" } }, corsHeaders);
        return;
      }
      if (method === "OPTIONS") {
        send(response, { status: 204, body: null }, {
          ...corsHeaders,
          Allow: `${ALLOWED_METHODS}, OPTIONS`,
          "Access-Control-Allow-Methods": ALLOWED_METHODS,
          "Access-Control-Allow-Headers": ALLOWED_HEADERS,
          "Access-Control-Max-Age": "600",
        });
        return;
      }
      const { route, id } = match(method, pathname);
      const context: RouteContext = { store, id, token: route.bearer ? bearerToken(request) : "", origin };
      // Counted by the credential's digest: the limiter keeps no credential in the clear either.
      if (route.bearer) limit(limiters.token, tokenDigest(context.token).toString("base64"));
      if (route.method === "POST" && route.resource === "pairings" && !route.withId) limit(limiters.offers, client);
      await route.admit?.(context);
      // A request that announces no body (the polls) is answered without waiting for its end.
      const bodiless = request.headers["content-length"] === undefined && request.headers["transfer-encoding"] === undefined;
      const bytes = route.bodyLimit === 0 && bodiless ? Buffer.alloc(0) : await readBody(request, route.bodyLimit);
      const body = route.bodyLimit === 0 ? undefined : jsonBody(request, bytes);
      send(response, await route.handle(context, body), corsHeaders);
    } catch (error) {
      if (error instanceof RelayFailure) {
        const headers = { ...corsHeaders, ...error.headers };
        // A refused upload is not read to its end.
        if (!request.readableEnded) headers.Connection = "close";
        send(response, { status: error.status, body: { error: error.message } }, headers);
      } else if (error instanceof DatabaseUnavailable) {
        // Nothing was done; the caller tries again, as the desktop's next poll does anyway.
        log(`relay: ${error.message}`);
        send(response, { status: 503, body: { error: RELAY_UNAVAILABLE } }, { ...corsHeaders, "Retry-After": "5", Connection: "close" });
      } else {
        log(`relay: internal failure: ${error instanceof Error ? error.message : String(error)}`);
        send(response, { status: 500, body: { error: RELAY_INTERNAL } }, corsHeaders);
      }
    }
  };

  const server = createServer({ maxHeaderSize: HEADER_LIMIT }, (request, response) => {
    const started = performance.now();
    // The monotonic clock drifts from the wall clock in a long-lived process, so the wall time is read here.
    const arrivedOnWallClock = options.logTimes ? Date.now() : 0;
    response.on("close", () => {
      const ended = performance.now();
      const status = response.writableFinished ? String(response.statusCode) : "aborted";
      const line = `${request.method ?? "?"} ${loggedPath(request.url ?? "")} ${status} ${Math.round(ended - started)}ms`;
      if (options.logTimes) {
        const endedOnWallClock = arrivedOnWallClock + (ended - started);
        log(`${arrivedOnWallClock.toFixed(1)} ${endedOnWallClock.toFixed(1)} ${line} ${answerSizes.get(response) ?? 0}B`);
      } else {
        log(line);
      }
    });
    void serve(request, response);
  });
  // A request the HTTP parser refuses still gets a JSON answer that says why.
  server.on("clientError", (error: NodeJS.ErrnoException, socket) => {
    if (!socket.writable || (socket as { _httpMessage?: unknown })._httpMessage) {
      socket.destroy();
      return;
    }
    const [status, reason, message] =
      error.code === "HPE_HEADER_OVERFLOW"
        ? [431, "Request Header Fields Too Large", RELAY_HEADERS_TOO_LARGE]
        : error.code === "ERR_HTTP_REQUEST_TIMEOUT"
          ? [408, "Request Timeout", RELAY_MALFORMED_REQUEST]
          : [400, "Bad Request", RELAY_MALFORMED_REQUEST];
    const body = JSON.stringify({ error: message });
    log(`? ? ${status} ${error.code ?? "client error"}`);
    socket.end(
      `HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
        `Cache-Control: no-store\r\nConnection: close\r\n\r\n${body}`,
    );
  });
  server.maxHeadersCount = HEADER_COUNT_LIMIT;
  // Bounded waits for slow or silent peers; a maximal delivery takes well under a second here.
  server.headersTimeout = 10_000;
  server.requestTimeout = 60_000;
  server.keepAliveTimeout = 5_000;
  const sweeper = setInterval(() => {
    store.sweep().catch((error: unknown) => log(`relay: sweep failed: ${error instanceof Error ? error.message : String(error)}`));
  }, SWEEP_PERIOD_MS);
  sweeper.unref();
  server.on("close", () => clearInterval(sweeper));
  const stop = () => {
    stopping = true;
    return stopServer(server);
  };
  return { server, store, stop };
}

/** Starts a relay, on the loopback address unless told otherwise; port 0 takes a free one. */
export async function startRelay(options: RelayOptions & { port: number; host?: string }): Promise<RunningRelay> {
  const host = options.host ?? LISTEN_HOST;
  const { server, store, stop } = createRelayServer(options);
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://${host.includes(":") ? `[${host}]` : host}:${port}`,
    port,
    store,
    close: stop,
  };
}

/** Stops taking connections, lets running requests finish for a short while, then cuts the rest. */
export function stopServer(server: Server, graceMs = 5_000): Promise<void> {
  return new Promise((resolve) => {
    const cut = setTimeout(() => server.closeAllConnections(), graceMs);
    cut.unref();
    server.close(() => {
      clearTimeout(cut);
      resolve();
    });
    server.closeIdleConnections();
  });
}
