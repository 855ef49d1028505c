// The editor's pairing and delivery end to end: the editor's own code against the
// development relay, with the control page's connection driver as the desktop behind it
// (a stand-in host whose relay_request forwards over HTTP as the host does).
import { afterEach, beforeAll, expect, it } from "vitest";
import { ConnectionController } from "../src/control/connection";
import { generateDeviceKeys, pairingCode, type DeviceKeys } from "../src/shared/envelope";
import { createIdentity, identityCode, type BrowserIdentity } from "../src/editor/browserIdentity";
import {
  applyToDesktop,
  confirmedLink,
  CONNECTION_GONE,
  DESKTOP_CODE_MISMATCH,
  DESKTOP_UNCONFIRMED,
  disconnect,
  linkCode,
  startPairing,
  waitForConnection,
} from "../src/editor/delivery";
import { RelayClient } from "../src/editor/relayClient";
import type { Snapshot } from "../src/shared/snapshot";
import { gradientSnapshot } from "./fixtures/snapshots";
import { FakeHost, pageExecutor, type FakeRelay, type RelayAnswer } from "./fixtures/connectionHost";
import { WEBSITE, startTestRelay, type TestRelay } from "./relayHarness";

let keys: DeviceKeys;
let identity: BrowserIdentity;
let test: TestRelay | undefined;

beforeAll(async () => {
  [keys, identity] = await Promise.all([generateDeviceKeys(), createIdentity()]);
}, 30_000);

afterEach(async () => {
  await test?.close();
  test = undefined;
});

/** relay_request as the host makes it: the bearer credential and a JSON body. */
function hostForwarding(relay: TestRelay) {
  return {
    async handle({ method, path, token, body }: { method: string; path: string; token: string; body: unknown }): Promise<RelayAnswer> {
      const headers: Record<string, string> = { Authorization: `Bearer ${token}` };
      if (body !== null) headers["Content-Type"] = "application/json";
      const response = await fetch(new URL(path, `${relay.url}/`), {
        method,
        headers,
        body: body === null ? undefined : JSON.stringify(body),
        redirect: "manual",
      });
      return { status: response.status, data: JSON.parse(await response.text()) };
    },
  };
}

/**
 * The editor's client as a page of the website calls it: the browser adds the page's origin.
 * `rewrite` lets the relay lie to the browser about an answer's body.
 */
function editorClient(relay: TestRelay, rewrite: (path: string, body: unknown) => unknown = (_path, body) => body): RelayClient {
  return new RelayClient(relay.url, async (input, init) => {
    const answer = await fetch(input, { ...init, headers: { ...(init.headers as Record<string, string>), Origin: WEBSITE } });
    const told = rewrite(new URL(input).pathname, JSON.parse(await answer.text()));
    return new Response(JSON.stringify(told), { status: answer.status, headers: answer.headers });
  });
}

const quickly = { intervalMs: 20 };

it("pairs with the code the control window shows, delivers, gets the desktop's verified receipt, and disconnects", async () => {
  const t = (test = await startTestRelay());
  const host = new FakeHost(hostForwarding(t) as unknown as FakeRelay);
  const page = pageExecutor();
  const desktop = new ConnectionController(host.invoke, page.runAction, () => undefined, { generateKeys: async () => keys });
  await desktop.init();
  const relay = editorClient(t);

  // The editor offers; the link hands the offer to the desktop, whose user compares codes and allows.
  const offer = await startPairing(relay, identity);
  const connecting = waitForConnection(relay, offer, identity, quickly);
  host.pending = { id: offer.id, claimToken: offer.claimToken };
  await desktop.tick();
  const shown = desktop.view.pending;
  expect(shown).toMatchObject({ id: offer.id, origin: WEBSITE });
  expect(await pairingCode(shown!.browserPublic)).toBe(await identityCode(identity));
  await desktop.confirm();
  const connected = await connecting;
  expect(connected.connection).toMatchObject({ origin: WEBSITE, deviceId: keys.deviceId, encryptionPublic: keys.encryptionPublic });
  // Nothing is sealed until the user has compared the desktop's code with the control window's.
  await expect(applyToDesktop(relay, connected, identity, gradientSnapshot() as unknown as Snapshot, quickly)).rejects.toThrow(DESKTOP_UNCONFIRMED);
  expect(await linkCode(connected)).toBe(desktop.view.deviceCode);
  const link = await confirmedLink(connected, desktop.view.deviceCode);

  // Applying: the desktop's next poll takes the delivery, renders it and answers.
  const snapshot = { ...gradientSnapshot(), config: { ...(gradientSnapshot().config as object), revision: 1_765_000_000 } } as unknown as Snapshot;
  let queued = () => undefined as void;
  const posted = new Promise<void>((resolve) => (queued = resolve));
  const applying = applyToDesktop(relay, link, identity, snapshot, { ...quickly, onStage: (stage) => stage === "queued" && queued() });
  await posted;
  await desktop.tick();
  expect(page.errors).toEqual([]);
  const outcome = await applying;
  expect(outcome).toMatchObject({ status: "applied", revision: 1_765_000_000 });
  expect(outcome.screens.length).toBeGreaterThan(0);
  expect(outcome.screens.every((screen) => screen.ready && screen.error === null)).toBe(true);

  // Disconnecting from the website ends the connection at the relay; a later apply says so.
  await disconnect(relay, link);
  await expect(applyToDesktop(relay, link, identity, snapshot, quickly)).rejects.toThrow(CONNECTION_GONE);
  desktop.stop();
}, 30_000);

it("a relay that hands the browser its own keys for the desktop is caught by the desktop's code, before anything is sealed", async () => {
  const t = (test = await startTestRelay());
  const host = new FakeHost(hostForwarding(t) as unknown as FakeRelay);
  const page = pageExecutor();
  const desktop = new ConnectionController(host.invoke, page.runAction, () => undefined, { generateKeys: async () => keys });
  await desktop.init();
  const relayKeys = await generateDeviceKeys();
  const posted: string[] = [];
  const relay = editorClient(t, (path, body) => {
    if (path.endsWith("/transactions")) posted.push(path);
    const answer = body as { connection?: Record<string, unknown> | null };
    if (!path.endsWith("/connection") || !answer.connection) return body;
    return { ...answer, connection: { ...answer.connection, encryptionPublic: relayKeys.encryptionPublic, signingPublic: relayKeys.signingPublic } };
  });

  const offer = await startPairing(relay, identity);
  const connecting = waitForConnection(relay, offer, identity, quickly);
  host.pending = { id: offer.id, claimToken: offer.claimToken };
  await desktop.tick();
  // The browser's key reached the desktop unchanged: its code matches, and the user allows.
  expect(await pairingCode(desktop.view.pending!.browserPublic)).toBe(await identityCode(identity));
  await desktop.confirm();
  expect(desktop.view.origin).toBe(WEBSITE);
  const lied = await connecting;
  expect(lied.connection.encryptionPublic).toEqual(relayKeys.encryptionPublic);

  // The editor shows the code of the keys it was given; it is not the one the desktop shows.
  expect(desktop.view.deviceCode).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
  expect(await linkCode(lied)).not.toBe(desktop.view.deviceCode);
  await expect(confirmedLink(lied, desktop.view.deviceCode)).rejects.toThrow(DESKTOP_CODE_MISMATCH);
  await expect(applyToDesktop(relay, lied, identity, gradientSnapshot() as unknown as Snapshot, quickly)).rejects.toThrow(DESKTOP_UNCONFIRMED);
  expect(posted).toEqual([]);
  desktop.stop();
}, 30_000);
