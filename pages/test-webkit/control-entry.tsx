// The real control page with a scripted host: control.html?scenario=<name>&lang=<locale>
// picks what the host answers (control-scenarios.ts), so WebDriver can look at each state.
import { createRoot } from "react-dom/client";
import { ControlRoot } from "../src/control/ControlPage";
import "../src/control/control.css";
import { startLanguageController } from "../src/shared/i18n/language-controller";
import { scenarios, type HostAnswer } from "./control-scenarios";

interface HostCall {
  command: string;
  args: Record<string, unknown>;
}

const query = new URLSearchParams(location.search);
const scenarioName = query.get("scenario") ?? "unpaired";
const scenario = scenarios[scenarioName];
const locale = query.get("lang") === "en" ? "en" : "zh-CN";
const calls: HostCall[] = [];

function answerOf(answer: HostAnswer, args: Record<string, unknown>, earlierCalls: number): unknown {
  return typeof answer === "function" ? answer(args, earlierCalls) : structuredClone(answer);
}

const language: Record<string, HostAnswer> = {
  language_read: locale,
  language_initialize: (args: Record<string, unknown>) => args.locale,
  language_set: (args: Record<string, unknown>) => args.locale,
};

const host = {
  async postMessage(message: HostCall): Promise<unknown> {
    const earlierCalls = calls.filter((call) => call.command === message.command).length;
    calls.push(message);
    const answers = { ...language, ...scenario.answers };
    if (!(message.command in answers)) throw new Error(`command ${message.command} not found`);
    return answerOf(answers[message.command], message.args, earlierCalls);
  },
};

declare global {
  interface Window {
    controlUnderTest: { scenario: string; calls: HostCall[]; failure: string | null };
  }
}

window.controlUnderTest = { scenario: scenarioName, calls, failure: scenario ? null : `no scenario ${scenarioName}` };

if (scenario) {
  if (scenario.outsideHost) {
    localStorage.setItem("morvane.locale.v1", locale);
  } else {
    // The program registers its message handler before the page starts; this stands in for it.
    Object.defineProperty(window, "webkit", { configurable: true, value: { messageHandlers: { morvane: host } } });
  }
  const controller = startLanguageController({ controlWindow: true });
  createRoot(document.getElementById("root")!).render(<ControlRoot language={controller} />);
}
