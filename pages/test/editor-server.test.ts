// The editor as morvane-site serves it: files inside its folder only, with the page's headers.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SiteProcess } from "./siteProcess";

let base: string;
let site: SiteProcess;

beforeAll(async () => {
  base = mkdtempSync(join(tmpdir(), "editor-server-"));
  const root = join(base, "editor");
  mkdirSync(join(root, "assets"), { recursive: true });
  writeFileSync(join(root, "index.html"), '<!doctype html><html><head><meta name="morvane-relay" content="http://localhost:3001"><title>editor</title></head></html>');
  writeFileSync(join(root, "assets", "page.js"), "export {};");
  writeFileSync(join(base, "secret.txt"), "not for the web");
  symlinkSync(join(base, "secret.txt"), join(root, "assets", "linked.js"));
  symlinkSync(base, join(root, "outside"));
  site = await SiteProcess.start({ editor: true, clock: "real", env: { MORVANE_SITE_EDITOR_ROOT: root } });
});

afterAll(async () => {
  await site?.close();
  rmSync(base, { recursive: true, force: true });
});

/** A request whose path goes out exactly as written (fetch would tidy it up first). */
function get(path: string, method = "GET"): Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: string }> {
  return new Promise((resolve, reject) => {
    const sent = request(`${site.editorUrl}/`, { method, path, timeout: 10_000 }, (response) => {
      let body = "";
      response.on("data", (chunk: Buffer) => (body += chunk.toString()));
      response.on("end", () => resolve({ status: response.statusCode ?? 0, headers: response.headers, body }));
    });
    sent.on("timeout", () => sent.destroy(new Error("no answer")));
    sent.on("error", reject);
    sent.end();
  });
}

describe("request paths", () => {
  const cases: [path: string, served: "index.html" | "assets/page.js" | null][] = [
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
    const answer = await get(path);
    if (served === null) {
      expect([answer.status, answer.body]).toEqual([404, expect.not.stringContaining("not for the web")]);
    } else {
      expect(answer.status).toBe(200);
      expect(answer.body).toContain(served === "index.html" ? "<title>editor</title>" : "export {};");
    }
  });
});

describe("the server", () => {
  it("answers GET with the file and its headers, redirects the bare site, refuses other methods", async () => {
    const page = await fetch(`${site.editorUrl}/editor/`);
    expect(page.status).toBe(200);
    expect(page.headers.get("content-type")).toBe("text/html; charset=utf-8");
    expect(page.headers.get("content-security-policy")).toBe(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; " +
        "connect-src 'self' http://localhost:3001; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'",
    );
    expect([page.headers.get("x-content-type-options"), page.headers.get("referrer-policy"), page.headers.get("cache-control")]).toEqual([
      "nosniff",
      "no-referrer",
      "no-cache",
    ]);
    expect(await page.text()).toContain("<title>editor</title>");
    const script = await fetch(`${site.editorUrl}/editor/assets/page.js`);
    expect(script.headers.get("content-type")).toMatch(/^text\/javascript/);
    const bare = await fetch(`${site.editorUrl}/`, { redirect: "manual" });
    expect([bare.status, bare.headers.get("location")]).toEqual([302, "/editor/"]);
    const posted = await get("/editor/", "POST");
    expect([posted.status, posted.headers.allow]).toEqual([405, "GET, HEAD"]);
    const head = await get("/editor/", "HEAD");
    expect([head.status, head.body]).toEqual([200, ""]);
  });
});
