import { errorText, insideHost as runningInsideHost, invoke as invokeHost } from "../bridge";
import { browserPreferredLanguages, chooseLocale } from "./choose-locale";
import { isLocale, pageLocale, type Locale, type LocaleStore } from "./locale-store";

export const LOCALE_STORAGE_KEY = "morvane.locale.v1";
export const LOCALE_EVENT = "morvane:locale";
export const LANGUAGE_READ_FAILED = "无法读取语言选择，请重新选择语言。";
export const LANGUAGE_NOT_REMEMBERED = "无法记住语言选择；当前会话仍可使用。";

export type HostInvoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface LanguageControllerOptions {
  /** The page runs inside the desktop program and asks the host for the saved choice. */
  insideHost: boolean;
  /** The control window proposes its language to the host and owns the selector. */
  controlWindow: boolean;
  store?: LocaleStore;
  /** Where the locale and storage events arrive; the page's window by default. */
  events?: EventTarget;
  invoke?: HostInvoke;
  preferredLanguages?: () => readonly string[];
  /** Local storage, or null when the page has none; asked afresh on every use. */
  storage?: () => Storage | null;
  /** The document whose language and title follow the locale; null for none. */
  document?: Document | null;
}

export interface LanguageState {
  /** Kept apart: a gate asks for the flag of its own kind of page. */
  readonly settledInsideHost: boolean;
  readonly settledOutsideHost: boolean;
  /** The error line, in Chinese; shown translated. */
  readonly error: string | null;
  /** Inside the host the selector waits until its action is installed. */
  readonly selectorReady: boolean;
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function documentTitle(locale: Locale): string {
  return locale === "en" ? "Morvane" : "墨岚时笺 / Morvane";
}

/**
 * Decides the page's language once at start and follows every later change. The only
 * race is the host read of the saved choice against a change arriving meanwhile (a host
 * event or a selection): the change counter makes the late read lose.
 */
export class LanguageController {
  readonly insideHost: boolean;
  readonly controlWindow: boolean;
  readonly store: LocaleStore;
  private readonly events: EventTarget | null;
  private readonly invoke: HostInvoke;
  private readonly preferredLanguages: () => readonly string[];
  private readonly storage: () => Storage | null;
  private readonly document: Document | null;
  private state: LanguageState = { settledInsideHost: false, settledOutsideHost: false, error: null, selectorReady: false };
  private readonly listeners = new Set<() => void>();
  private selectorAction: ((locale: Locale) => Promise<unknown>) | null = null;
  private changeCount = 0;
  private running = false;
  private readonly cleanups: (() => void)[] = [];

  constructor(options: LanguageControllerOptions) {
    this.insideHost = options.insideHost;
    this.controlWindow = options.controlWindow;
    this.store = options.store ?? pageLocale;
    this.events = options.events ?? (typeof window === "undefined" ? null : window);
    this.invoke = options.invoke ?? invokeHost;
    this.preferredLanguages = options.preferredLanguages ?? browserPreferredLanguages;
    this.storage = options.storage ?? pageStorage;
    this.document = options.document !== undefined ? options.document : typeof document === "undefined" ? null : document;
  }

  getState = (): LanguageState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Whether the language is settled for a page of this kind. */
  settled(): boolean {
    return this.insideHost ? this.state.settledInsideHost : this.state.settledOutsideHost;
  }

  start(): this {
    if (this.running) return this;
    this.running = true;
    this.listen(LOCALE_EVENT, (event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (!isLocale(detail)) return;
      this.changeCount += 1;
      this.store.set(detail);
      this.update({ error: null });
    });
    this.listen("storage", (event) => {
      const { key, newValue } = event as StorageEvent;
      if (key === LOCALE_STORAGE_KEY) this.store.set(chooseLocale(newValue, this.preferredLanguages()));
    });
    this.cleanups.push(this.store.subscribe(() => this.applyToDocument()));
    if (this.insideHost) this.settleFromHost();
    else this.settleFromStorage();
    return this;
  }

  /** The page is going: listeners are removed and a read still under way is ignored. */
  stop(): void {
    this.running = false;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  /**
   * A language picked in the selector. Resolves with the message to show beside the
   * selector (in Chinese or as the host gave it), or null.
   */
  async select(locale: Locale): Promise<string | null> {
    this.changeCount += 1;
    if (this.insideHost) {
      const action = this.selectorAction;
      if (!action) return null;
      try {
        await action(locale);
      } catch (error) {
        return errorText(error);
      }
      this.store.set(locale);
      return null;
    }
    let remembered = false;
    try {
      const storage = this.storage();
      if (storage) {
        storage.setItem(LOCALE_STORAGE_KEY, locale);
        remembered = true;
      }
    } catch {
      remembered = false;
    }
    this.store.set(locale);
    return remembered ? null : LANGUAGE_NOT_REMEMBERED;
  }

  private listen(type: string, handler: (event: Event) => void): void {
    if (!this.events) return;
    const events = this.events;
    events.addEventListener(type, handler);
    this.cleanups.push(() => events.removeEventListener(type, handler));
  }

  private settleFromHost(): void {
    this.store.set(chooseLocale(null, this.preferredLanguages()));
    if (this.controlWindow) {
      this.selectorAction = (locale) => this.invoke("language_set", { locale });
      this.update({ selectorReady: true });
    }
    const changesAtStart = this.changeCount;
    void (async () => {
      try {
        const saved = await this.invoke("language_read");
        if (!this.running) return;
        if (this.changeCount !== changesAtStart) {
          this.update({ settledInsideHost: true });
          return;
        }
        let locale: unknown = chooseLocale(saved, this.preferredLanguages());
        if (this.controlWindow) locale = await this.invoke("language_initialize", { locale });
        if (!this.running) return;
        this.store.set(locale);
        this.update({ settledInsideHost: true });
      } catch {
        if (!this.running) return;
        this.update({ error: LANGUAGE_READ_FAILED, settledInsideHost: true });
      }
    })();
  }

  private settleFromStorage(): void {
    let stored: string | null = null;
    try {
      stored = this.storage()?.getItem(LOCALE_STORAGE_KEY) ?? null;
    } catch {
      stored = null;
    }
    this.store.set(chooseLocale(stored, this.preferredLanguages()));
    this.update({ settledOutsideHost: true });
  }

  private update(change: Partial<LanguageState>): void {
    const wasSettled = this.settled();
    this.state = { ...this.state, ...change };
    if (!wasSettled && this.settled()) this.applyToDocument();
    for (const listener of [...this.listeners]) listener();
  }

  private applyToDocument(): void {
    if (!this.document || !this.settled()) return;
    const locale = this.store.get();
    this.document.documentElement.lang = locale;
    this.document.title = documentTitle(locale);
  }
}

/** Starts the page's controller before its main program; the switches come from the page. */
export function startLanguageController(options: { controlWindow: boolean; insideHost?: boolean }): LanguageController {
  return new LanguageController({
    insideHost: options.insideHost ?? runningInsideHost(),
    controlWindow: options.controlWindow,
  }).start();
}
