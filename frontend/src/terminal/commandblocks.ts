// Frames each command and its output in the terminal with a decoration that
// carries copy actions and, when the shell reports it, the exit status. Fed
// by the prompt markers of an integrated shell (OSC 133 A/B/C/D, OSC 7) and,
// where none arrive, by the command lines the user submits. Works on the
// emulator's normal buffer through markers and decorations: it never changes
// what the terminal shows and never writes to the session.

import type { IDecoration, IDisposable, IMarker, Terminal } from "@xterm/xterm";
import { pageStorage } from "./appearance";
import { pickText, type TextPair } from "../core/i18n";

export const commandBlocksStorageKey = "velmorane.terminal.command-blocks.v1";
// Bounds the decorations one terminal carries.
export const MAX_COMMAND_BLOCKS = 200;
// Output arrives in many small chunks; one refresh per frame is enough.
const REFRESH_DELAY_MS = 16;
const COPIED_LABEL_MS = 1200;
const MENU_WIDTH = 176;

// The decorations live inside the emulator's element, which the page's
// translator leaves alone: they pick their language themselves, anew on
// every render.
const texts = {
  block: { en: "Command block", de: "Befehlsblock" },
  copyAll: { en: "Copy command and output", de: "Befehl und Ausgabe kopieren" },
  more: { en: "More block actions", de: "Weitere Blockaktionen" },
  copied: { en: "Copied", de: "Kopiert" },
} satisfies Record<string, TextPair>;

export function readCommandBlocksSwitch(storage: Pick<Storage, "getItem"> | null = pageStorage()): boolean {
  try {
    return storage?.getItem(commandBlocksStorageKey) === "true";
  } catch {
    return false;
  }
}

export function writeCommandBlocksSwitch(enabled: boolean, storage: Pick<Storage, "setItem"> | null = pageStorage()): void {
  try {
    storage?.setItem(commandBlocksStorageKey, enabled ? "true" : "false");
  } catch {
    // The switch then holds for this page only.
  }
}

export interface CommandBlockContext {
  target: string;
  shell: string;
}

interface Block {
  marker: IMarker;
  command: string;
  outputStartLine: number;
  startedAt: number;
  cwd: string;
  target: string;
  shell: string;
  endLine: number;
  durationMs?: number;
  exitCode?: number;
  renderedHeight: number;
  renderedWidth: number;
  decoration: IDecoration | null;
  markerGone: IDisposable;
}

export class CommandBlocks {
  private enabled = false;
  private blocks: Block[] = [];
  private active: Block | null = null;
  private integrationActive = false;
  private promptMarker: IMarker | null = null;
  private promptEnd: { line: number; column: number } | null = null;
  private pendingCommand = "";
  private cwd = "";
  private context: CommandBlockContext = { target: "", shell: "shell" };
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly menus = new Set<HTMLElement>();

  constructor(
    private readonly terminal: Terminal,
    private readonly copyText?: (text: string) => Promise<void>,
  ) {}

  get isEnabled(): boolean {
    return this.enabled;
  }

  get blockCount(): number {
    return this.blocks.length;
  }

  get hasShellIntegration(): boolean {
    return this.integrationActive;
  }

  // The folder the last OSC 7 named.
  get workingDirectory(): string {
    return this.cwd;
  }

  setContext(context: CommandBlockContext): void {
    this.context = { target: context.target, shell: context.shell };
  }

  setEnabled(enabled: boolean): void {
    if (this.enabled === enabled) return;
    this.enabled = enabled;
    if (!enabled) this.clear();
  }

  // The user pressed Enter on this line.
  submitted(line: string): void {
    if (!this.working()) return;
    const command = line.trim();
    if (command === "") return;
    this.pendingCommand = command;
    // An integrated shell reports the command's start itself (code C).
    if (this.integrationActive) return;
    const marker = this.terminal.registerMarker(0);
    if (!marker) return;
    this.begin(marker, command, this.currentLine() + 1);
    this.pendingCommand = "";
  }

  shellMarker(payload: string): void {
    if (!this.working()) return;
    const cut = payload.indexOf(";");
    const code = cut < 0 ? payload : payload.slice(0, cut);
    const argument = cut < 0 ? "" : payload.slice(cut + 1);
    switch (code) {
      case "A":
        this.integrationActive = true;
        this.promptMarker?.dispose();
        this.promptMarker = this.terminal.registerMarker(0) ?? null;
        this.promptEnd = null;
        return;
      case "B":
        this.integrationActive = true;
        this.promptEnd = { line: this.currentLine(), column: this.terminal.buffer.normal.cursorX };
        return;
      case "C": {
        this.integrationActive = true;
        const marker = this.promptMarker ?? this.terminal.registerMarker(0);
        this.promptMarker = null;
        if (!marker) return;
        const command = (this.pendingCommand || this.typedAfterPrompt()).trim();
        this.pendingCommand = "";
        if (command === "") {
          marker.dispose();
          return;
        }
        this.begin(marker, command, this.currentLine());
        return;
      }
      case "D": {
        this.integrationActive = true;
        const block = this.active;
        if (!block) return;
        block.endLine = this.contentEnd(block.marker.line, this.currentLine() - 1);
        block.durationMs = Math.max(0, performance.now() - block.startedAt);
        if (/^-?\d+$/.test(argument)) block.exitCode = Number(argument);
        block.renderedHeight = 0;
        this.render(block);
        this.active = null;
        return;
      }
      default:
    }
  }

