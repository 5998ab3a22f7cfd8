// The view of one terminal: the emulator with its add-ons, the data-plane
// socket with flow control, input framing, paste, clipboard keys, the stall
// notice and size tracking. A pane hosts it by calling `open` with its
// element. Loaded lazily with the first terminal.

import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon, type ISearchResultChangeEvent } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type IDisposable } from "@xterm/xterm";
import type { ConnectResponse } from "../core/bindings.gen";
import { DEFAULT_APPEARANCE, normalizeAppearance, themeColors, type TerminalAppearance } from "./appearance";
import { pickText } from "../core/i18n";
import { openURL } from "../core/runtime";
import { CommandBlocks, type CommandBlockContext } from "./commandblocks";
import { ShellIntegration, type ShellIntegrationHost } from "./shellintegration";
import {
  FlowController,
  PAUSE_STALL_LIMIT_MS,
  PendingInput,
  RESIZE_DEBOUNCE_MS,
  RESIZE_SETTLE_MS,
  SCROLLBACK_LINES,
  StallWatch,
  binaryStringToBytes,
  displayColumns,
  framePaste,
  handleTerminalClipboardShortcut,
  splitForTransport,
  type TerminalClipboard,
} from "./terminalio";

export * from "./terminalio";
export { readCommandBlocksSwitch, writeCommandBlocksSwitch } from "./commandblocks";
export type { CommandBlockContext, ConnectResponse };

// What the view writes into the terminal itself. The page's translator
// never looks into a terminal, so each is picked in the language of the
// moment it is written.
const stallSeconds = Math.round(PAUSE_STALL_LIMIT_MS / 1000);
const notes = {
  stalled: {
    en: `[Output paused for ${stallSeconds} s - the display is stuck, the connection is still up]`,
    de: `[Ausgabe seit ${stallSeconds} s angehalten - die Anzeige haengt, die Verbindung steht noch]`,
  },
  unreachable: { en: "[Data plane unreachable]", de: "[Datenebene nicht erreichbar]" },
  disconnected: { en: "[Disconnected]", de: "[Verbindung getrennt]" },
  inputDropped: { en: "[Input dropped: connection not open yet]", de: "[Eingabe verworfen: Verbindung noch nicht offen]" },
  newSession: { en: "--- new session ---", de: "--- neue Sitzung ---" },
};

export type NoteColour = "yellow" | "red" | "grey";
const sgr: Record<NoteColour, number> = { yellow: 33, red: 31, grey: 90 };

const searchDecorations = {
  matchBackground: "#65571f",
  matchOverviewRuler: "#d99a3c",
  activeMatchBackground: "#28533a",
  activeMatchColorOverviewRuler: "#37b66a",
};

const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);

// Opens a link from terminal output in the system browser; other schemes
// (file:, javascript:, custom handlers) never leave the terminal.
export function openLinkInBrowser(address: string): void {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return;
  }
  if (LINK_SCHEMES.has(url.protocol)) openURL(url.href);
}

const encoder = new TextEncoder();

// Suggestions are painted into the terminal; they must not carry sequences.
const controlChars = /[\u0000-\u001f\u007f-\u009f]/g;

export type ResizeHandler = (cols: number, rows: number) => void;
export type GlobalShortcut = (event: KeyboardEvent) => boolean;

