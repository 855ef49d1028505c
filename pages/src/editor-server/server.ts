// A small static server for the built editor: only GET and HEAD, only files inside the
// editor's folder (no "..", no links followed), and headers that keep the page to itself
// and the relay it talks to.

import { createReadStream } from "node:fs";
import { lstat, readFile, realpath } from "node:fs/promises";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { extname, join, resolve, sep } from "node:path";

export const DEFAULT_PORT = 3000;
export const HOST = "127.0.0.1";
export const BASE_PATH = "/editor/";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".ico": "image/x-icon",
};

/** The page may load its own files and talk to the relay, nothing else. */
export function securityHeaders(relayOrigin: string): Record<string, string> {
  return {
    "Content-Security-Policy": [
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "font-src 'self' data:",
      `connect-src 'self' ${relayOrigin}`,
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
      "form-action 'none'",
    ].join("; "),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
  };
}

export interface EditorServerOptions {
  /** The built editor's folder (index.html and its assets). */
  root: string;
  relayOrigin: string;
  /** The relay the page talks to, handed to it in its page; without it the page keeps the one it was built with. */
  relayUrl?: string;
  /** One line per request: method, path without query, status, time. */
  log?: (line: string) => void;
}

export const RELAY_META = "morvane-relay";

/** The page with the relay's address in a meta element at the top of its head. */
export function withRelayMeta(html: string, relayUrl: string): string {
  const escaped = relayUrl.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return html.replace(/<head>/i, `<head><meta name="${RELAY_META}" content="${escaped}">`);
}

/** The file a request path names inside root, or null when it names none or tries to leave it. */
export async function resolveRequestPath(root: string, urlPath: string): Promise<string | null> {
  if (!urlPath.startsWith(BASE_PATH)) return null;
  let relative: string;
  try {
    relative = decodeURIComponent(urlPath.slice(BASE_PATH.length));
  } catch {
    return null;
  }
  if (relative === "") relative = "index.html";
  const segments = relative.split("/");
  if (segments.some((segment) => segment === "" || segment === "." || segment === ".." || segment.includes("\\") || segment.includes("\0"))) {
    return null;
  }
  const realRoot = await realpath(root);
  const candidate = resolve(realRoot, join(...segments));
  if (!candidate.startsWith(realRoot + sep)) return null;
  try {
    // Every step must be a plain folder or file: a link inside the folder is not followed.
    let walked = realRoot;
    for (const segment of segments) {
      walked = join(walked, segment);
      const info = await lstat(walked);
      if (info.isSymbolicLink()) return null;
      if (walked === candidate ? !info.isFile() : !info.isDirectory()) return null;
    }
  } catch {
    return null;
  }
  return candidate;
}

/** The path as it may appear in a log: no query, no control characters, bounded. */
export function loggedPath(url: string): string {
  const path = url.split("?")[0].replace(/[^\x21-\x7e]/g, "?");
  return path.length > 200 ? `${path.slice(0, 200)}…` : path;
}

function send(response: ServerResponse, status: number, headers: Record<string, string>, body: string): void {
  response.writeHead(status, { ...headers, "Content-Type": "text/plain; charset=utf-8", "Content-Length": Buffer.byteLength(body) });
  response.end(body);
}

export function createEditorServer(options: EditorServerOptions): Server {
  const headers = securityHeaders(options.relayOrigin);
  const handle = async (request: IncomingMessage, response: ServerResponse) => {
    const method = request.method ?? "GET";
    if (method !== "GET" && method !== "HEAD") {
      return send(response, 405, { ...headers, Allow: "GET, HEAD" }, "method not allowed\n");
    }
    const path = (request.url ?? "/").split("?")[0]!;
    if (path === "/" || path === "/editor") {
      response.writeHead(302, { ...headers, Location: BASE_PATH });
      return response.end();
    }
    const file = await resolveRequestPath(options.root, path);
    if (file === null) return send(response, 404, headers, "not found\n");
    if (options.relayUrl !== undefined && extname(file) === ".html") {
      const page = Buffer.from(withRelayMeta(await readFile(file, "utf8"), options.relayUrl));
      response.writeHead(200, { ...headers, "Content-Type": CONTENT_TYPES[".html"], "Content-Length": page.length });
      return response.end(method === "HEAD" ? undefined : page);
    }
    const info = await lstat(file);
    response.writeHead(200, {
      ...headers,
      "Content-Type": CONTENT_TYPES[extname(file).toLowerCase()] ?? "application/octet-stream",
      "Content-Length": info.size,
    });
    if (method === "HEAD") return response.end();
    const stream = createReadStream(file);
    stream.on("error", () => response.destroy());
    stream.pipe(response);
  };
  const server = createServer((request, response) => {
    if (options.log) {
      const started = performance.now();
      const log = options.log;
      response.on("close", () => {
        const status = response.writableFinished ? String(response.statusCode) : "aborted";
        log(`${request.method ?? "?"} ${loggedPath(request.url ?? "")} ${status} ${Math.round(performance.now() - started)}ms`);
      });
    }
    handle(request, response).catch(() => {
      if (!response.headersSent) send(response, 500, headers, "internal error\n");
      else response.destroy();
    });
  });
  server.requestTimeout = 30_000;
  server.headersTimeout = 10_000;
  server.keepAliveTimeout = 5_000;
  return server;
}

/** `--port N` (default 3000) and `--root DIR`; anything else is refused. */
export function parseArguments(argv: readonly string[], defaultRoot: string): { port: number; root: string } {
  let port = DEFAULT_PORT;
  let root = defaultRoot;
  for (let index = 0; index < argv.length; index += 1) {
    const flag = argv[index];
    const value = argv[index + 1];
    if (flag === "--port" && value !== undefined && /^[0-9]{1,5}$/.test(value) && Number(value) <= 65535) {
      port = Number(value);
      index += 1;
    } else if (flag === "--root" && value !== undefined) {
      root = resolve(value);
      index += 1;
    } else {
      throw new Error(`unknown or incomplete argument: ${flag}\nusage: editor-server.mjs [--port N] [--root DIR]`);
    }
  }
  return { port, root };
}
