import { describe, expect, it } from "vitest";
import { chooseLocale, createLocaleStore, type Locale } from "../src/shared/i18n";
import {
  LanguageController,
  LANGUAGE_NOT_REMEMBERED,
  LANGUAGE_READ_FAILED,
  LOCALE_EVENT,
  LOCALE_STORAGE_KEY,
  type LanguageControllerOptions,
} from "../src/shared/i18n/locale";

describe("choose locale", () => {
  it.each<[string, unknown, string[], Locale]>([
    ["a stored locale wins", "en", ["zh-CN"], "en"],
    ["stored Chinese wins", "zh-CN", ["en-US"], "zh-CN"],
    ["the first Chinese or English preference decides", null, ["fr-FR", "zh-TW", "en-US"], "zh-CN"],
    ["English before Chinese", null, ["de", "en-GB", "zh"], "en"],
    ["nothing matches", null, ["fr-FR"], "en"],
    ["no preferences", null, [], "en"],
    ["letter case does not matter", null, ["ZH"], "zh-CN"],
    ["zhx is not Chinese", null, ["zhx", "en"], "en"],
    ["a stored value in the wrong case is ignored", "EN", ["zh-Hans-CN"], "zh-CN"],
    ["a stored unknown locale is ignored", "fr", ["zh"], "zh-CN"],
  ])("%s", (_case, stored, preferred, expected) => {
    expect(chooseLocale(stored, preferred)).toBe(expected);
  });
});

interface Call {
  command: string;
  args?: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** A host whose answers the test gives by hand, so it can order them against events. */
function manualHost() {
  const calls: Call[] = [];
  const invoke = (command: string, args?: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => calls.push({ command, args, resolve, reject }));
  const next = async (command: string) => {
    for (let attempt = 0; attempt < 20 && !calls.some((call) => call.command === command); attempt += 1) await Promise.resolve();
    const index = calls.findIndex((call) => call.command === command);
    if (index < 0) throw new Error(`no ${command} call; calls: ${calls.map((call) => call.command).join(", ")}`);
    return calls.splice(index, 1)[0];
  };
  return { calls, invoke, next };
}

function memoryStorage(initial: Record<string, string> = {}, refuseWrites = false): Storage {
  const values = new Map(Object.entries(initial));
  return {
    get length() {
      return values.size;
    },
    clear: () => values.clear(),
    getItem: (key) => values.get(key) ?? null,
    key: (index) => [...values.keys()][index] ?? null,
    removeItem: (key) => void values.delete(key),
    setItem: (key, value) => {
      if (refuseWrites) throw new Error("QuotaExceededError");
      values.set(key, value);
    },
  };
}

function fakeDocument() {
  return { documentElement: { lang: "" }, title: "" } as unknown as Document;
}

function controller(options: Partial<LanguageControllerOptions> & Pick<LanguageControllerOptions, "insideHost" | "controlWindow">) {
  const events = new EventTarget();
  const store = createLocaleStore();
  const doc = fakeDocument();
  const instance = new LanguageController({
    events,
    store,
    document: doc,
    preferredLanguages: () => ["en-US"],
    storage: () => memoryStorage(),
    ...options,
  });
  const sendLocale = (detail: unknown) => events.dispatchEvent(new CustomEvent(LOCALE_EVENT, { detail }));
  return { instance, events, store, doc, sendLocale };
}

const settle = async () => {
  for (let index = 0; index < 10; index += 1) await Promise.resolve();
};

describe("language controller inside the host", () => {
  it("control window: provisional language, saved choice, proposal to the host, settled", async () => {
    const host = manualHost();
    const { instance, store, doc } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    expect(store.get()).toBe("en");
    expect(instance.getState()).toMatchObject({ settledInsideHost: false, selectorReady: true });
    expect(doc.title).toBe("");

    (await host.next("language_read")).resolve("zh-CN");
    const initialize = await host.next("language_initialize");
    expect(initialize.args).toEqual({ locale: "zh-CN" });
    initialize.resolve("zh-CN");
    await settle();
    expect(store.get()).toBe("zh-CN");
    expect(instance.getState()).toMatchObject({ settledInsideHost: true, settledOutsideHost: false, error: null });
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.title).toBe("墨岚时笺 / Morvane");
    expect(host.calls).toHaveLength(0);
  });

  it("takes the host's answer to the proposal, since a saved choice always wins there", async () => {
    const host = manualHost();
    const { instance, store } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    (await host.next("language_read")).resolve(null);
    const initialize = await host.next("language_initialize");
    expect(initialize.args).toEqual({ locale: "en" });
    initialize.resolve("zh-CN");
    await settle();
    expect(store.get()).toBe("zh-CN");
  });

  it("wallpaper: reads the saved choice and never proposes or sets a language", async () => {
    const host = manualHost();
    const { instance, store, doc } = controller({ insideHost: true, controlWindow: false, invoke: host.invoke });
    instance.start();
    expect(instance.getState().selectorReady).toBe(false);
    (await host.next("language_read")).resolve("zh-CN");
    await settle();
    expect(store.get()).toBe("zh-CN");
    expect(instance.settled()).toBe(true);
    expect(doc.title).toBe("墨岚时笺 / Morvane");
    expect(host.calls).toHaveLength(0);
    await expect(instance.select("en")).resolves.toBeNull();
    expect(host.calls).toHaveLength(0);
  });

  it("a locale event overtaking the read wins, and the late answer is discarded", async () => {
    const host = manualHost();
    const { instance, store, sendLocale } = controller({
      insideHost: true,
      controlWindow: true,
      invoke: host.invoke,
      preferredLanguages: () => ["zh-CN"],
    });
    instance.start();
    expect(store.get()).toBe("zh-CN");
    const read = await host.next("language_read");
    sendLocale("fr");
    expect(store.get()).toBe("zh-CN");
    sendLocale("en");
    expect(store.get()).toBe("en");
    read.resolve("zh-CN");
    await settle();
    expect(store.get()).toBe("en");
    expect(instance.getState().settledInsideHost).toBe(true);
    expect(host.calls.map((call) => call.command)).toEqual([]);
  });

  it("a selection overtaking the read also wins", async () => {
    const host = manualHost();
    const { instance, store } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    const read = await host.next("language_read");
    const selection = instance.select("zh-CN");
    const set = await host.next("language_set");
    expect(set.args).toEqual({ locale: "zh-CN" });
    set.resolve("zh-CN");
    await expect(selection).resolves.toBeNull();
    expect(store.get()).toBe("zh-CN");
    read.resolve("en");
    await settle();
    expect(store.get()).toBe("zh-CN");
    expect(host.calls).toHaveLength(0);
  });

  it("a failing read leaves the provisional language, shows the error line and settles", async () => {
    const host = manualHost();
    const { instance, store, sendLocale, doc } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    (await host.next("language_read")).reject(new Error("语言设置损坏，原文件已保留。"));
    await settle();
    expect(store.get()).toBe("en");
    expect(instance.getState()).toMatchObject({ settledInsideHost: true, error: LANGUAGE_READ_FAILED });
    expect(doc.title).toBe("Morvane");
    sendLocale("zh-CN");
    expect(instance.getState().error).toBeNull();
    expect(doc.documentElement.lang).toBe("zh-CN");
  });

  it("a failing proposal is handled like a failing read", async () => {
    const host = manualHost();
    const { instance } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    (await host.next("language_read")).resolve(null);
    (await host.next("language_initialize")).reject("无法读取语言设置。");
    await settle();
    expect(instance.getState()).toMatchObject({ settledInsideHost: true, error: LANGUAGE_READ_FAILED });
  });

  it("a selector failure is returned and leaves the language as it was", async () => {
    const host = manualHost();
    const { instance, store } = controller({ insideHost: true, controlWindow: true, invoke: host.invoke });
    instance.start();
    const selection = instance.select("zh-CN");
    (await host.next("language_set")).reject(new Error("无法保存语言设置。"));
    await expect(selection).resolves.toBe("无法保存语言设置。");
    expect(store.get()).toBe("en");
  });

  it("ignores a read that completes after the page has gone, and stops listening", async () => {
    const host = manualHost();
    const { instance, store, sendLocale } = controller({ insideHost: true, controlWindow: false, invoke: host.invoke });
    instance.start();
    const read = await host.next("language_read");
    instance.stop();
    read.resolve("zh-CN");
    await settle();
    expect(store.get()).toBe("en");
    expect(instance.settled()).toBe(false);
    sendLocale("zh-CN");
    expect(store.get()).toBe("en");
  });
});