export class TerminalSession {
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly search = new SearchAddon({ highlightLimit: 500 });
  readonly commandBlocks: CommandBlocks;
  private readonly shellIntegration: ShellIntegration;
  private socket: WebSocket | null = null;
  private pending: PendingInput | null = null;
  private stall: StallWatch | null = null;
  private observer: ResizeObserver | null = null;
  private sight: IntersectionObserver | null = null;
  private resizeTimers: ReturnType<typeof setTimeout>[] = [];
  private readonly subscriptions: IDisposable[] = [];
  private socketSubscriptions: IDisposable[] = [];
  private readonly onWindowResize = () => this.scheduleResize();
  private screenHandler: ((alt: boolean) => void) | null = null;
  private disconnectHandler: (() => void) | null = null;
  private searchResultHandler: ((r: ISearchResultChangeEvent) => void) | null = null;
  private pasteHandler: ((text: string) => void) | null = null;
  private enterHandler: (() => void) | null = null;
  private inputHandler: ((text: string) => void) | null = null;
  private shellPromptHandler: (() => void) | null = null;
  private acceptHandler: ((text: string) => void) | null = null;
  // Writes output of the current socket through its flow control.
  private releaseOutput: ((data: Uint8Array) => void) | null = null;
  private disposed = false;
  private lastCols = -1;
  private lastRows = -1;
  // Whether the emulator's renderer sees the view: it stops drawing while
  // the view is out of sight and applies a new size only once it sees the
  // view again.
  private inSight = true;
  private ghost = "";
  commandBlocksEnabled = false;
  shellIntegrationEligible = false;

  constructor(
    private readonly onResize: ResizeHandler,
    private readonly clipboard: TerminalClipboard | null = null,
    private readonly onGlobalShortcut: GlobalShortcut | null = null,
    appearance: TerminalAppearance = DEFAULT_APPEARANCE,
    openLink?: (address: string) => void,
  ) {
    const look = normalizeAppearance(appearance);
    this.term = new Terminal({
      scrollback: SCROLLBACK_LINES,
      fontFamily: look.fontFamily,
      fontSize: look.fontSize,
      cursorBlink: look.cursorBlink,
      allowProposedApi: true,
      theme: themeColors(look.theme),
    });
    this.commandBlocks = new CommandBlocks(this.term, clipboard ? (text) => clipboard.writeText(text) : undefined);
    this.shellIntegration = new ShellIntegration(this.shellIntegrationHost());
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    if (openLink) this.term.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
    this.search.onDidChangeResults((r) => this.searchResultHandler?.(r));
    const parser = this.term.parser;
    this.subscriptions.push(
      this.term.buffer.onBufferChange(() => {
        if (this.disposed) return;
        this.ghost = "";
        this.screenHandler?.(this.inAltScreen);
      }),
      parser.registerCsiHandler({ final: "J" }, (params) => {
        const mode = params[0];
        if (mode === 2 || mode === 3) this.commandBlocks.screenCleared();
        return false;
      }),
      parser.registerOscHandler(133, (payload) => {
        this.commandBlocks.shellMarker(payload);
        if (payload.split(";")[0] === "A") this.shellPromptHandler?.();
        return true;
      }),
      parser.registerOscHandler(7, (payload) => {
        this.commandBlocks.setWorkingDirectory(payload);
        return true;
      }),
    );
  }

  get cols(): number {
    return this.term.cols;
  }

  get rows(): number {
    return this.term.rows;
  }

  get inAltScreen(): boolean {
    return this.term.buffer.active.type === "alternate";
  }

  get scrollback(): number {
    return this.term.options.scrollback ?? 0;
  }

  // --- display ---

