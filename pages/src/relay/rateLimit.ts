// Token buckets per key (a client address, a credential): each key may spend `burst` requests
// at once and earns `perSecond` back. Kept in this process only: behind a load balancer each
// instance limits the share of traffic it sees, and nothing on the hot path writes to the
// database for it.

export interface Rate {
  /** Requests a key may make at once. */
  burst: number;
  /** Requests earned back per second. */
  perSecond: number;
}

export interface RateLimits {
  /** Every request from one client address (many desktops may share one behind a NAT). */
  perClient: Rate;
  /** Every request carrying one credential: a desktop polling every 2 s uses a tenth of this. */
  perToken: Rate;
  /** New pairing offers from one client address. */
  offersPerClient: Rate;
}

export const DEFAULT_RATE_LIMITS: RateLimits = {
  perClient: { burst: 600, perSecond: 200 },
  perToken: { burst: 60, perSecond: 5 },
  offersPerClient: { burst: 20, perSecond: 0.2 },
};

interface Bucket {
  tokens: number;
  updated: number;
}

export class RateLimiter {
  private readonly buckets = new Map<string, Bucket>();

  constructor(
    private readonly rate: Rate,
    private readonly now: () => number,
    /** Keys remembered at most; the longest idle go first (a full bucket forgets nothing). */
    private readonly maxKeys = 100_000,
  ) {}

  /** 0 when the request may go ahead (and is counted), else the seconds until it may. */
  take(key: string): number {
    const now = this.now();
    let bucket = this.buckets.get(key);
    if (bucket === undefined) {
      bucket = { tokens: this.rate.burst, updated: now };
    } else {
      bucket.tokens = Math.min(this.rate.burst, bucket.tokens + ((now - bucket.updated) / 1000) * this.rate.perSecond);
      bucket.updated = now;
      this.buckets.delete(key); // re-inserted below, so the map's order is least recently used first
    }
    this.buckets.set(key, bucket);
    if (bucket.tokens < 1) return Math.max(1, Math.ceil((1 - bucket.tokens) / this.rate.perSecond));
    bucket.tokens -= 1;
    if (this.buckets.size > this.maxKeys) this.buckets.delete(this.buckets.keys().next().value!);
    return 0;
  }

  get size(): number {
    return this.buckets.size;
  }
}

/** An IPv4 client seen through an IPv6 socket is written as plain IPv4. */
function plainAddress(address: string): string {
  return address.startsWith("::ffff:") && address.includes(".") ? address.slice("::ffff:".length) : address;
}

/**
 * The client's address: the peer's, or, when the peer is a trusted reverse proxy, the nearest
 * address in X-Forwarded-For that is not one of the trusted proxies.
 */
export function clientAddress(peer: string | undefined, forwardedFor: string | string[] | undefined, trusted: ReadonlySet<string>): string {
  let address = plainAddress(peer ?? "");
  if (!trusted.has(address) || forwardedFor === undefined) return address;
  const hops = (Array.isArray(forwardedFor) ? forwardedFor.join(",") : forwardedFor).split(",").map((hop) => plainAddress(hop.trim()));
  for (let index = hops.length - 1; index >= 0; index -= 1) {
    if (hops[index] === "") continue;
    address = hops[index];
    if (!trusted.has(address)) break;
  }
  return address;
}
