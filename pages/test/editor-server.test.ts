// The editor's static server hands out files inside its folder only.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createEditorServer, parseArguments, resolveRequestPath } from "../src/editor-server/server";

let base: string;
let root: string;

beforeAll(() => {
  base = mkdtempSync(join(tmpdir(), "editor-server-"));
  root = join(base, "editor");
  mkdirSync(join(root, "assets"), { recursive: true });
  writeFileSync(join(root, "index.html"), "<!doctype html><title>editor</title>");
  writeFileSync(join(root, "assets", "page.js"), "export {};");
  writeFileSync(join(base, "secret.txt"), "not for the web");
  symlinkSync(join(base, "secret.txt"), join(root, "assets", "linked.js"));
  symlinkSync(base, join(root, "outside"));
});

afterAll(() => rmSync(base, { recursive: true, force: true }));

describe("request paths", () => {
  const cases: [path: string, served: string | null][] = [
    ["/editor/", "index.html"],
    ["/editor/index.html", "index.html"],
    ["/editor/assets/page.js", "assets/page.js"],
    ["/editor/assets", null],
    ["/editor/assets/", null],
    ["/editor/../secret.txt", null],
    ["/editor/%2e%2e/secret.txt", null],
    ["/editor/assets/..%2f..%2fsecret.txt", null],
    ["/editor/assets/linked.js", null],
    ["/editor/outside/secret.txt", null],
    ["/editor/%E0%A4%A", null],
    ["/editor/index.html%00", null],
    ["/secret.txt", null],
    ["/editor//index.html", null],
  ];
  it.each(cases)("%s", async (path, served) => {
    const file = await resolveRequestPath(root, path);
    expect(file).toBe(served === null ? null : join(root, served));
  });
});

describe("the server", () => {
  it("answers GET with the file and its headers, redirects the bare site, refuses other methods", async () => {
    const server = createEditorServer({ root, relayOrigin: "http://localhost:3001" });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    try {
      const page = await fetch(`${url}/editor/`);
      expect(page.status).toBe(200);
      expect(page.headers.get("content-type")).toBe("text/html; charset=utf-8");
      expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' http://localhost:3001");
      expect(await page.text()).toContain("<title>editor</title>");
      const bare = await fetch(`${url}/`, { redirect: "manual" });
      expect([bare.status, bare.headers.get("location")]).toEqual([302, "/editor/"]);
      expect((await fetch(`${url}/editor/assets/linked.js`)).status).toBe(404);
      expect((await fetch(`${url}/editor/`, { method: "POST" })).status).toBe(405);
    } finally {
      await new Promise((resolve) => server.close(resolve));
    }
  });
});

describe("arguments", () => {
  const cases: [argv: string[], expected: { port: number; root: string } | RegExp][] = [
    [[], { port: 3000, root: "/srv/editor" }],
    [["--port", "3100"], { port: 3100, root: "/srv/editor" }],
    [["--port", "3100", "--root", "/tmp/e"], { port: 3100, root: "/tmp/e" }],
    [["--port", "70000"], /unknown or incomplete argument: --port/],
    [["--port"], /unknown or incomplete argument: --port/],
    [["--host", "0.0.0.0"], /unknown or incomplete argument: --host/],
  ];
  it.each(cases)("%j", (argv, expected) => {
    if (expected instanceof RegExp) expect(() => parseArguments(argv, "/srv/editor")).toThrow(expected);
    else expect(parseArguments(argv, "/srv/editor")).toEqual(expected);
  });
});
