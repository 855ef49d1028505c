import { translate } from "../shared/i18n";
import { LanguageErrorLine, LanguageGate, LanguageSelector, useLocale } from "../shared/i18n/language-components";
import type { LanguageController } from "../shared/i18n/language-controller";

const PRODUCT_NAME = "Morvane Desktop";

function Header(props: { language: LanguageController }) {
  const locale = useLocale(props.language.store);
  return (
    <header className="control-header">
      <div className="control-brand">
        <span className="control-brand-mark" aria-hidden="true">
          {PRODUCT_NAME[0]}
          <span className="control-brand-dot">·</span>
        </span>
        <div>
          <h1>{translate("墨岚时笺", locale)}</h1>
          <p className="control-brand-line">MORVANE DESKTOP</p>
        </div>
      </div>
      <LanguageSelector controller={props.language} />
    </header>
  );
}

export function ControlPage(props: { language: LanguageController }) {
  return (
    <main className="control-shell">
      <Header language={props.language} />
      <LanguageErrorLine controller={props.language} />
    </main>
  );
}

/** The page is created only once its language is known, so it never flashes in the wrong one. */
export function ControlRoot(props: { language: LanguageController }) {
  return (
    <LanguageGate controller={props.language} defer>
      <ControlPage language={props.language} />
    </LanguageGate>
  );
}
