import { afterEach, describe, expect, it } from "vitest";
import { errorText, insideHost, invoke } from "../src/shared/bridge";

const globalWithWindow = globalThis as unknown as { window?: unknown };

afterEach(() => {
  delete globalWithWindow.window;
});

describe("host bridge wrapper", () => {
  it("makes no host call outside the host", async () => {
    globalWithWindow.window = {};
    expect(insideHost()).toBe(false);
    await expect(invoke("desktop_status")).rejects.toThrow("unavailable outside the desktop program");
  });

  it("posts the command and its arguments and settles with the result or the error text", async () => {
    const posted: unknown[] = [];
    globalWithWindow.window = {
      webkit: {
        messageHandlers: {
          morvane: {
            postMessage: async (message: { command: string }) => {
              posted.push(message);
              if (message.command === "bad") throw "Only a wallpaper may report its rendered state";
              return { ok: true };
            },
          },
        },
      },
    };
    expect(insideHost()).toBe(true);
    await expect(invoke("set_paused", { paused: true })).resolves.toEqual({ ok: true });
    await expect(invoke("bad")).rejects.toThrow("Only a wallpaper may report its rendered state");
    expect(posted).toEqual([{ command: "set_paused", args: { paused: true } }, { command: "bad", args: {} }]);
    expect(errorText(new Error("x"))).toBe("x");
  });
});
