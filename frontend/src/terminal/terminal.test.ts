// @vitest-environment jsdom
// The view's socket handling against a scripted socket; the emulator runs
// without a screen.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSocket } from "./testsocket";

vi.mock("../core/runtime", () => ({ openURL: vi.fn() }));
// jsdom draws nothing; the emulator only probes a canvas for colours.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

const { TerminalSession, openLinkInBrowser } = await import("./terminal");
const { openURL } = await import("../core/runtime");
// Built in this realm: jsdom's TextEncoder hands out buffers of another one.
const bytes = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0)).buffer;
const response = { sessionId: "s1", wsUrl: "ws://127.0.0.1:1", token: "a b" };

function screenText(view: InstanceType<typeof TerminalSession>): Promise<string> {
  return new Promise((resolve) =>
    view.term.write("", () => {
      const buf = view.term.buffer.active;
      const lines: string[] = [];
      for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)!.translateToString(true));
      resolve(lines.join("\n").trim());
    }),
  );
}

describe("TerminalSession socket", () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.stubGlobal("WebSocket", FakeSocket);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("opens the attach address, holds early input up to 64 KiB, and sends it in order on open", async () => {
    const view = new TerminalSession(() => {});
    view.attach(response);
    const socket = FakeSocket.all[0]!;
    expect(socket.url).toBe("ws://127.0.0.1:1/attach?token=a%20b");
    expect(socket.binaryType).toBe("arraybuffer");
    expect(() => view.attach(response)).toThrow("TerminalSession.attach: bereits verbunden");

    view.broadcastInput("a".repeat(70000)); // 32768 + 32768 fit, 4464 do not
    view.broadcastInput("z");
    socket.open();
    expect(socket.sent.map((s) => s.length)).toEqual([32768, 32768]);
    // Each refused piece says so; nothing of it arrives later.
    expect((await screenText(view)).split("\n").filter((l) => l !== "")).toEqual([
      "[Eingabe verworfen: Verbindung noch nicht offen]",
      "[Eingabe verworfen: Verbindung noch nicht offen]",
    ]);
    view.broadcastInput("after");
    expect(socket.sent.length).toBe(3);
    view.dispose();
  });

  it("pauses after nine unprocessed output messages and resumes once all are processed", async () => {
    const view = new TerminalSession(() => {});
    view.attach(response);
    const socket = FakeSocket.all[0]!;
    socket.open();
    for (let i = 0; i < 9; i++) socket.onmessage!({ data: bytes(`${i}`) });
    socket.onmessage!({ data: "text frames are not output" });
    expect(socket.sent).toEqual(['{"t":"pause"}']);
    expect(await screenText(view)).toBe("012345678");
    expect(socket.sent).toEqual(['{"t":"pause"}', '{"t":"resume"}']);
    view.dispose();
  });

  it("frames a multi-line paste only when the program asked for bracketed paste", async () => {
    const view = new TerminalSession(() => {});
    view.attach(response);
    const socket = FakeSocket.all[0]!;
    socket.open();
    view.paste("a\r\nb\rc");
    socket.onmessage!({ data: bytes("\x1b[?2004h") });
    await screenText(view);
    view.paste("a\r\nb\x1b[201~\rc");
    view.paste("one line");
    expect(new TextDecoder().decode(Uint8Array.from(socket.bytes()))).toBe(
      "a\nb\nc" + "\x1b[200~a\nb\nc\x1b[201~" + "one line",
    );
    view.dispose();
  });

  it("reports a dropped socket once, and a detached socket no longer reaches the view", async () => {
    const view = new TerminalSession(() => {});
    const disconnects = vi.fn();
    view.onDisconnect(disconnects);
    view.attach(response);
    const first = FakeSocket.all[0]!;
    first.open();
    first.onclose!();
    expect(disconnects).toHaveBeenCalledTimes(1);
    expect(await screenText(view)).toBe("[Verbindung getrennt]");

    view.reattach({ ...response, token: "t2" });
    expect(first.closed).toBe(true);
    const second = FakeSocket.all[1]!;
    expect(second.url).toBe("ws://127.0.0.1:1/attach?token=t2");
    second.open();
    view.broadcastInput("x");
    expect(second.bytes()).toEqual([120]);
    expect(await screenText(view)).toContain("--- neue Sitzung ---");

    view.dispose();
    second.onclose?.();
    expect(second.closed).toBe(true);
    expect(disconnects).toHaveBeenCalledTimes(1);
  });
});

it("opens only http, https and mailto links in the system browser", () => {
  const opened = vi.mocked(openURL);
  opened.mockClear();
  for (const link of [
    "https://example.org/a?b=c",
    "http://127.0.0.1:8080/",
    "mailto:ops@example.org",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "ssh://host",
    "not a url",
  ]) {
    openLinkInBrowser(link);
  }
  expect(opened.mock.calls.map((c) => c[0])).toEqual(["https://example.org/a?b=c", "http://127.0.0.1:8080/", "mailto:ops@example.org"]);
});
