// The language gate, error line and selector in a page, with a host whose answers the
// WebDriver test gives, so each state can be looked at in the real engine.
import { createRoot } from "react-dom/client";
import { LanguageController, LanguageErrorLine, LanguageGate, LanguageSelector } from "../src/shared/i18n/locale";

type Pending = { resolve(value: unknown): void; reject(error: unknown): void };
const waiting = new Map<string, Pending>();

const controller = new LanguageController({
  insideHost: true,
  controlWindow: true,
  preferredLanguages: () => ["zh-CN"],
  invoke: (command, args) => {
    if (command === "language_initialize") return Promise.resolve(args?.locale);
    return new Promise((resolve, reject) => waiting.set(command, { resolve, reject }));
  },
}).start();

function answer(command: string, outcome: { value?: unknown; error?: string }): boolean {
  const pending = waiting.get(command);
  if (!pending) return false;
  waiting.delete(command);
  if (outcome.error !== undefined) pending.reject(new Error(outcome.error));
  else pending.resolve(outcome.value);
  return true;
}

declare global {
  interface Window {
    localeUnderTest: { answer: typeof answer; waitingFor: () => string[] };
  }
}

window.localeUnderTest = { answer, waitingFor: () => [...waiting.keys()] };

createRoot(document.getElementById("root")!).render(
  <LanguageGate controller={controller} defer>
    <main className="test-body">
      <LanguageSelector controller={controller} />
      <LanguageErrorLine controller={controller} />
    </main>
  </LanguageGate>,
);
