import { CircleAlert } from "lucide-react";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorText } from "../shared/bridge";
import { translate, type Locale } from "../shared/i18n";

export const PANEL_FAILED = "这部分窗口无法显示，其余功能不受影响。";
export const PANEL_RETRY = "重新显示";

interface PanelBoundaryProps {
  locale: Locale;
  children: ReactNode;
}

interface PanelBoundaryState {
  failure: string | null;
}

/**
 * Keeps a failure while drawing one part of the control window inside that part: the rest of
 * the window stays on screen and keeps working, and the part can be drawn again.
 */
export class PanelBoundary extends Component<PanelBoundaryProps, PanelBoundaryState> {
  state: PanelBoundaryState = { failure: null };

  static getDerivedStateFromError(error: unknown): PanelBoundaryState {
    return { failure: errorText(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("A part of the control window failed to draw:", error, info.componentStack);
  }

  render(): ReactNode {
    if (this.state.failure === null) return this.props.children;
    const t = (text: string) => translate(text, this.props.locale);
    return (
      <section className="control-panel control-panel-failed" role="alert">
        <p className="control-alert">
          <CircleAlert aria-hidden="true" />
          <span>{t(PANEL_FAILED)}</span>
        </p>
        <p className="control-hint control-panel-failure">{this.state.failure}</p>
        <div className="control-actions">
          <button type="button" className="control-button" onClick={() => this.setState({ failure: null })}>
            {t(PANEL_RETRY)}
          </button>
        </div>
      </section>
    );
  }
}
