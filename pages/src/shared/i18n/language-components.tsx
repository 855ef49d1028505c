import { useState, useSyncExternalStore, type ReactNode } from "react";
import type { LanguageController, LanguageState } from "./language-controller";
import { pageLocale, type Locale, type LocaleStore } from "./locale-store";
import { translate } from "./translate";
import "./locale.css";

/** The current locale; the component redraws on every change. */
export function useLocale(store: LocaleStore = pageLocale): Locale {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

export function useLanguageState(controller: LanguageController): LanguageState {
  return useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
}

export function LanguagePlaceholder() {
  return (
    <div className="locale-loading" role="status" aria-label="Morvane">
      Morvane
    </div>
  );
}

/**
 * Holds the page back until its language is settled. With defer the page's program is
 * not even created before that, so it never draws in a language about to change.
 */
export function LanguageGate(props: { controller: LanguageController; defer?: boolean; children: ReactNode }) {
  const state = useLanguageState(props.controller);
  const settled = props.controller.insideHost ? state.settledInsideHost : state.settledOutsideHost;
  if (props.defer && !settled) return <LanguagePlaceholder />;
  return (
    <>
      {settled ? null : <LanguagePlaceholder />}
      <div className="locale-content" hidden={!settled}>
        {props.children}
      </div>
    </>
  );
}

export function LocaleErrorLine(props: { message: string | null }) {
  const locale = useLocale();
  if (!props.message) return null;
  return (
    <p className="locale-error" role="alert">
      {translate(props.message, locale)}
    </p>
  );
}

/** The controller's own error line: the saved choice could not be read. */
export function LanguageErrorLine(props: { controller: LanguageController }) {
  const state = useLanguageState(props.controller);
  return <LocaleErrorLine message={state.error} />;
}

const LANGUAGE_OPTIONS: readonly [Locale, string][] = [
  ["zh-CN", "简体中文"],
  ["en", "English"],
];

export function LanguageSelector(props: { controller: LanguageController }) {
  const { controller } = props;
  const locale = useLocale(controller.store);
  const state = useLanguageState(controller);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const settled = controller.insideHost ? state.settledInsideHost : state.settledOutsideHost;
  const disabled = busy || !settled || (controller.insideHost && !state.selectorReady);

  async function choose(value: string) {
    if (value !== "zh-CN" && value !== "en") return;
    setBusy(true);
    setError(null);
    try {
      setError(await controller.select(value));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="locale-selector">
      <select
        aria-label={translate("界面语言", locale)}
        value={locale}
        disabled={disabled}
        onChange={(event) => void choose(event.target.value)}
      >
        {LANGUAGE_OPTIONS.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      <LocaleErrorLine message={error} />
    </div>
  );
}