  setWorkingDirectory(payload: string): void {
    let path: string;
    try {
      path = new URL(payload).pathname;
      try {
        path = decodeURIComponent(path);
      } catch {
        // A stray "%" stays as it was.
      }
    } catch {
      path = payload.replace(/^file:\/\/[^/]*/, "");
    }
    this.cwd = path;
  }

  // A new shell: its markers start afresh; the blocks stay.
  resetShellIntegration(): void {
    this.promptMarker?.dispose();
    this.promptMarker = null;
    this.integrationActive = false;
    this.promptEnd = null;
    this.pendingCommand = "";
    this.active = null;
  }

  refreshSoon(): void {
    if (!this.enabled || !this.active || this.refreshTimer) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.refresh();
    }, REFRESH_DELAY_MS);
  }

  refresh(): void {
    if (!this.working()) return;
    const active = this.active;
    if (active) {
      if (gone(active.marker)) this.remove(active);
      else active.endLine = this.contentEnd(active.marker.line, this.currentLine() - 1);
    }
    for (const block of [...this.blocks]) {
      if (gone(block.marker)) this.remove(block);
      else this.render(block);
    }
  }

  // The screen's content no longer matches any block, also when a
  // full-screen program erased it.
  screenCleared(): void {
    if (this.enabled) this.clear();
  }

  dispose(): void {
    this.enabled = false;
    this.clear();
  }

  // --- inside ---

  private working(): boolean {
    return this.enabled && this.terminal.buffer.active.type !== "alternate";
  }

  private currentLine(): number {
    const normal = this.terminal.buffer.normal;
    return normal.baseY + normal.cursorY;
  }

  private begin(marker: IMarker, command: string, outputStartLine: number): void {
    const previous = this.active;
    if (previous) {
      previous.endLine = this.contentEnd(previous.marker.line, this.currentLine() - 1);
      this.render(previous);
    }
    const block: Block = {
      marker,
      command,
      outputStartLine,
      startedAt: performance.now(),
      cwd: this.cwd,
      target: this.context.target,
      shell: this.context.shell,
      endLine: Math.max(marker.line, this.currentLine() - 1),
      renderedHeight: 0,
      renderedWidth: 0,
      decoration: null,
      // Markers whose lines leave the scroll-back are disposed by the emulator.
      markerGone: marker.onDispose(() => this.remove(block)),
    };
    this.blocks.push(block);
    this.active = block;
    this.render(block);
    while (this.blocks.length > MAX_COMMAND_BLOCKS) this.drop(this.blocks[0]!);
  }

  private remove(block: Block): void {
    const at = this.blocks.indexOf(block);
    if (at >= 0) this.blocks.splice(at, 1);
    if (this.active === block) this.active = null;
  }

  private drop(block: Block): void {
    this.remove(block);
    block.markerGone.dispose();
    block.decoration?.dispose();
    block.marker.dispose();
  }

  private clear(): void {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
    const blocks = this.blocks;
    this.blocks = [];
    this.active = null;
    this.resetShellIntegration();
    for (const menu of this.menus) menu.remove();
    this.menus.clear();
    for (const block of blocks) {
      block.markerGone.dispose();
      block.decoration?.dispose();
      block.marker.dispose();
    }
  }

  // The last line from `first` to `last` that is not blank; at least `first`.
  private contentEnd(first: number, last: number): number {
    const buffer = this.terminal.buffer.normal;
    let line = Math.min(last, buffer.length - 1);
    while (line > first && (buffer.getLine(line)?.translateToString(true).trim() ?? "") === "") line--;
    return Math.max(line, first);
  }

  // What the user typed after the prompt, read back from the screen.
  private typedAfterPrompt(): string {
    const end = this.promptEnd;
    if (!end) return "";
    const buffer = this.terminal.buffer.normal;
    const current = this.currentLine();
    const pieces: string[] = [];
    for (let y = end.line; y <= current; y++) {
      const line = buffer.getLine(y);
      if (!line) continue;
      const text = line.translateToString(true, y === end.line ? end.column : 0).trimEnd();
      if (y > end.line && line.isWrapped && pieces.length > 0) {
        pieces[pieces.length - 1] += text;
      } else if (text !== "" || y < current) {
        pieces.push(text);
      }
    }
    return pieces.join("\n").trim();
  }

  private linesText(first: number, last: number): string {
    const buffer = this.terminal.buffer.normal;
    const out: string[] = [];
    for (let y = Math.max(0, first); y <= Math.min(last, buffer.length - 1); y++) {
      const line = buffer.getLine(y);
      if (!line) continue;
      const text = line.translateToString(true).trimEnd();
      if (line.isWrapped && out.length > 0) out[out.length - 1] += text;
      else out.push(text);
    }
    return out.join("\n").trimEnd();
  }

  private render(block: Block): void {
    const line = block.marker.line;
    if (block.marker.isDisposed || line < 0) return;
    const height = Math.max(1, block.endLine - line + 1);
    const width = Math.max(1, this.terminal.cols);
    if (height === block.renderedHeight && width === block.renderedWidth) return;
    block.decoration?.dispose();
    block.decoration = this.terminal.registerDecoration({ marker: block.marker, x: 0, width, height, layer: "top" }) ?? null;
    block.renderedHeight = height;
    block.renderedWidth = width;
    block.decoration?.onRender((element) => this.decorate(element, block));
  }

  private decorate(element: HTMLElement, block: Block): void {
    element.classList.add("terminal-command-block");
    element.setAttribute("aria-label", pickText(texts.block));
    if (block.exitCode !== undefined) {
      element.dataset.exitCode = String(block.exitCode);
      element.classList.toggle("terminal-command-block-success", block.exitCode === 0);
      element.classList.toggle("terminal-command-block-failed", block.exitCode !== 0);
    }
    const copy = this.copyText;
    const existing = element.querySelector(".terminal-command-block-actions");
    if (existing) {
      for (const [sel, pair] of [[".terminal-command-block-copy:not(.terminal-command-block-more)", texts.copyAll], [".terminal-command-block-more", texts.more]] as const) {
        const b = existing.querySelector(sel);
        b?.setAttribute("title", pickText(pair));
        b?.setAttribute("aria-label", pickText(pair));
      }
    }
    if (!copy || existing) return;
    const doc = element.ownerDocument;
    const actions = doc.createElement("div");
    actions.className = "terminal-command-block-actions";
    const all = this.actionButton(doc, "⧉", pickText(texts.copyAll), "terminal-command-block-copy");
    all.addEventListener("click", () => {
      const text = this.linesText(block.marker.line, block.endLine);
      if (text === "") return;
      const label = all.textContent;
      all.disabled = true;
      copy(text).then(
        () => {
          all.textContent = pickText(texts.copied);
          setTimeout(() => {
            all.textContent = label;
            all.disabled = false;
          }, COPIED_LABEL_MS);
        },
        () => {
          all.textContent = label;
          all.disabled = false;
        },
      );
    });
    const more = this.actionButton(doc, "⋯", pickText(texts.more), "terminal-command-block-copy terminal-command-block-more");
    let menu: HTMLElement | null = null;
    const closeMenu = () => {
      if (!menu) return;
      menu.remove();
      this.menus.delete(menu);
      doc.removeEventListener("pointerdown", outside, true);
      menu = null;
    };
    const outside = (ev: Event) => {
      if (menu && ev.target instanceof Node && !menu.contains(ev.target) && !more.contains(ev.target)) closeMenu();
    };
    more.addEventListener("click", () => {
      if (menu) return closeMenu();
      const r = more.getBoundingClientRect();
      const m = doc.createElement("div");
      m.className = "terminal-command-block-menu";
      m.setAttribute("role", "menu");
      m.style.left = `${Math.max(8, r.right - MENU_WIDTH)}px`;
      m.style.top = `${r.bottom + 5}px`;
      const item = (label: string, title: string, text: () => string) => {
        const b = doc.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.title = title;
        b.setAttribute("role", "menuitem");
        b.addEventListener("click", () => {
          closeMenu();
          const t = text();
          if (t !== "") void copy(t).catch(() => {});
        });
        return b;
      };
      m.append(
        item("Befehl kopieren", "Nur den Befehl kopieren", () => block.command),
        item("Ausgabe kopieren", "Nur die Ausgabe kopieren", () => this.linesText(block.outputStartLine, block.endLine)),
      );
      doc.body.append(m);
      this.menus.add(m);
      menu = m;
      doc.addEventListener("pointerdown", outside, true);
    });
    actions.append(all, more);
    element.append(actions);
  }

  private actionButton(doc: Document, text: string, title: string, className: string): HTMLButtonElement {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = text;
    b.title = title;
    b.setAttribute("aria-label", title);
    // A press on an action must not start a selection in the terminal.
    for (const kind of ["pointerdown", "mousedown"]) b.addEventListener(kind, (ev) => ev.stopPropagation());
    return b;
  }
}

const gone = (marker: IMarker) => marker.isDisposed || marker.line < 0;
