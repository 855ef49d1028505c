// The relay the editor talks to is fixed when the editor is built (see
// scripts/build-dev-services.mjs); a build without the setting uses the development relay.
declare const __MORVANE_EDITOR_RELAY__: string | undefined;

export const DEFAULT_RELAY_URL = "http://localhost:3001";

export const RELAY_BASE_URL: string =
  typeof __MORVANE_EDITOR_RELAY__ === "string" && __MORVANE_EDITOR_RELAY__ !== "" ? __MORVANE_EDITOR_RELAY__ : DEFAULT_RELAY_URL;
