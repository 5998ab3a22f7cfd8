import { afterEach, describe, expect, it, vi } from "vitest";
import {
  FlowController,
  PendingInput,
  StallWatch,
  binaryStringToBytes,
  framePaste,
  handleTerminalClipboardShortcut,
  splitForTransport,
  type FlowSignal,
  type TerminalClipboard,
} from "./terminalio";

describe("FlowController", () => {
  // Each step: "+" a write starts, "-" one is processed; the signals sent so far.
  it.each([
    ["eight writes in flight never pause", "++++++++--------", []],
    ["the ninth pauses once; resume only when all are processed", "+++++++++-------- -", ["pause", "resume"]],
    ["more writes while paused send nothing more", "++++++++++++------------", ["pause", "resume"]],
    ["a second burst pauses again", "+++++++++---------+++++++++---------", ["pause", "resume", "pause", "resume"]],
    ["completions beyond the writes never go negative", "--+++++++++---------", ["pause", "resume"]],
  ])("%s", (_, steps, want) => {
    const sent: FlowSignal[] = [];
    const flow = new FlowController((s) => sent.push(s));
    for (const step of steps.replace(/ /g, "")) step === "+" ? flow.onWriteStart() : flow.onWriteDone();
    expect(sent).toEqual(want);
    expect(flow.pending).toBe(0);
  });

  it("holds the pause until the very last write is processed", () => {
    const sent: FlowSignal[] = [];
    const flow = new FlowController((s) => sent.push(s));
    for (let i = 0; i < 9; i++) flow.onWriteStart();
    for (let i = 0; i < 8; i++) flow.onWriteDone();
    expect(sent).toEqual(["pause"]);
    flow.onWriteDone();
    expect(sent).toEqual(["pause", "resume"]);
  });
});

describe("splitForTransport", () => {
  it.each([
    [0, 32768, []],
    [5, 32768, []],
    [32768, 32768, []],
    [32769, 32768, [32768, 1]],
    [70000, 32768, [32768, 32768, 4464]],
    [10, 4, [4, 4, 2]],
  ])("%d bytes, limit %d", (n, limit, want) => {
    const data = Uint8Array.from({ length: n }, (_, i) => i % 251);
    const pieces = splitForTransport(data, limit);
    if (want.length === 0) {
      expect(pieces).toEqual([data]);
      expect(pieces[0]).toBe(data);
    } else {
      expect(pieces.map((p) => p.length)).toEqual(want);
    }
    expect(Buffer.concat(pieces)).toEqual(Buffer.from(data));
  });
});

it("binaryStringToBytes keeps the low byte of each character", () => {
  expect([...binaryStringToBytes("\x1b[M \u00ff\u0141")]).toEqual([27, 91, 77, 32, 255, 0x41]);
});

describe("PendingInput", () => {
  it("queues up to 64 KiB in order and refuses a push that would overflow, whole", () => {
    const q = new PendingInput();
    expect(q.push(new Uint8Array(32768).fill(1))).toBe(true);
    expect(q.push(new Uint8Array(32768).fill(2))).toBe(true);
    expect(q.push(new Uint8Array(1).fill(3))).toBe(false);
    expect(q.size).toBe(65536);
    expect(q.drain().map((p) => p[0])).toEqual([1, 2]);
    expect(q.size).toBe(0);
    expect(q.push(new Uint8Array(1))).toBe(true);
  });
});

describe("StallWatch", () => {
  afterEach(() => vi.useRealTimers());

  it("fires once per pause that outlasts the limit, never after a resume", () => {
    vi.useFakeTimers();
    const stalled = vi.fn();
    const w = new StallWatch(stalled, 15000);
    w.paused();
    vi.advanceTimersByTime(10000);
    w.paused(); // still the same pause: no restart
    vi.advanceTimersByTime(5000);
    expect(stalled).toHaveBeenCalledTimes(1);
    expect(w.armed).toBe(false);
    w.paused();
    vi.advanceTimersByTime(14999);
    w.resumed();
    vi.advanceTimersByTime(60000);
    expect(stalled).toHaveBeenCalledTimes(1);
  });
});

