const DIGEST_MEMBERS = ["format", "schemaVersion", "config", "assets"] as const;

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/**
 * SHA-256 of the bundle's four snapshot members in a fixed order, serialised by the
 * platform's JSON.stringify, which is what the editor hashes too; other members of the
 * bundle do not count.
 */
export async function snapshotDigest(bundle: Record<string, unknown>): Promise<string> {
  const hashed: Record<string, unknown> = {};
  for (const member of DIGEST_MEMBERS) {
    if (Object.hasOwn(bundle, member)) hashed[member] = bundle[member];
  }
  const bytes = new TextEncoder().encode(JSON.stringify(hashed));
  return hex(await crypto.subtle.digest("SHA-256", bytes));
}
