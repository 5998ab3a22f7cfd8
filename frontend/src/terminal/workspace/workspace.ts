// The frame around every terminal pane: the viewport the terminal view
// opens in, a toolbar, and a side panel with the tools Search, Snippets,
// History and Appearance. Everything it does to the rest of the program goes
// through the bindings the controller hands in; it keeps no state of its
// own beyond the pane's life. Loaded lazily with the first terminal.

import { ContextMenu, type MenuItem } from "../../frame/contextmenu";
import { make } from "../../core/dom";
import { errorText } from "../../core/status";
import { themeInfo, type TerminalAppearance } from "../appearance";
import type { CommandHistory } from "../history";
import { renderAppearanceTool, renderHistoryTool, renderSearchTool, renderSnippetsTool, type ToolContext } from "./tools";

export type ToolKey = "search" | "snippets" | "history" | "ai" | "agent" | "appearance";
export type BroadcastState = "source" | "target" | "off";
export type ShareState = "hosting" | "viewer" | "off";

export interface WorkspaceSnippet {
  id: string;
  name: string;
  command: string;
}

// What the workspace needs of its terminal view.
export interface WorkspaceTerminal {
  find(text: string, backwards?: boolean): boolean;
  clearSearch(): void;
  onSearchResults(handler: (r: { resultIndex: number; resultCount: number }) => void): void;
  // Types text into the input line as a paste; nothing runs by itself
  // unless the text ends a line.
  paste(text: string): void;
  focus(): void;
}

export interface WorkspaceBindings {
  snippets: {
    list(): WorkspaceSnippet[];
    // Throws the store's reason when the snippet is refused.
    save(snippet: { id?: string; name: string; command: string }): WorkspaceSnippet;
    remove(id: string): void;
  };
  history: Pick<CommandHistory, "list" | "clear">;
  appearance(): TerminalAppearance;
  appearanceBaseLabel(): string;
  hasAppearanceOverride(): boolean;
  onAppearance(appearance: TerminalAppearance): void;
  onAppearanceReset(): void;
  commandBlocksEnabled(): boolean;
  onCommandBlocks(enabled: boolean): void;
  onStatus(text: string, isError?: boolean): void;
  clipboard: { readText(): Promise<string>; writeText(text: string): Promise<unknown> };
  onToggleBroadcast?(): void;
  onToggleSplit?(): void;
  onShare?(): void;
  onInstallPublicKey?(): void;
  // AI help: none of these is offered by this build; without them the AI
  // button and its tools are left out.
  generateAI?(prompt: string): Promise<string>;
  localAgents?: unknown;
  onDispose?(): void;
}

const toolLabels: ReadonlyArray<[ToolKey, string]> = [
  ["search", "Suche"],
  ["snippets", "Snippets"],
  ["history", "Verlauf"],
  ["ai", "KI"],
  ["agent", "Agent"],
  ["appearance", "Darstellung"],
];

export class TerminalWorkspace {
  readonly viewport: HTMLDivElement;
  readonly toolbar: HTMLDivElement;
  private readonly doc: Document;
  private readonly indicator: HTMLSpanElement;
  private readonly panel: HTMLElement;
  private readonly body: HTMLDivElement;
  private readonly inlineAI: HTMLDivElement;
  private readonly toolNav = new Map<ToolKey, HTMLButtonElement>();
  private readonly broadcastButton: HTMLButtonElement;
  private readonly splitButton: HTMLButtonElement;
  private readonly shareButton: HTMLButtonElement | null;
  private readonly menu: ContextMenu;
  private activeTool: ToolKey = "search";
  private opened = false;
  private disposed = false;
  private readonly cleanups: Array<() => void> = [];

