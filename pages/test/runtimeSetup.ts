// What browsers and Node 20 give every page as globals, for the tests on Node 18 too (Debian
// 12's Node.js): Web Cryptography, CustomEvent, and the "deflate-raw" format of the
// compression streams. Newer runtimes keep their own.
import { webcrypto } from "node:crypto";
import { Duplex } from "node:stream";
import { createDeflateRaw, createInflateRaw } from "node:zlib";

if (globalThis.crypto?.subtle === undefined) {
  Object.defineProperty(globalThis, "crypto", { value: webcrypto, configurable: true, writable: true });
}

if (typeof globalThis.CustomEvent === "undefined") {
  class CustomEvent<T = unknown> extends Event {
    readonly detail: T | null;
    constructor(type: string, init: CustomEventInit<T> = {}) {
      super(type, init);
      this.detail = init.detail ?? null;
    }
  }
  Object.defineProperty(globalThis, "CustomEvent", { value: CustomEvent, configurable: true, writable: true });
}

function takesDeflateRaw(): boolean {
  try {
    new CompressionStream("deflate-raw");
    return true;
  } catch {
    return false;
  }
}

if (typeof CompressionStream !== "undefined" && !takesDeflateRaw()) {
  const streams = (
    Native: typeof CompressionStream | typeof DecompressionStream,
    raw: () => Duplex,
  ) =>
    class {
      readonly readable: ReadableStream<Uint8Array>;
      readonly writable: WritableStream<BufferSource>;
      constructor(format: CompressionFormat | "deflate-raw") {
        const { readable, writable } = format === "deflate-raw" ? Duplex.toWeb(raw()) : new Native(format);
        this.readable = readable as ReadableStream<Uint8Array>;
        this.writable = writable as WritableStream<BufferSource>;
      }
    };
  Object.defineProperty(globalThis, "CompressionStream", { value: streams(CompressionStream, createDeflateRaw), configurable: true, writable: true });
  Object.defineProperty(globalThis, "DecompressionStream", { value: streams(DecompressionStream, createInflateRaw), configurable: true, writable: true });
}
