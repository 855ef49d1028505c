// Reads a JSON array of texts and prints, for each, how the WHATWG URL parser built into Node
// reads it and what a connection link made of it means: the reference for the program's
// own URL parser and link checks.
import { readFileSync } from "node:fs";

const texts = JSON.parse(readFileSync(process.argv[2], "utf8"));
const hyphenated = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
const uuid = new RegExp(`^(?:[0-9a-fA-F]{32}|${hyphenated}|\\{${hyphenated}\\}|urn:uuid:${hyphenated})$`);
const token = /^[A-Za-z0-9_-]{43}$/;

function link(text, url) {
  if (Buffer.byteLength(text, "utf8") > 256) return { error: "连接链接过长。" };
  if (!url) return { error: "连接链接不正确。" };
  if (!url.pathname.startsWith("/")) return { error: "缺少连接 ID。" };
  const id = url.pathname.slice(1);
  const ownScheme = url.protocol === "morvane-desktop:" || url.protocol === "brastel-desktop:";
  // `hash` reads "" for both no fragment and an empty one; the serialised form tells them apart.
  const fragment = url.href.includes("#");
  if (!ownScheme || url.username !== "" || url.password !== "" || url.port !== "" || fragment || !uuid.test(id)) {
    return { error: "不支持的连接链接。" };
  }
  const pairs = [...url.searchParams];
  if (pairs.filter(([k, v]) => k === "v" && v === "1").length !== 1) return { error: "请更新 Morvane 客户端。" };
  if (url.hostname === "wake" && pairs.length === 1) return { wake: true };
  if (url.hostname === "connect" && pairs.length === 2) {
    const claim = pairs.find(([k]) => k === "claim");
    if (!claim) return { error: "缺少连接凭据。" };
    if (!token.test(claim[1])) return { error: "连接凭据不正确。" };
    return { connect: { id, claimToken: claim[1] } };
  }
  return { error: "不支持的连接操作。" };
}

const out = texts.map((text) => {
  let url = null;
  try {
    url = new URL(text);
  } catch {
    url = null;
  }
  const parsed = url && {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    pairs: [...url.searchParams],
  };
  return { url: parsed, link: link(text, url) };
});
process.stdout.write(JSON.stringify(out));
