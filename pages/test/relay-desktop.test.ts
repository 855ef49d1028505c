// The control page's connection driver against the development relay, with a stand-in host
// whose relay_request forwards over HTTP as the host does.
import { afterEach, beforeAll, expect, it } from "vitest";
import { ConnectionController, type ConnectionView } from "../src/control/connection";
import { generateDeviceKeys, verifyReceipt, type DeviceKeys, type WebsiteConnection } from "../src/shared/envelope";
import { gradientSnapshot } from "./fixtures/snapshots";
import { FakeHost, pageExecutor, type FakeRelay, type RelayAnswer } from "./fixtures/connectionHost";
import { WEBSITE, call, makeDelivery, makeOffer, signingPair, startTestRelay, type BrowserKeys, type TestRelay } from "./relayHarness";

interface RelayCall {
  method: string;
  path: string;
  token: string;
  body: unknown;
}

/** What relay_request does: the bearer credential, a JSON body when there is one, the answer parsed. */
function forwarding(test: TestRelay) {
  return {
    async handle({ method, path, token, body }: RelayCall): Promise<RelayAnswer> {
      const headers: Record<string, string> = { Authorization: `Bearer ${token}` };
      if (body !== null) headers["Content-Type"] = "application/json";
      const response = await fetch(new URL(path, `${test.url}/`), {
        method,
        headers,
        body: body === null ? undefined : JSON.stringify(body),
        redirect: "manual",
      });
      return { status: response.status, data: JSON.parse(await response.text()) };
    },
  };
}

let keys: DeviceKeys;
let browser: BrowserKeys;
let test: TestRelay | undefined;

beforeAll(async () => {
  [keys, browser] = await Promise.all([generateDeviceKeys(), signingPair()]);
}, 30_000);

afterEach(async () => {
  await test?.close();
  test = undefined;
});

it("pairs, delivers with a receipt the browser accepts, and disconnects", async () => {
  const t = (test = await startTestRelay());
  const host = new FakeHost(forwarding(t) as unknown as FakeRelay);
  const page = pageExecutor();
  const views: ConnectionView[] = [];
  const controller = new ConnectionController(host.invoke, page.runAction, (view) => views.push(view), {
    generateKeys: async () => keys,
  });
  await controller.init();

  // The website makes an offer and opens its link; the host keeps it as the pending offer.
  const offer = await makeOffer(t, browser);
  host.pending = { id: offer.id, claimToken: offer.claimToken };
  await controller.tick();
  expect(controller.view.pending).toMatchObject({ id: offer.id, origin: WEBSITE, browserPublic: browser.publicJwk });

  await controller.confirm();
  expect(controller.view).toMatchObject({ origin: WEBSITE, pending: null, message: "已连接。回到网站即可一键应用。" });
  const seen = await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken });
  expect(seen.data.state).toBe("connected");
  const connection = seen.data.connection as WebsiteConnection & { encryptionPublic: typeof keys.encryptionPublic };
  expect(connection.encryptionPublic).toEqual(keys.encryptionPublic);

  // The editor applies; the desktop's next poll takes it, renders it and answers. (No picture:
  // Node decodes none.)
  const delivery = await makeDelivery(browser, connection, connection.encryptionPublic, Date.now(), 3, gradientSnapshot());
  const posted = await call(t, "POST", `/v1/connections/${connection.id}/transactions`, { token: offer.browserToken, body: delivery });
  expect(posted.status).toBe(201);
  await controller.tick();
  expect(page.errors).toEqual([]);
  const answer = await call(t, "GET", `/v1/transactions/${delivery.id}/receipt`, { token: offer.browserToken });
  expect(answer.data.state).toBe("answered");
  await expect(verifyReceipt(answer.data.receipt, connection, delivery)).resolves.toMatchObject({ status: "applied", revision: 3 });
  expect((await call(t, "GET", `/v1/devices/${keys.deviceId}/inbox`, { token: keys.token })).data).toEqual({ transaction: null });

  await controller.disconnect();
  expect(controller.view).toMatchObject({ origin: null, message: "已断开网站，桌面继续显示上次日程。" });
  expect((await call(t, "GET", `/v1/pairings/${offer.id}/connection`, { token: offer.browserToken })).status).toBe(404);
  controller.stop();
}, 30_000);