  constructor(
    private readonly root: HTMLElement,
    private readonly session: WorkspaceTerminal,
    private readonly bindings: WorkspaceBindings,
  ) {
    const doc = (this.doc = root.ownerDocument);
    root.classList.add("terminal-pane");
    root.replaceChildren();

    const stage = make(doc, "div", "terminal-stage");
    this.viewport = make(doc, "div", "terminal-viewport");
    this.indicator = make(doc, "span", "terminal-broadcast-indicator", "● Broadcast");
    this.indicator.hidden = true;
    this.inlineAI = make(doc, "div", "terminal-inline-ai");
    this.inlineAI.hidden = true;
    stage.append(this.viewport, this.indicator, this.inlineAI);

    this.panel = make(doc, "aside", "terminal-tools");
    this.panel.hidden = true;
    const header = make(doc, "div", "terminal-tools-header");
    const close = this.button("×", "Seitenpanel schließen", "terminal-tools-close", () => this.close());
    header.append(make(doc, "span", "terminal-tools-title", "Terminal"), close);
    const nav = make(doc, "nav", "terminal-tools-nav");
    const aiOffered = this.aiOffered();
    for (const [key, label] of toolLabels) {
      // The AI tools belong to AI help, which this build does not offer.
      if ((key === "ai" || key === "agent") && !aiOffered) continue;
      const b = make(doc, "button", "terminal-tools-tab", label);
      b.type = "button";
      b.dataset.tool = key;
      b.addEventListener("click", () => this.open(key));
      nav.append(b);
      this.toolNav.set(key, b);
    }
    this.body = make(doc, "div", "terminal-tools-body");
    this.panel.append(header, nav, this.body);

    this.toolbar = make(doc, "div", "terminal-toolbar");
    this.toolbar.setAttribute("role", "toolbar");
    const tools = [
      this.button("⌕", "Terminal durchsuchen (Ctrl+Shift+F)", "terminal-search-button", () => this.toggle("search")),
      this.button("☷", "Terminal-Werkzeuge", "terminal-tools-button", () => this.toggle("snippets")),
    ];
    if (aiOffered) tools.push(this.button("✦", "KI-Befehl vorschlagen (Strg+Shift+A)", "terminal-ai-button", () => this.openAIHelp()));
    this.broadcastButton = this.button("⌁", "Broadcast-Ziele auswählen", "terminal-broadcast-button", () => bindings.onToggleBroadcast?.());
    this.broadcastButton.setAttribute("aria-pressed", "false");
    this.splitButton = this.button("◫", "Split View umschalten", "terminal-split-button", () => bindings.onToggleSplit?.());
    tools.push(this.broadcastButton, this.splitButton);
    // Shared sessions are not part of this build: without the card there is
    // no button that would look like it shares.
    this.shareButton = bindings.onShare ? this.button("⇄", "Session teilen", "terminal-share-button", () => bindings.onShare?.()) : null;
    if (this.shareButton) {
      this.shareButton.setAttribute("aria-pressed", "false");
      tools.push(this.shareButton);
    }
    if (bindings.onInstallPublicKey) {
      tools.push(
        this.button("+ SSH-Key", "Oeffentlichen Vault-Schluessel auf diesem Server hinterlegen", "terminal-install-key", () =>
          bindings.onInstallPublicKey?.(),
        ),
      );
    }
    this.toolbar.append(...tools);

    root.append(stage, this.panel, this.toolbar);

    this.menu = new ContextMenu(doc.body);
    const onContext = (ev: MouseEvent) => this.textMenu(ev);
    this.panel.addEventListener("contextmenu", onContext);
    this.inlineAI.addEventListener("contextmenu", onContext);
    this.cleanups.push(() => {
      this.panel.removeEventListener("contextmenu", onContext);
      this.inlineAI.removeEventListener("contextmenu", onContext);
    });

    this.applyThemeSurface(bindings.appearance());
  }

  get isOpen(): boolean {
    return this.opened;
  }

  open(tool: ToolKey): void {
    if (this.disposed) return;
    if (tool === "ai") return this.openAIHelp();
    if (!this.toolNav.has(tool)) return;
    this.activeTool = tool;
    this.opened = true;
    this.panel.hidden = false;
    this.root.classList.add("terminal-tools-open");
    for (const [key, b] of this.toolNav) b.classList.toggle("terminal-tools-tab-active", key === tool);
    this.render();
  }

  close(): void {
    if (!this.opened) return;
    this.opened = false;
    this.panel.hidden = true;
    this.root.classList.remove("terminal-tools-open");
    this.session.clearSearch();
    this.session.focus();
  }

  toggle(tool: ToolKey): void {
    if (this.opened && this.activeTool === tool) this.close();
    else this.open(tool);
  }

  refreshHistory(): void {
    if (this.opened && this.activeTool === "history") this.render();
  }

  setSplitActive(active: boolean): void {
    this.splitButton.classList.toggle("terminal-toolbar-button-active", active);
  }

  setBroadcastState(state: BroadcastState, count = 0): void {
    const b = this.broadcastButton;
    b.classList.toggle("terminal-toolbar-button-danger", state === "source");
    b.classList.toggle("terminal-toolbar-button-active", state === "target");
    b.setAttribute("aria-pressed", String(state !== "off"));
    this.toolbar.classList.toggle("terminal-toolbar-broadcast-active", state !== "off");
    this.indicator.hidden = state === "off";
    this.indicator.classList.toggle("terminal-broadcast-target", state === "target");
    this.indicator.textContent = state === "source" ? `● Broadcast → ${count}` : state === "target" ? "● Broadcast-Ziel" : "● Broadcast";
  }

