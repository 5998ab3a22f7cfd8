// @vitest-environment jsdom
// The install road of the shell integration as the view runs it, against a
// scripted socket: when the bootstrap goes out, what the screen shows
// meanwhile, and what becomes of keys typed meanwhile. What the bootstrap
// does inside a shell is tested against the real shells (shellscript.test.ts
// and the end-to-end tests).

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSocket } from "./testsocket";

vi.mock("../core/runtime", () => ({ openURL: vi.fn() }));
HTMLCanvasElement.prototype.getContext = (() => null) as never;

const { TerminalSession } = await import("./terminal");
const { bootstrapCommand } = await import("./shellintegration");

type View = InstanceType<typeof TerminalSession>;
const response = { sessionId: "s1", wsUrl: "ws://127.0.0.1:1", token: "t" };
const bytes = (text: string) => Uint8Array.from(new TextEncoder().encode(text)).buffer;
const marker = "\x1b]633;VelmoraneBootstrapDone\x07";
const views: View[] = [];

function open(blocks = true, eligible = true): { view: View; socket: FakeSocket } {
  const view = new TerminalSession(() => {});
  views.push(view);
  view.setCommandBlocks(blocks);
  view.configureCommandBlocks({ target: "u@h", shell: eligible ? "ssh" : "local" }, eligible);
  view.attach(response);
  const socket = FakeSocket.all.at(-1)!;
  socket.open();
  return { view, socket };
}

const output = (socket: FakeSocket, text: string) => socket.onmessage!({ data: bytes(text) });
const sentText = (socket: FakeSocket) => new TextDecoder().decode(Uint8Array.from(socket.bytes()));

async function screen(view: View): Promise<string[]> {
  await vi.advanceTimersByTimeAsync(1);
  const buf = view.term.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)!.translateToString(true).trimEnd());
  return lines.filter((l) => l !== "");
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
});
afterEach(() => {
  localStorage.clear();
  for (const v of views.splice(0)) v.dispose();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("shell integration install", () => {
  it.each([
    ["command blocks off", false, true],
    ["a local, telnet or serial terminal", true, false],
  ])("sends nothing with %s", async (_name, blocks, eligible) => {
    const { socket } = open(blocks, eligible);
    output(socket, "banner\r\n$ ");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.sent).toEqual([]);
  });

  it("types the bootstrap as one message once the output has been quiet for 250 ms", async () => {
    const { socket } = open();
    output(socket, "banner\r\n");
    await vi.advanceTimersByTimeAsync(200);
    output(socket, "$ ");
    await vi.advanceTimersByTimeAsync(200);
    expect(socket.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(60);
    expect(socket.sent).toHaveLength(1);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r`);
    // Once per socket.
    output(socket, marker + "$ ");
    await vi.advanceTimersByTimeAsync(1000);
    expect(socket.sent).toHaveLength(1);
  });

  it("gives up for this socket when a key comes first, and sends the key as usual", async () => {
    const { view, socket } = open();
    output(socket, "$ ");
    await vi.advanceTimersByTimeAsync(100);
    view.term.input("l");
    await vi.advanceTimersByTimeAsync(10_000);
    output(socket, "l");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sentText(socket)).toBe("l");
  });

  it("gives up for this socket when the clipboard key pastes first, and sends the paste as usual", async () => {
    const view = new TerminalSession(() => {}, { readText: async () => "echo pasted", writeText: async () => {} });
    views.push(view);
    view.setCommandBlocks(true);
    view.configureCommandBlocks({ target: "u@h", shell: "ssh" }, true);
    // The key reaches the view through the emulator's own key handling.
    const media = { matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} };
    vi.stubGlobal("matchMedia", () => media);
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
    const host = document.createElement("div");
    document.body.append(host);
    view.open(host);
    view.attach(response);
    const socket = FakeSocket.all.at(-1)!;
    socket.open();
    output(socket, "$ ");
    await vi.advanceTimersByTimeAsync(100);
    host.querySelector("textarea")!.dispatchEvent(new KeyboardEvent("keydown", { key: "V", code: "KeyV", ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sentText(socket)).toBe("echo pasted");
  });

  it("withholds the echo up to a marker split over two messages, then sends the keys typed meanwhile in order", async () => {
    const { view, socket } = open();
    output(socket, "host$ ");
    await vi.advanceTimersByTimeAsync(250);
    expect(await screen(view)).toEqual(["host$"]);
    view.term.input("ls");
    view.term.input("\r");
    output(socket, `${bootstrapCommand()}\r\n${marker.slice(0, 9)}`);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r`);
    output(socket, `${marker.slice(9)}host$ `);
    expect(await screen(view)).toEqual(["host$"]);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\rls\r`);
    // The view's own input goes straight out again.
    view.term.input("x");
    expect(sentText(socket).endsWith("ls\rx")).toBe(true);
  });

  it("gives up after 5 s without the marker: a note instead of the withheld output, then Ctrl+C and the held keys", async () => {
    const { view, socket } = open();
    output(socket, "> ");
    await vi.advanceTimersByTimeAsync(250);
    output(socket, "fish: Unsupported use of 'then'");
    view.term.input("pwd\r");
    await vi.advanceTimersByTimeAsync(4900);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r`);
    await vi.advanceTimersByTimeAsync(100);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r\x03`);
    expect(await screen(view)).toEqual(["[Shell integration could not be activated]"]);
    // Output flows again; the held keys (and keys typed now) wait until the
    // shell's answer to the Ctrl+C has been quiet for 250 ms.
    output(socket, "^C\r\n");
    await vi.advanceTimersByTimeAsync(200);
    view.term.input("x");
    output(socket, "> ");
    await vi.advanceTimersByTimeAsync(200);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r\x03`);
    await vi.advanceTimersByTimeAsync(60);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r\x03pwd\rx`);
    expect(await screen(view)).toEqual(["[Shell integration could not be activated]", "^C", ">"]);
  });

  // The notes speak the interface's language.
  it.each([
    ["en", "[Input dropped: shell integration is still being activated]"],
    ["de", "[Eingabe verworfen: Shell-Integration wird noch aktiviert]"],
  ])("drops input beyond 64 KiB while installing, with a note (%s)", async (locale, note) => {
    localStorage.setItem("velmorane.locale.v1", locale);
    const { view, socket } = open();
    output(socket, "$ ");
    await vi.advanceTimersByTimeAsync(250);
    view.term.input("a".repeat(65536));
    view.term.input("b");
    output(socket, marker);
    const typed = sentText(socket).slice(bootstrapCommand().length + 1);
    expect([typed.length, typed.includes("b")]).toEqual([65536, false]);
    expect(await screen(view)).toContain(note);
  });

  it("starts afresh on a re-attached socket and drops keys held for the old one", async () => {
    const { view, socket } = open();
    output(socket, "$ ");
    await vi.advanceTimersByTimeAsync(250);
    view.term.input("old");
    view.reattach({ ...response, token: "t2" });
    const second = FakeSocket.all.at(-1)!;
    second.open();
    output(second, "$ ");
    await vi.advanceTimersByTimeAsync(250);
    expect(sentText(second)).toBe(`${bootstrapCommand()}\r`);
    output(second, marker);
    expect(sentText(second)).toBe(`${bootstrapCommand()}\r`);
    expect(sentText(socket)).toBe(`${bootstrapCommand()}\r`);
  });
});