  open(element: HTMLElement): void {
    if (this.disposed) return;
    this.term.attachCustomKeyEventHandler((event) => this.handleKey(event));
    this.term.open(element);
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      this.term.loadAddon(webgl);
    } catch {
      // No WebGL here: the emulator keeps its DOM renderer.
    }
    this.fitShown();
    this.observer = new ResizeObserver(this.onWindowResize);
    this.observer.observe(element);
    // Made after the emulator's own observer, so it hears of a change second.
    if (typeof IntersectionObserver !== "undefined") {
      this.sight = new IntersectionObserver((entries) => {
        const seen = entries[entries.length - 1]!.isIntersecting;
        if (seen === this.inSight) return;
        this.inSight = seen;
        if (seen) this.fitAndNotifyResize();
      });
      this.sight.observe(element);
    }
    window.addEventListener("resize", this.onWindowResize);
    window.visualViewport?.addEventListener("resize", this.onWindowResize);
  }

  focus(): void {
    if (!this.disposed) this.term.focus();
  }

  applyAppearance(appearance: TerminalAppearance): void {
    if (this.disposed) return;
    const look = normalizeAppearance(appearance);
    this.term.options.fontFamily = look.fontFamily;
    this.term.options.fontSize = look.fontSize;
    this.term.options.cursorBlink = look.cursorBlink;
    this.term.options.theme = themeColors(look.theme);
    this.refit();
    this.redraw();
  }

  refit(): void {
    if (this.disposed) return;
    this.fitShown();
    this.commandBlocks.refresh();
    this.syncSize();
    this.scheduleResize();
  }

  redraw(): void {
    if (!this.disposed) this.term.refresh(0, this.term.rows - 1);
  }

  // --- size ---

  // A burst of size changes (a dragged border) settles into few reports:
  // one soon for responsiveness, one after the layout has come to rest.
  scheduleResize(): void {
    if (this.disposed) return;
    this.clearResizeTimers();
    this.resizeTimers = [
      setTimeout(() => this.fitAndNotifyResize(), RESIZE_DEBOUNCE_MS),
      setTimeout(() => this.fitAndNotifyResize(), RESIZE_SETTLE_MS),
    ];
  }

  fitAndNotifyResize(): void {
    if (this.disposed) return;
    this.fitShown();
    if (this.term.cols === this.lastCols && this.term.rows === this.lastRows) return;
    // Block frames span the terminal's width; a pane that changed size
    // needs them drawn anew, not only at the next tab switch.
    this.commandBlocks.refresh();
    this.syncSize();
  }

  // A terminal in a hidden tab keeps its size: not rendered, its element
  // reports the style sheet's lengths (100% as 100 pixels), which would
  // shrink the remote terminal to a few columns. A view that has just come
  // out of a hidden pane is fitted once the renderer sees it: resized
  // before, its scroll position is clamped against the old height and it
  // shows the top of the scrollback instead of the prompt.
  private fitShown(): void {
    if (this.inSight && this.term.element?.getClientRects().length) this.fit.fit();
  }

  syncSize(): void {
    if (this.disposed) return;
    this.lastCols = this.term.cols;
    this.lastRows = this.term.rows;
    this.onResize(this.lastCols, this.lastRows);
  }

  // --- socket ---

  attach(response: ConnectResponse): void {
    if (this.disposed) return;
    if (this.socket) throw new Error("TerminalSession.attach: bereits verbunden");
    this.shellIntegration.reset();
    this.commandBlocks.resetShellIntegration();
    const socket = new WebSocket(`${response.wsUrl}/attach?token=${encodeURIComponent(response.token)}`);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    const pending = new PendingInput();
    this.pending = pending;
    const stall = new StallWatch(() => {
      this.note(pickText(notes.stalled), "yellow");
    });
    this.stall = stall;
    const flow = new FlowController((signal) => {
      if (signal === "pause") stall.paused();
      else stall.resumed();
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ t: signal }));
    });

    socket.onmessage = (event: MessageEvent) => {
      if (this.disposed || !(event.data instanceof ArrayBuffer)) return;
      this.clearSuggestion();
      const data = new Uint8Array(event.data);
      if (!this.shellIntegration.offer(data)) {
        this.writeOutput(data, flow);
      }
      this.shellIntegration.schedule();
    };
    // Output that the shell integration releases goes through the same
    // flow control as everything else.
    this.releaseOutput = (data) => this.writeOutput(data, flow);
    socket.onopen = () => {
      const queued = pending.drain();
      if (queued.length > 0) this.shellIntegration.cancel();
      for (const piece of queued) socket.send(piece);
    };
    socket.onerror = () => {
      if (!this.disposed) this.note(pickText(notes.unreachable), "red");
    };
    socket.onclose = () => {
      if (this.disposed) return;
      stall.clear();
      this.note(pickText(notes.disconnected), "yellow");
      this.disconnectHandler?.();
    };

    this.socketSubscriptions = [
      this.term.onData((text) => {
        this.clearSuggestion();
        if (text === "") return;
        this.userTyped();
        this.sendBytes(encoder.encode(text));
        this.inputHandler?.(text);
        if (/[\r\n]/.test(text)) this.enterHandler?.();
      }),
      this.term.onBinary((text) => this.sendBytes(binaryStringToBytes(text))),
    ];
    this.pasteHandler = (text) => {
      this.userTyped();
      this.sendBytes(encoder.encode(text));
    };
  }

  // Whatever the user puts into the line comes before the shell
  // integration: a bootstrap typed behind it would end up in the same line.
  private userTyped(): void {
    if (!this.shellIntegration.installing) this.shellIntegration.cancel();
  }

  detach(): void {
    const socket = this.socket;
    if (!socket) return;
    this.stall?.clear();
    this.stall = null;
    this.shellIntegration.clear();
    for (const s of this.socketSubscriptions) s.dispose();
    this.socketSubscriptions = [];
    this.pasteHandler = null;
    this.releaseOutput = null;
    this.pending = null;
    socket.onmessage = socket.onopen = socket.onerror = socket.onclose = null;
    socket.close();
    this.socket = null;
  }

  reattach(response: ConnectResponse): void {
    if (this.disposed) return;
    this.detach();
    const rows = Math.max(1, this.term.rows);
    // The old program's modes (alternate screen, mouse, cursor keys) must not
    // outlive it; its output stays visible above the marker.
    this.term.write(`\x1b[?1049l\x1b[!p\x1b[${rows};1H\r\n\x1b[90m${pickText(notes.newSession)}\x1b[0m\r\n`, () =>
      this.term.scrollToBottom(),
    );
    this.attach(response);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stall?.clear();
    this.shellIntegration.dispose();
    this.clearResizeTimers();
    this.observer?.disconnect();
    this.sight?.disconnect();
    window.removeEventListener("resize", this.onWindowResize);
    window.visualViewport?.removeEventListener("resize", this.onWindowResize);
    for (const s of [...this.subscriptions, ...this.socketSubscriptions]) s.dispose();
    this.commandBlocks.dispose();
    this.searchResultHandler = null;
    if (this.socket) {
      this.socket.onclose = null;
      this.socket.close();
      this.socket = null;
    }
    this.term.dispose();
  }

  // --- input ---

  // The tab's own paste actions: pasted lines never run one by one when the
  // program asked for bracketed paste, and the text cannot end the paste.
  paste(text: string): void {
    if (this.disposed) return;
    this.pasteHandler?.(framePaste(text, this.term.modes.bracketedPasteMode));
    this.term.focus();
  }

  broadcastInput(text: string): void {
    if (!this.disposed) this.pasteHandler?.(text);
  }

  // --- search ---

  find(text: string, backwards = false): boolean {
    if (this.disposed || text === "") {
      this.clearSearch();
      return false;
    }
    return backwards
      ? this.search.findPrevious(text, { decorations: searchDecorations })
      : this.search.findNext(text, { incremental: true, decorations: searchDecorations });
  }

  clearSearch(): void {
    if (!this.disposed) {
      this.search.clearDecorations();
      this.term.clearSelection();
    }
    this.searchResultHandler?.({ resultIndex: -1, resultCount: 0 });
  }

  onSearchResults(handler: (r: ISearchResultChangeEvent) => void): void {
    this.searchResultHandler = handler;
  }

  // --- suggestions ---

  showSuggestion(text: string): void {
    const clean = text.replace(controlChars, "");
    if (this.disposed || clean === "" || this.inAltScreen) return;
    this.clearSuggestion();
    this.ghost = clean;
    // Back by the cells the text took, not its UTF-16 length: wide and
    // combining characters would leave the cursor elsewhere.
    const cells = displayColumns(clean);
    this.term.write(`\x1b[K\x1b[90m${clean}\x1b[0m${cells > 0 ? `\x1b[${cells}D` : ""}`);
  }

  clearSuggestion(): void {
    if (this.disposed || this.ghost === "") return;
    this.ghost = "";
    this.term.write("\x1b[K");
  }

  hasSuggestion(): boolean {
    return this.ghost !== "";
  }

  // The prompt in front of what the user typed, as the screen shows it.
  promptPrefix(typed: string): string {
    const buffer = this.term.buffer.active;
    const line = buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true).trimEnd() ?? "";
    const tail = typed + this.ghost;
    if (typed !== "" && line.endsWith(tail)) return line.slice(0, line.length - tail.length);
    return "";
  }

  // --- command blocks ---

  setCommandBlocks(enabled: boolean): void {
    this.commandBlocksEnabled = enabled;
    this.commandBlocks.setEnabled(enabled);
  }

  configureCommandBlocks(context: CommandBlockContext, shellIntegrationEligible: boolean): void {
    this.shellIntegrationEligible = shellIntegrationEligible;
    this.commandBlocks.setContext(context);
  }

  commandSubmitted(line: string): void {
    if (!this.disposed) this.commandBlocks.submitted(line);
  }

  // --- handlers ---

  onEnter(handler: () => void): void {
    this.enterHandler = handler;
  }

  onInput(handler: (text: string) => void): void {
    this.inputHandler = handler;
  }

  onShellPrompt(handler: () => void): void {
    this.shellPromptHandler = handler;
  }

  onAcceptSuggestion(handler: (text: string) => void): void {
    this.acceptHandler = handler;
  }

  onScreenChange(handler: (alt: boolean) => void): void {
    this.screenHandler = handler;
  }

  onDisconnect(handler: () => void): void {
    this.disconnectHandler = handler;
  }

  // --- inside ---

  private writeOutput(data: Uint8Array, flow: FlowController): void {
    flow.onWriteStart();
    this.term.write(data, () => {
      flow.onWriteDone();
      this.commandBlocks.refreshSoon();
    });
  }

  private sendBytes(data: Uint8Array): void {
    const socket = this.socket;
    for (const piece of splitForTransport(data)) {
      if (this.shellIntegration.installing) {
        this.shellIntegration.hold(piece);
      } else if (socket?.readyState === WebSocket.OPEN) {
        socket.send(piece);
      } else if (socket?.readyState === WebSocket.CONNECTING) {
        if (!this.pending?.push(piece)) this.note(pickText(notes.inputDropped), "yellow");
      }
    }
  }

  private note(text: string, colour: NoteColour): void {
    if (!this.disposed) this.term.write(`\r\n\x1b[${sgr[colour]}m${text}\x1b[0m\r\n`);
  }

  private handleKey(event: KeyboardEvent): boolean {
    if (event.type !== "keydown") return true;
    // The clipboard key pastes like every other paste: framed, so that
    // pasted lines never run one by one.
    const paste = (text: string) => this.paste(text);
    if (!handleTerminalClipboardShortcut(event, this.term.getSelection(), this.clipboard, paste)) {
      // The clipboard answers later; the install must not start meanwhile.
      if (event.key.toLowerCase() === "v") this.userTyped();
      return false;
    }
    if (this.onGlobalShortcut?.(event)) return false;
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey;
    if (event.key === "Tab" && plain) event.preventDefault();
    if (this.ghost !== "" && plain && !event.shiftKey && (event.key === "Tab" || event.key === "ArrowRight")) {
      event.preventDefault();
      const accepted = this.ghost;
      this.clearSuggestion();
      this.acceptHandler?.(accepted);
      return false;
    }
    return true;
  }

  private clearResizeTimers(): void {
    for (const t of this.resizeTimers) clearTimeout(t);
    this.resizeTimers = [];
  }

  private shellIntegrationHost(): ShellIntegrationHost {
    const view = this;
    return {
      get eligible() {
        return view.shellIntegrationEligible;
      },
      get commandBlocksEnabled() {
        return view.commandBlocksEnabled;
      },
      socketOpen: () => this.socket?.readyState === WebSocket.OPEN,
      sendNow: (data) => {
        if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(data);
      },
      writeOutput: (data) => this.releaseOutput?.(data),
      note: (text) => this.note(text, "yellow"),
    };
  }
}