  setBroadcastActive(active: boolean): void {
    this.setBroadcastState(active ? "source" : "off");
  }

  setShareState(state: ShareState, allowed = false, paused = false): void {
    const b = this.shareButton;
    if (!b) return;
    b.classList.toggle("terminal-toolbar-button-active", state !== "off");
    b.classList.toggle("terminal-toolbar-button-danger", state === "hosting");
    b.setAttribute("aria-pressed", String(state !== "off"));
    const watching = state === "viewer" && (!allowed || paused);
    b.textContent = watching ? "⊙" : "⇄";
    const title =
      state === "hosting"
        ? "Freigabe verwalten"
        : state === "viewer"
          ? allowed
            ? paused
              ? "Host ist aktiv · Eingabe kurz pausiert"
              : "Steuerung freigegeben"
            : "Steuerung anfragen"
          : "Session teilen";
    b.title = title;
    b.setAttribute("aria-label", title);
  }

  applyThemeSurface(appearance: TerminalAppearance): void {
    const theme = themeInfo(appearance.theme);
    const s = this.root.style;
    s.setProperty("--terminal-theme-bg", theme.colors.background || "#0c0c0e");
    s.setProperty("--terminal-theme-fg", theme.colors.foreground || "#f0f3f6");
    s.setProperty("--terminal-theme-accent", theme.colors.cursor || theme.swatch);
  }

  // The AI button's and Ctrl+Shift+A's entry. This build has no AI help:
  // the user is told so instead of nothing happening.
  openAIHelp(_prefill = ""): void {
    if (this.disposed) return;
    if (!this.aiOffered()) this.bindings.onStatus("KI-Hilfe ist in dieser Version nicht verfügbar.", true);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.menu.dispose();
    this.session.clearSearch();
    this.bindings.onDispose?.();
  }

  // --- inside ---

  private aiOffered(): boolean {
    return Boolean(this.bindings.generateAI || this.bindings.localAgents);
  }

  private button(text: string, title: string, extra: string, onClick: () => void): HTMLButtonElement {
    const b = make(this.doc, "button", `terminal-toolbar-button ${extra}`, text);
    b.type = "button";
    b.title = title;
    b.setAttribute("aria-label", title);
    b.addEventListener("click", onClick);
    return b;
  }

  private render(): void {
    const context: ToolContext = {
      doc: this.doc,
      body: this.body,
      session: this.session,
      bindings: this.bindings,
      rerender: () => {
        if (this.opened) this.render();
      },
      close: () => this.close(),
      applyThemeSurface: () => this.applyThemeSurface(this.bindings.appearance()),
    };
    switch (this.activeTool) {
      case "search":
        return renderSearchTool(context);
      case "snippets":
        return renderSnippetsTool(context);
      case "history":
        return renderHistoryTool(context);
      case "appearance":
        return renderAppearanceTool(context);
      default:
    }
  }

  // Cut, copy, paste and select-all for the panel's text fields, through the
  // application's clipboard.
  private textMenu(ev: MouseEvent): void {
    const field = ev.target;
    const isText =
      field instanceof HTMLTextAreaElement ||
      (field instanceof HTMLInputElement && ["", "text", "search"].includes(field.getAttribute("type") ?? ""));
    if (!isText) return;
    ev.preventDefault();
    const f = field as HTMLInputElement | HTMLTextAreaElement;
    const clipboard = this.bindings.clipboard;
    const start = f.selectionStart ?? 0;
    const end = f.selectionEnd ?? 0;
    const selected = f.value.slice(start, end);
    const editable = !f.readOnly && !f.disabled;
    const failed = (err: unknown) => this.bindings.onStatus(`Zwischenablage nicht verfügbar: ${errorText(err)}`, true);
    const changed = () => f.dispatchEvent(new Event("input", { bubbles: true }));
    const items: MenuItem[] = [
      {
        label: "Ausschneiden",
        disabled: !(editable && selected !== "" && clipboard),
        onClick: () =>
          void clipboard.writeText(selected).then(() => {
            f.setRangeText("", start, end, "start");
            changed();
          }, failed),
      },
      {
        label: "Kopieren",
        disabled: !(selected !== "" && clipboard),
        onClick: () => void clipboard.writeText(selected).catch(failed),
      },
      {
        label: "Einfügen",
        disabled: !(editable && clipboard),
        onClick: () =>
          void clipboard.readText().then((text) => {
            f.setRangeText(text, start, end, "end");
            changed();
            f.focus();
          }, failed),
      },
      {
        label: "Alles auswählen",
        disabled: f.value === "",
        onClick: () => {
          f.focus();
          f.select();
        },
      },
    ];
    this.menu.show(items, { x: ev.clientX, y: ev.clientY });
  }
}
