// The editor's pairing and delivery end to end: the editor's own code against the
// development relay, with the control page's connection driver as the desktop behind it
// (a stand-in host whose relay_request forwards over HTTP as the host does).
import { afterEach, beforeAll, expect, it } from "vitest";
import { ConnectionController } from "../src/control/connection";
import { generateDeviceKeys, pairingCode, type DeviceKeys } from "../src/shared/envelope";
import { createIdentity, identityCode, type BrowserIdentity } from "../src/editor/browserIdentity";
import { applyToDesktop, CONNECTION_GONE, disconnect, startPairing, waitForConnection } from "../src/editor/delivery";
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

/** The editor's client as a page of the website calls it: the browser adds the page's origin. */
function editorClient(relay: TestRelay): RelayClient {
  return new RelayClient(relay.url, (input, init) =>
    fetch(input, { ...init, headers: { ...(init.headers as Record<string, string>), Origin: WEBSITE } }),
  );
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
  const link = await connecting;
  expect(link.connection).toMatchObject({ origin: WEBSITE, deviceId: keys.deviceId, encryptionPublic: keys.encryptionPublic });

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