describe("framePaste", () => {
  const S = "\x1b[200~";
  const E = "\x1b[201~";
  it.each([
    ["a\r\nb\rc", true, `${S}a\nb\nc${E}`],
    ["a\r\nb\rc", false, "a\nb\nc"],
    ["one line", true, "one line"],
    ["ends with a line break\r", true, `${S}ends with a line break\n${E}`],
    // The end marker inside the text cannot end the paste.
    [`safe\n${E}rm -rf ~\n`, true, `${S}safe\nrm -rf ~\n${E}`],
    // Nor can one that removing another would put together.
    [`x\n\x1b[20${E}1~echo pwned\n`, true, `${S}x\necho pwned\n${E}`],
    [`x\n\x1b[2${E}01~y`, true, `${S}x\ny${E}`],
    // The 8-bit form of the marker.
    [`x\n\u009b201~y`, true, `${S}x\ny${E}`],
    // Stripped without bracketed mode too: the text is typed as it stands.
    [`a${E}b`, false, "ab"],
  ])("%j (bracketed %s)", (text, bracketed, want) => {
    expect(framePaste(text, bracketed)).toBe(want);
  });
});

describe("handleTerminalClipboardShortcut", () => {
  function key(k: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "metaKey" | "altKey", boolean>>, type = "keydown") {
    return {
      type,
      key: k,
      ctrlKey: false,
      shiftKey: false,
      metaKey: false,
      altKey: false,
      ...mods,
      preventDefault: vi.fn(),
      stopPropagation: vi.fn(),
    } as unknown as KeyboardEvent & { preventDefault: ReturnType<typeof vi.fn> };
  }
  function clipboard(text = "clip"): TerminalClipboard & { written: string[] } {
    const written: string[] = [];
    return { written, readText: async () => text, writeText: async (t) => void written.push(t), onError: vi.fn() };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    // key, modifiers, mac, selection, passes on, copied, pasted
    ["C", { ctrlKey: true, shiftKey: true }, false, "sel", false, ["sel"], []],
    ["c", { ctrlKey: true, shiftKey: true }, false, "", false, [], []],
    ["V", { ctrlKey: true, shiftKey: true }, false, "", false, [], ["clip"]],
    ["c", { ctrlKey: true }, false, "sel", true, [], []],
    ["v", { ctrlKey: true }, false, "", true, [], []],
    ["c", { ctrlKey: true, shiftKey: true, altKey: true }, false, "sel", true, [], []],
    ["x", { ctrlKey: true, shiftKey: true }, false, "sel", true, [], []],
    ["c", { ctrlKey: true, shiftKey: true, metaKey: true }, false, "sel", true, [], []],
    ["v", { metaKey: true }, true, "", false, [], ["clip"]],
    ["c", { metaKey: true }, true, "sel", false, ["sel"], []],
    ["c", { metaKey: true, ctrlKey: true }, true, "sel", true, [], []],
    ["c", { ctrlKey: true, shiftKey: true }, true, "sel", true, [], []],
  ] as const)("%s %j mac=%s", async (k, mods, mac, selection, passes, copied, pasted) => {
    const cb = clipboard();
    const pastes: string[] = [];
    const event = key(k, mods);
    expect(handleTerminalClipboardShortcut(event, selection, cb, (t) => pastes.push(t), mac)).toBe(passes);
    await flush();
    expect(cb.written).toEqual(copied);
    expect(pastes).toEqual(pasted);
    expect(event.preventDefault).toHaveBeenCalledTimes(passes ? 0 : 1);
  });

  it("passes key-up events and reports clipboard failures", async () => {
    const cb = clipboard();
    expect(handleTerminalClipboardShortcut(key("v", { ctrlKey: true, shiftKey: true }, "keyup"), "", cb, () => {}, false)).toBe(true);
    const failing: TerminalClipboard = { readText: () => Promise.reject(new Error("no")), writeText: () => Promise.reject(new Error("no")), onError: vi.fn() };
    const pastes: string[] = [];
    handleTerminalClipboardShortcut(key("v", { ctrlKey: true, shiftKey: true }), "", failing, (t) => pastes.push(t), false);
    handleTerminalClipboardShortcut(key("c", { ctrlKey: true, shiftKey: true }), "s", failing, (t) => pastes.push(t), false);
    await flush();
    expect(failing.onError).toHaveBeenCalledTimes(2);
    expect(pastes).toEqual([]);
    // Empty clipboard text pastes nothing; no clipboard still consumes the key.
    handleTerminalClipboardShortcut(key("v", { ctrlKey: true, shiftKey: true }), "", clipboard(""), (t) => pastes.push(t), false);
    expect(handleTerminalClipboardShortcut(key("v", { ctrlKey: true, shiftKey: true }), "", null, (t) => pastes.push(t), false)).toBe(false);
    await flush();
    expect(pastes).toEqual([]);
  });
});
