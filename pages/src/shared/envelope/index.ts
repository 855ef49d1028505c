export { generateDeviceKeys, ENCRYPTION_ALGORITHM, SIGNING_ALGORITHM, type DeviceKeys } from "./keys";
export { snapshotDigest } from "./digest";
export { sealApplyEnvelope, type ApplyTarget, type SealedApply, type SealApplyOptions } from "./apply";
export {
  signEnvelope,
  verifyEnvelope,
  openChallenge,
  signProof,
  openApplyEnvelope,
  signReceipt,
  verifyReceipt,
  browserThumbprint,
  pairingCode,
  desktopCode,
  APPLY_ENVELOPE_LIMIT,
  STORED_RECEIPT_LIMIT,
  DELIVERY_LIFETIME_MS,
  CLOCK_TOLERANCE_MS,
  type EnvelopeType,
  type WebsiteConnection,
  type DeliveryTransaction,
} from "./envelope";
export {
  applyPayloadSchema,
  receiptPayloadSchema,
  receiptScreenSchema,
  challengePayloadSchema,
  type ApplyPayload,
  type ReceiptPayload,
  type ReceiptScreen,
  type ChallengePayload,
} from "./payloads";
export * from "./messages";
