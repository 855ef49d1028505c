// The relay the editor talks to: the one the serving site names in the page, else the one fixed
// when the editor was built (scripts/build-dev-services.mjs); a build without the setting uses
// the development relay.
declare const __MORVANE_EDITOR_RELAY__: string | undefined;

export const DEFAULT_RELAY_URL = "http://localhost:3001";

const BUILT_RELAY_URL: string =
  typeof __MORVANE_EDITOR_RELAY__ === "string" && __MORVANE_EDITOR_RELAY__ !== "" ? __MORVANE_EDITOR_RELAY__ : DEFAULT_RELAY_URL;

/** The relay named by the site that served the page (its configuration), when it is an http(s) origin. */
function servedRelayUrl(): string | null {
  if (typeof document === "undefined") return null;
  const content = document.querySelector('meta[name="morvane-relay"]')?.getAttribute("content");
  if (!content) return null;
  try {
    const url = new URL(content);
    return ["http:", "https:"].includes(url.protocol) && url.pathname === "/" && !url.search && !url.hash ? url.origin : null;
  } catch {
    return null;
  }
}

export const RELAY_BASE_URL: string = servedRelayUrl() ?? BUILT_RELAY_URL;
