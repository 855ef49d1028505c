// The website's side of pairing and delivery, run in Node with the editor's own modules, for
// the end-to-end tests and the scripted apply of scripts/run.sh:
//   node dist-dev/browser-side.mjs --relay http://127.0.0.1:3001 [--origin http://localhost:3000]
// Reads one JSON request per line on standard input and answers each with one JSON line:
// {"ok": true, "value": ...} or {"ok": false, "error": text}.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { withGradient } from "../src/editor/backgroundImage";
import { createIdentity, identityCode, type BrowserIdentity } from "../src/editor/browserIdentity";
import {
  awaitReceipt,
  confirmedLink,
  connectLink,
  disconnect,
  linkCode,
  postDelivery,
  startPairing,
  waitForConnection,
  type DesktopLink,
  type PendingPairing,
  type PostedDelivery,
} from "../src/editor/delivery";
import { RelayClient } from "../src/editor/relayClient";
import { addItem, stampedForDelivery, touched } from "../src/editor/scheduleEdit";
import { DELIVERY_LIFETIME_MS } from "../src/shared/envelope";
import { defaultSnapshot } from "../src/shared/snapshot/defaults";
import { snapshotLoader } from "../src/shared/snapshot/loader";
import type { Snapshot } from "../src/shared/snapshot/types";

/** How a delivery is made: as the editor makes it, or with one fault the desktop must refuse. */
type Variant = "normal" | "otherKey" | "expired" | "otherDevice";

interface Request {
  op: string;
  [member: string]: unknown;
}

const { values } = parseArgs({
  options: { relay: { type: "string" }, origin: { type: "string", default: "http://localhost:3000" } },
  strict: true,
});
if (!values.relay) {
  process.stderr.write("browser side: --relay URL is required\n");
  process.exit(2);
}
const origin = values.origin!;
// A page of the website origin sends its Origin header; Node's fetch has to be told.
const relay = new RelayClient(values.relay, (input, init) =>
  fetch(input, { ...init, headers: { ...(init.headers as Record<string, string>), Origin: origin } }),
);

let identity: BrowserIdentity | null = null;
let pairing: PendingPairing | null = null;
let link: DesktopLink | null = null;
let schedule: Snapshot | null = null;
const posted = new Map<string, PostedDelivery>();

function needLink(): DesktopLink {
  if (!link) throw new Error("not connected");
  return link;
}

function timeout(request: Request, fallbackMs: number): AbortSignal {
  return AbortSignal.timeout(typeof request.timeoutMs === "number" ? request.timeoutMs : fallbackMs);
}

/** The next schedule, edited the way the editor's page edits it. */
function edited(title: string, item: string | undefined): Snapshot {
  let next = schedule ?? withGradient(defaultSnapshot("zh-CN"));
  next = touched(next, (draft) => {
    draft.config.appearance.title = title;
  });
  if (item) {
    const added = addItem(next, item);
    if (!added.ok) throw new Error(added.message);
    next = added.snapshot;
  }
  return next;
}

const operations: Record<string, (request: Request) => Promise<unknown>> = {
  async pair() {
    identity ??= await createIdentity();
    pairing = await startPairing(relay, identity);
    link = null;
    return { id: pairing.id, link: connectLink(pairing), code: await identityCode(identity), expiresAt: pairing.expiresAt };
  },

  async connected(request) {
    if (!identity || !pairing) throw new Error("no pairing offer");
    link = await waitForConnection(relay, pairing, identity, { intervalMs: 250, signal: timeout(request, 30_000) });
    return { ...link.connection, desktopCode: await linkCode(link) };
  },

  /**
   * The user compares the desktop's code the editor shows with `code`, the one the desktop's
   * control window shows for itself: deliveries go only to a connection whose codes matched.
   */
  async confirmDesktop(request) {
    link = await confirmedLink(needLink(), String(request.code ?? ""));
    return null;
  },

  /**
   * Posts a changed schedule, or the snapshot in `snapshotFile`; the answer names the delivery,
   * whose receipt `receipt` waits for.
   */
  async deliver(request) {
    const own = needLink();
    const variant = (request.variant ?? "normal") as Variant;
    let next: Snapshot;
    let checked: Snapshot;
    if (typeof request.snapshotFile === "string") {
      // A whole snapshot from a file, given a fresh revision the way an edit gets one. Node
      // cannot decode its picture, so the desktop's own loader is its check.
      const given = JSON.parse(readFileSync(request.snapshotFile, "utf8")) as Snapshot;
      const floor = Math.max(given.config.revision, schedule?.config.revision ?? 0);
      next = touched({ ...given, config: { ...given.config, revision: floor } }, () => {});
      checked = stampedForDelivery(next);
    } else {
      next = edited(String(request.title ?? "网站送来的日程"), request.item as string | undefined);
      checked = await snapshotLoader.checkObject(stampedForDelivery(next));
    }
    schedule = next;
    let signer = identity!;
    let target = own;
    let now = Date.now;
    if (variant === "otherKey") signer = await createIdentity();
    else if (variant === "expired") now = () => Date.now() - DELIVERY_LIFETIME_MS - 60_000;
    else if (variant === "otherDevice") target = { ...own, connection: { ...own.connection, deviceId: crypto.randomUUID() } };
    else if (variant !== "normal") throw new Error(`unknown variant ${variant}`);
    const delivery = await postDelivery(relay, target, signer, checked, { now });
    posted.set(delivery.id, delivery);
    return { ...delivery, title: checked.config.appearance.title };
  },

  /** The desktop's receipt for a posted delivery, verified with the desktop's signing key. */
  async receipt(request) {
    const delivery = posted.get(String(request.id));
    if (!delivery) throw new Error("unknown delivery");
    // An expired delivery is still answered by the desktop; wait on the real clock.
    const waiting = { ...delivery, expiresAt: Math.max(delivery.expiresAt, Date.now() + DELIVERY_LIFETIME_MS) };
    return awaitReceipt(relay, needLink(), waiting, { intervalMs: 250, signal: timeout(request, 60_000) });
  },

  async receiptState(request) {
    return relay.receiptState(String(request.id), needLink().browserToken);
  },

  async disconnect() {
    await disconnect(relay, needLink());
    link = null;
    return null;
  },
};

const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    let answer: unknown;
    try {
      const request = JSON.parse(line) as Request;
      const operation = operations[request.op];
      if (!operation) throw new Error(`unknown operation ${request.op}`);
      answer = { ok: true, value: (await operation(request)) ?? null };
    } catch (error) {
      answer = { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
});
lines.on("close", () => void queue.then(() => process.exit(0)));
