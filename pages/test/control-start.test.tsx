// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

/** The host as the control window sees it: it answers the language commands as given (the
 * page's status poll, unanswered here, only puts its failure on the page's error line). */
function installHost(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: HostCall[] = [];
  const postMessage = vi.fn(async (message: HostCall) => {
    calls.push(message);
    const answer = answers[message.command];
    if (!answer) throw new Error(`command ${message.command} not found`);
    return answer(message.args);
  });
  window.webkit = { messageHandlers: { morvane: { postMessage } } };
  return calls;
}

/** Runs the page's own entry, as the control window loads it. */
async function startPage() {
  await act(async () => {
    await import("../src/control/main");
  });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

const heading = () => document.querySelector("h1")?.textContent ?? null;
const selector = () => document.querySelector<HTMLSelectElement>(".locale-selector select");

// The first load of the page's modules (the connection code with its cryptography
// library) is slow on a busy machine; it is done once here, outside the tests' time limit.
beforeAll(async () => {
  await import("../src/control/ControlPage");
}, 60_000);

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.resetModules();
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
  document.documentElement.lang = "zh-CN";
  document.title = "Morvane Desktop";
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe("control page start", () => {
  it("reports its language once and follows the host's answer", async () => {
    // The host answers with the language in force, which wins over the page's proposal.
    const calls = installHost({ language_read: () => null, language_initialize: () => "zh-CN" });
    await startPage();

    expect(calls.filter((call) => call.command.startsWith("language_"))).toEqual([
      { command: "language_read", args: {} },
      { command: "language_initialize", args: { locale: "en" } },
    ]);
    expect(heading()).toBe("墨岚时笺");
    expect(document.title).toBe("墨岚时笺 / Morvane");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(selector()?.value).toBe("zh-CN");
    expect(selector()?.disabled).toBe(false);
  });

  it("proposes the saved choice over the browser's language and shows the page in it", async () => {
    const calls = installHost({ language_read: () => "en", language_initialize: (args) => args.locale });
    vi.spyOn(navigator, "languages", "get").mockReturnValue(["zh-CN"]);
    await startPage();

    const language = calls.filter((call) => call.command.startsWith("language_"));
    expect(language.map((call) => call.command)).toEqual(["language_read", "language_initialize"]);
    expect(language[1].args).toEqual({ locale: "en" });
    expect(heading()).toBe("Morvane");
    expect(document.title).toBe("Morvane");
    expect(selector()?.getAttribute("aria-label")).toBe("Interface language");
  });

  it("creates nothing of the page before the language is known", async () => {
    let answerRead: (value: unknown) => void = () => {};
    installHost({
      language_read: () => new Promise((resolve) => (answerRead = resolve)),
      language_initialize: (args) => args.locale,
    });
    await startPage();
    expect(document.querySelector(".locale-loading")?.textContent).toBe("Morvane");
    expect(heading()).toBeNull();

    await act(async () => answerRead("en"));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(heading()).toBe("Morvane");
    expect(document.querySelector(".locale-loading")).toBeNull();
  });

  it("still shows the page, with the error line, when the host cannot read the choice", async () => {
    installHost({
      language_read: () => {
        throw new Error("语言设置损坏，原文件已保留。");
      },
    });
    await startPage();
    expect(heading()).toBe("Morvane");
    expect(document.querySelector('.control-shell > [role="alert"]')?.textContent).toBe(
      "Could not load your language choice. Choose your language again.",
    );
  });
});
