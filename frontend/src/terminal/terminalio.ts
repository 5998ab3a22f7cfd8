// The terminal view's building blocks that need no emulator: flow control
// toward the data plane, input framing, the queue of input typed before the
// socket opens, the stall notice timer, paste framing and the clipboard
// shortcuts.

export const SCROLLBACK_LINES = 10000;
// Emulator writes in flight above which the back end is asked to pause; keeps
// the emulator's backlog, and so the page's memory, bounded.
export const PAUSE_THRESHOLD = 8;
export const PAUSE_STALL_LIMIT_MS = 15000;
// The data plane drops a socket whose message exceeds 1 MiB; input is cut
// far below that.
export const MAX_INPUT_CHUNK_BYTES = 32768;
export const MAX_PENDING_INPUT_BYTES = 65536;
export const RESIZE_DEBOUNCE_MS = 16;
export const RESIZE_SETTLE_MS = 160;
export const SHELL_INTEGRATION_QUIET_MS = 250;

export type FlowSignal = "pause" | "resume";

// Counts emulator writes in flight. At most one "pause" is outstanding, and
// output resumes only once the emulator has caught up completely.
export class FlowController {
  private outstanding = 0;
  private paused = false;

  constructor(private readonly send: (signal: FlowSignal) => void) {}

  get pending(): number {
    return this.outstanding;
  }

  onWriteStart(): void {
    this.outstanding++;
    if (!this.paused && this.outstanding > PAUSE_THRESHOLD) {
      this.paused = true;
      this.send("pause");
    }
  }

  onWriteDone(): void {
    this.outstanding = Math.max(0, this.outstanding - 1);
    if (this.paused && this.outstanding === 0) {
      this.paused = false;
      this.send("resume");
    }
  }
}

// Input held until the socket opens; a push that would overflow the cap is
// refused whole, so the queue never holds half a keystroke sequence.
export class PendingInput {
  private queued: Uint8Array[] = [];
  private bytes = 0;

  constructor(private readonly cap = MAX_PENDING_INPUT_BYTES) {}

  get size(): number {
    return this.bytes;
  }

  push(data: Uint8Array): boolean {
    if (this.bytes + data.length > this.cap) return false;
    this.queued.push(data);
    this.bytes += data.length;
    return true;
  }

  drain(): Uint8Array[] {
    const out = this.queued;
    this.queued = [];
    this.bytes = 0;
    return out;
  }
}

// Fires once per pause that lasts `limitMs`.
export class StallWatch {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly onStalled: () => void,
    private readonly limitMs = PAUSE_STALL_LIMIT_MS,
  ) {}

  get armed(): boolean {
    return this.timer !== null;
  }

  paused(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.onStalled();
    }, this.limitMs);
  }

  resumed(): void {
    this.clear();
  }

  clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export function splitForTransport(data: Uint8Array, limit = MAX_INPUT_CHUNK_BYTES): Uint8Array[] {
  if (data.length <= limit) return [data];
  const pieces: Uint8Array[] = [];
  for (let at = 0; at < data.length; at += limit) pieces.push(data.subarray(at, at + limit));
  return pieces;
}

// The emulator reports some input (mouse reports in X10 encoding) as a
// string of byte values.
export function binaryStringToBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 255;
  return out;
}

export const BRACKETED_PASTE_START = "\x1b[200~";
export const BRACKETED_PASTE_END = "\x1b[201~";
// The same end marker introduced by the 8-bit CSI, which some programs also
// accept.
const BRACKETED_PASTE_END_C1 = "\x9b201~";

// Removes every end-of-paste marker, also one that a removal would join
// together ("\x1b[20" + marker + "1~"): pasted text must never end the
// paste early and run the rest as typed commands.
export function stripPasteEnd(text: string): string {
  let out = text;
  for (;;) {
    const next = out.split(BRACKETED_PASTE_END).join("").split(BRACKETED_PASTE_END_C1).join("");
    if (next === out) return out;
    out = next;
  }
}

// What `paste` sends for a pasted text: line endings as the Enter key sends
// them, and several lines framed as one paste when the program asked for it.
export function framePaste(text: string, bracketed: boolean): string {
  const lines = stripPasteEnd(text.replace(/\r\n?/g, "\n"));
  if (bracketed && lines.includes("\n")) return BRACKETED_PASTE_START + lines + BRACKETED_PASTE_END;
  return lines;
}

export interface TerminalClipboard {
  readText(): Promise<string>;
  writeText(text: string): Promise<void>;
  onError?: (err: unknown) => void;
}

export function pageIsMac(): boolean {
  return globalThis.document?.documentElement?.dataset?.platform === "darwin";
}

// Copy and paste keys of the platform (Cmd on macOS, Ctrl+Shift elsewhere, so
// that Ctrl+C stays an interrupt). Returns false when the event was one of
// them and is consumed.
export function handleTerminalClipboardShortcut(
  event: KeyboardEvent,
  selection: string,
  clipboard: TerminalClipboard | null,
  paste: (text: string) => void,
  mac = pageIsMac(),
): boolean {
  if (event.type !== "keydown" || event.altKey) return true;
  const combination = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && event.shiftKey && !event.metaKey;
  if (!combination) return true;
  const key = event.key.toLowerCase();
  if (key !== "c" && key !== "v") return true;
  event.preventDefault();
  event.stopPropagation();
  if (!clipboard) return false;
  const failed = (err: unknown) => clipboard.onError?.(err);
  if (key === "c") {
    if (selection !== "") clipboard.writeText(selection).catch(failed);
    return false;
  }
  clipboard.readText().then((text) => {
    if (text) paste(text);
  }, failed);
  return false;
}

// East Asian wide and fullwidth ranges, as the emulator's default width
// table has them.
const wideRanges: ReadonlyArray<readonly [number, number]> = [
  [0x1100, 0x115f],
  [0x2329, 0x232a],
  [0x2e80, 0x303e],
  [0x3040, 0xa4cf],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe10, 0xfe19],
  [0xfe30, 0xfe6f],
  [0xff00, 0xff60],
  [0xffe0, 0xffe6],
  [0x20000, 0x2fffd],
  [0x30000, 0x3fffd],
];
const zeroWidth = /^[\p{Mn}\p{Me}\p{Cf}]$/u;

// The cells a text takes on the screen: combining marks take none, wide
// characters two. Control characters must be removed first.
export function displayColumns(text: string): number {
  let cells = 0;
  for (const ch of text) {
    const code = ch.codePointAt(0)!;
    if (code !== 0xad && zeroWidth.test(ch)) continue;
    cells += wideRanges.some(([lo, hi]) => code >= lo && code <= hi) ? 2 : 1;
  }
  return cells;
}
