export * from "./types";
export { ICON_NAMES, MAX_ITEMS, iconName, snapshotSchema, overlapMessage, codePointRangeMessage } from "./schema";
export {
  SnapshotLoader,
  SnapshotRejected,
  snapshotLoader,
  decodeImageInPage,
  sniffImageMime,
  utf8ByteLength,
  BLOB_URL_FROM_LENGTH,
  SNAPSHOT_BYTE_LIMIT,
  TOO_LARGE_MESSAGE,
  UNREADABLE_JSON_MESSAGE,
  type DecodedImage,
  type ImageDecoder,
  type SnapshotLoaderOptions,
} from "./loader";
export { defaultSnapshot, PAGE_APP_VERSION, BUILTIN_ASSET_ID } from "./defaults";