describe("language controller outside the host", () => {
  it("settles at once from the stored choice and follows storage events", () => {
    const { instance, store, events, doc } = controller({
      insideHost: false,
      controlWindow: true,
      storage: () => memoryStorage({ [LOCALE_STORAGE_KEY]: "zh-CN" }),
    });
    instance.start();
    expect(store.get()).toBe("zh-CN");
    expect(instance.getState()).toMatchObject({ settledOutsideHost: true, settledInsideHost: false });
    expect(doc.title).toBe("墨岚时笺 / Morvane");

    const storageEvent = (key: string, newValue: string | null) =>
      events.dispatchEvent(Object.assign(new Event("storage"), { key, newValue }));
    storageEvent("other", "en");
    expect(store.get()).toBe("zh-CN");
    storageEvent(LOCALE_STORAGE_KEY, "en");
    expect(store.get()).toBe("en");
    expect(doc.title).toBe("Morvane");
    storageEvent(LOCALE_STORAGE_KEY, "bogus");
    expect(store.get()).toBe("en");
  });

  it("counts an unreadable storage as empty", () => {
    const { instance, store } = controller({
      insideHost: false,
      controlWindow: false,
      preferredLanguages: () => ["zh-HK"],
      storage: () => {
        throw new Error("SecurityError");
      },
    });
    instance.start();
    expect(store.get()).toBe("zh-CN");
    expect(instance.settled()).toBe(true);
  });

  it("stores a selection, and still switches when the storage refuses it", async () => {
    const storage = memoryStorage();
    const first = controller({ insideHost: false, controlWindow: true, storage: () => storage });
    first.instance.start();
    await expect(first.instance.select("zh-CN")).resolves.toBeNull();
    expect(storage.getItem(LOCALE_STORAGE_KEY)).toBe("zh-CN");
    expect(first.store.get()).toBe("zh-CN");

    for (const missing of [() => memoryStorage({}, true), () => null]) {
      const { instance, store } = controller({ insideHost: false, controlWindow: true, storage: missing });
      instance.start();
      await expect(instance.select("zh-CN")).resolves.toBe(LANGUAGE_NOT_REMEMBERED);
      expect(store.get()).toBe("zh-CN");
    }
  });
});
