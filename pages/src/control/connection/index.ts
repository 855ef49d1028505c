export {
  ConnectionController,
  classifyDelivery,
  POLL_PERIOD_MS,
  RENDER_CHECK_MS,
  RENDER_WATCH_MS,
  type ConnectionControllerOptions,
  type ConnectionView,
  type ViewListener,
} from "./ConnectionController";
export { ConnectionPanel, CONNECTION_LOCK_NAME, type ConnectionPanelProps } from "./ConnectionPanel";
export { summarizeApply, type ApplyOutcome, type ApplyStatus } from "./outcome";
export { RelayError, relayCall, type HostCommand, type RelayMethod } from "./relay";
export type { ConnectionRecord, PairingOffer, PendingPairing, ProcessedEntry } from "./records";
