// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { pageLocale } from "../src/shared/i18n";
import {
  LanguageController,
  LanguageErrorLine,
  LanguageGate,
  LanguageSelector,
  LOCALE_EVENT,
  type HostInvoke,
} from "../src/shared/i18n/locale";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement;
const controllers: LanguageController[] = [];

function render(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(node));
}

function pendingHost() {
  const pending: { command: string; resolve(value: unknown): void; reject(error: unknown): void }[] = [];
  const invoke: HostInvoke = (command) => new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
  return { pending, invoke };
}

function hostController(invoke: HostInvoke, controlWindow = true) {
  const controller = new LanguageController({ insideHost: true, controlWindow, invoke, preferredLanguages: () => ["en"] });
  controllers.push(controller);
  return controller;
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container?.remove();
  for (const controller of controllers.splice(0)) controller.stop();
  pageLocale.set("zh-CN");
});

let created = 0;
function Page() {
  created += 1;
  return <p className="page-body">page</p>;
}

describe("language gate", () => {
  it("with deferral shows only the placeholder and creates nothing before the language is settled", async () => {
    const host = pendingHost();
    const controller = hostController(host.invoke, false);
    created = 0;
    act(() => void controller.start());
    render(
      <LanguageGate controller={controller} defer>
        <Page />
      </LanguageGate>,
    );
    const placeholder = container.querySelector(".locale-loading")!;
    expect(placeholder.getAttribute("role")).toBe("status");
    expect(placeholder.getAttribute("aria-label")).toBe("Morvane");
    expect(placeholder.textContent).toBe("Morvane");
    expect(container.querySelector(".locale-content")).toBeNull();
    expect(created).toBe(0);

    await act(async () => host.pending[0].resolve("zh-CN"));
    expect(container.querySelector(".locale-loading")).toBeNull();
    expect(container.querySelector(".locale-content .page-body")).not.toBeNull();
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(document.title).toBe("墨岚时笺 / Morvane");
  });

  it("without deferral keeps the content hidden until settled", async () => {
    const host = pendingHost();
    const controller = hostController(host.invoke, false);
    act(() => void controller.start());
    render(
      <LanguageGate controller={controller}>
        <Page />
      </LanguageGate>,
    );
    expect(container.querySelector<HTMLElement>(".locale-content")!.hidden).toBe(true);
    await act(async () => host.pending[0].resolve(null));
    expect(container.querySelector<HTMLElement>(".locale-content")!.hidden).toBe(false);
  });

  it("asks for the settled flag of its own kind of page", () => {
    const outside = new LanguageController({ insideHost: false, controlWindow: true, preferredLanguages: () => ["en"] });
    controllers.push(outside);
    act(() => void outside.start());
    render(
      <LanguageGate controller={outside} defer>
        <Page />
      </LanguageGate>,
    );
    expect(outside.getState()).toMatchObject({ settledOutsideHost: true, settledInsideHost: false });
    expect(container.querySelector(".page-body")).not.toBeNull();
  });
});

describe("error line and selector", () => {
  it("shows the read failure as an alert in the page language", async () => {
    const host = pendingHost();
    const controller = hostController(host.invoke);
    act(() => void controller.start());
    render(<LanguageErrorLine controller={controller} />);
    await act(async () => host.pending[0].reject(new Error("broken")));
    const line = container.querySelector(".locale-error")!;
    expect(line.tagName).toBe("P");
    expect(line.getAttribute("role")).toBe("alert");
    expect(line.textContent).toBe("Could not load your language choice. Choose your language again.");
    act(() => void window.dispatchEvent(new CustomEvent(LOCALE_EVENT, { detail: "zh-CN" })));
    expect(container.querySelector(".locale-error")).toBeNull();
  });

  it("is disabled until settled and while a change runs, and shows a host failure", async () => {
    const host = pendingHost();
    const controller = hostController(host.invoke);
    act(() => void controller.start());
    render(<LanguageSelector controller={controller} />);
    const select = () => container.querySelector("select")!;
    expect(select().disabled).toBe(true);
    expect(select().getAttribute("aria-label")).toBe("Interface language");
    expect([...select().options].map((option) => [option.value, option.textContent])).toEqual([
      ["zh-CN", "简体中文"],
      ["en", "English"],
    ]);
    await act(async () => host.pending.shift()!.resolve(null));
    await act(async () => host.pending.shift()!.resolve("en"));
    expect(select().disabled).toBe(false);
    expect(select().value).toBe("en");

    act(() => {
      select().value = "zh-CN";
      select().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(select().disabled).toBe(true);
    const set = host.pending.shift()!;
    expect(set.command).toBe("language_set");
    await act(async () => set.reject(new Error("无法保存语言设置。")));
    expect(select().disabled).toBe(false);
    expect(select().value).toBe("en");
    expect(container.querySelector(".locale-selector .locale-error")!.textContent).toBe("Could not save language settings.");
  });
});
