// Every function of the main window, reached three ways: the app menu, the
// command palette and the keyboard. One table of actions serves all three,
// so a function reached one way is reached the same way from the others.

import { pickText, type TextPair } from "../core/i18n";
import type { HistoryEntry, SavedHost } from "../core/bindings.gen";
import { errorText, type StatusFn } from "../core/status";
import { displayForm } from "../vault/hostview";
import { AppMenu, type AppMenuAction } from "./appmenu";
import { CommandPalette } from "./palette";
import type { PaletteItem } from "./palettematch";
import { installShortcuts, isMac, shortcutHandler, shortcutLabel, type ShortcutAction, type ShortcutHandler } from "./shortcuts";
import type { TabFrame } from "./tabframe";
import type { TabItem, TerminalTab } from "./tabs";

// What the actions reach. Functions this build has no back end for are
// absent and say so when chosen.
export interface CommandTargets {
  tabs: TabFrame;
  status: StatusFn;
  quit(): void;
  openLocal?(): void;
  openTelnet?(): void;
  openSerial?(): void;
  openSettings(): void;
  startTour(): void;
  lockAllVaults?(): Promise<unknown>;
  openActivityOverlay?(): Promise<unknown>;
  savedHosts?(): readonly SavedHost[];
  unsavedHistory?(): HistoryEntry[];
  openSaved?(host: SavedHost): void;
  openHistory?(entry: HistoryEntry): void;
}

const notBuilt = "In dieser Version nicht verfügbar.";

interface ActionRow {
  id: string;
  title: TextPair;
  subtitle?: TextPair;
  shortcut?: string;
  keywords: string;
  run(): void | Promise<unknown>;
}

export class WindowCommands {
  readonly menu: AppMenu;
  readonly palette: CommandPalette;
  readonly handleShortcut: ShortcutHandler;
  private readonly removeShortcuts: () => void;
  private readonly doc: Document;

  constructor(
    menuWrap: HTMLElement,
    private readonly t: CommandTargets,
  ) {
    const doc = (this.doc = menuWrap.ownerDocument);
    const handlers: Record<AppMenuAction, () => void> = {
      palette: () => this.palette.open(),
      "new-tab": () => this.newTab(),
      vaults: () => this.showKind("vault"),
      sftp: () => this.showKind("sftp"),
      local: () => this.need(t.openLocal),
      telnet: () => this.need(t.openTelnet),
      serial: () => this.need(t.openSerial),
      shared: () => this.sharedSessions(),
      scanner: () => this.portScanner(),
      activity: () => void this.activityOverlay(),
      tour: () => t.startTour(),
      settings: () => t.openSettings(),
      quit: () => t.quit(),
    };
    this.menu = new AppMenu(menuWrap, handlers);
    this.palette = new CommandPalette(doc.body, () => this.paletteItems(), (text) => t.status(text, true));
    this.handleShortcut = shortcutHandler(doc, {
      paletteOpen: () => this.palette.isOpen,
      openPalette: () => this.palette.open(),
      closePalette: () => this.palette.close(),
      closeMenu: () => this.menu.close(),
      run: (action) => this.runShortcut(action),
    });
    this.removeShortcuts = installShortcuts(doc, this.handleShortcut);
  }

  dispose(): void {
    this.removeShortcuts();
    this.palette.close();
    this.menu.dispose();
  }

  private runShortcut(action: Exclude<ShortcutAction, "command-palette">): void {
    const tabs = this.t.tabs;
    switch (action) {
      case "new-tab":
        return this.newTab();
      case "close-tab":
        return this.closeActive();
      case "next-tab":
        return tabs.cycle(1);
      case "previous-tab":
        return tabs.cycle(-1);
      case "vaults":
        return this.showKind("vault");
      case "sftp":
        return this.showKind("sftp");
      case "settings":
        return this.t.openSettings();
      case "terminal-search":
        return this.activeTerminal()?.value.workspace?.open?.("search");
      case "terminal-ai":
        return this.activeTerminal()?.value.workspace?.openAIHelp?.();
      case "port-scanner":
        return this.portScanner();
    }
  }

  // The road cancels a pending revive when another tab comes forward.
  private newTab(): void {
    this.t.tabs.openNewTab();
  }

  private showKind(kind: "vault" | "sftp"): void {
    const item = this.t.tabs.registry.all().find((t) => t.value.kind === kind);
    if (item) this.t.tabs.activate(item.key);
  }

  private closeActive(): void {
    const active = this.t.tabs.registry.active();
    if (active?.closable) this.t.tabs.close(active.key);
  }

  private activeTerminal(): (TabItem & { value: TerminalTab }) | null {
    const active = this.t.tabs.registry.active();
    return active?.value.kind === "terminal" ? (active as TabItem & { value: TerminalTab }) : null;
  }

  private need(run: (() => void) | undefined): void {
    if (run) run();
    else this.t.status(notBuilt, true);
  }

  private sharedSessions(): void {
    this.t.status("Shared Sessions sind in dieser Version nicht verfügbar.", true);
  }

  private portScanner(): void {
    this.t.status("Der Port Scanner ist in dieser Version nicht verfügbar.", true);
  }

  private async activityOverlay(): Promise<void> {
    try {
      if (!this.t.openActivityOverlay) throw new Error(notBuilt);
      await this.t.openActivityOverlay();
    } catch (err) {
      this.t.status(`Aktivitäts-Overlay konnte nicht geöffnet werden: ${errorText(err)}`, true);
    }
  }

  private actionRows(): ActionRow[] {
    const t = this.t;
    const rows: ActionRow[] = [
      {
        id: "action:new-tab",
        title: { en: "New tab", de: "Neuer Tab" },
        subtitle: { en: "Start a new SSH connection", de: "Neue SSH-Verbindung beginnen" },
        shortcut: "Ctrl+T",
        keywords: "ssh verbinden",
        run: () => this.newTab(),
      },
      { id: "action:vaults", title: { en: "Open vaults", de: "Vaults öffnen" }, shortcut: "Ctrl+1", keywords: "hosts keychain", run: () => this.showKind("vault") },
      { id: "action:sftp", title: { en: "Open SFTP", de: "SFTP öffnen" }, shortcut: "Ctrl+2", keywords: "dateien upload download", run: () => this.showKind("sftp") },
      {
        id: "action:local-terminal",
        title: { en: "Open local terminal", de: "Lokales Terminal öffnen" },
        keywords: "powershell pwsh cmd lokal shell",
        run: () => this.need(t.openLocal),
      },
      {
        id: "action:port-scanner",
        title: { en: "Open port scanner", de: "Port Scanner öffnen" },
        shortcut: "Ctrl+Shift+S",
        keywords: "ports netzwerk scan",
        run: () => this.portScanner(),
      },
      {
        id: "action:system-tour",
        title: { en: "Start system tour", de: "Systemtour starten" },
        subtitle: { en: "Discover Velmorane features", de: "Velmorane-Funktionen kennenlernen" },
        keywords: "hilfe onboarding einführung features",
        run: () => t.startTour(),
      },
      { id: "action:settings", title: { en: "Open settings", de: "Einstellungen öffnen" }, shortcut: "Ctrl+,", keywords: "optionen sperrfrist passwort", run: () => t.openSettings() },
      {
        id: "action:shared-sessions",
        title: { en: "Open shared sessions", de: "Shared Sessions öffnen" },
        keywords: "terminal teilen gemeinsam zuschauen remote control",
        run: () => this.sharedSessions(),
      },
      {
        id: "action:lock",
        title: { en: "Lock all vaults", de: "Alle Vaults sperren" },
        keywords: "lock sicherheit",
        run: () => (t.lockAllVaults ? t.lockAllVaults() : Promise.reject(new Error(notBuilt))),
      },
    ];
    const active = t.tabs.registry.active();
    if (active?.closable) {
      rows.push({ id: "action:close-tab", title: { en: "Close current tab", de: "Aktuellen Tab schließen" }, shortcut: "Ctrl+W", keywords: "", run: () => t.tabs.close(active.key) });
    }
    const term = this.activeTerminal();
    if (term) {
      const ws = term.value.workspace;
      rows.push({
        id: "action:terminal-share",
        title: { en: "Shared sessions for this terminal", de: "Shared Sessions für dieses Terminal" },
        keywords: "terminal shared session zuschauen freigeben",
        run: () => this.sharedSessions(),
      });
      const tool = (name: "search" | "snippets" | "history" | "ai" | "appearance", title: TextPair, shortcut?: string): ActionRow => ({
        id: `action:terminal-${name}`,
        title,
        ...(shortcut ? { shortcut } : {}),
        keywords: "terminal seitenpanel werkzeuge",
        run: () => (name === "ai" ? ws?.openAIHelp?.() : ws?.open?.(name)),
      });
      rows.push(
        tool("search", { en: "Search terminal", de: "Terminal durchsuchen" }, "Ctrl+Shift+F"),
        tool("snippets", { en: "Open terminal snippets", de: "Terminal-Snippets öffnen" }),
        tool("history", { en: "Open command history", de: "Befehlsverlauf öffnen" }),
        tool("ai", { en: "Suggest AI command", de: "KI-Befehl vorschlagen" }, "Ctrl+Shift+A"),
        tool("appearance", { en: "Open terminal appearance", de: "Terminal-Darstellung öffnen" }),
      );
      if (t.tabs.terminals().length > 1) {
        const inGrid = t.tabs.grid?.includes(term.key) ?? false;
        const source = t.tabs.broadcast?.source === term.key;
        rows.push(
          {
            id: "action:terminal-split",
            title: inGrid ? { en: "Close multi-pane view", de: "Multi-Pane-Ansicht schließen" } : { en: "Open multi-pane view", de: "Multi-Pane-Ansicht öffnen" },
            keywords: "terminal split parallel raster mehrere sitzungen",
            run: () => t.tabs.toggleGrid(term.key),
          },
          {
            id: "action:terminal-broadcast",
            title: source ? { en: "Stop broadcast", de: "Broadcast beenden" } : { en: "Start broadcast", de: "Broadcast starten" },
            keywords: "terminal broadcast ziel gruppe sitzungen eingabe",
            run: () => t.tabs.toggleBroadcast(term.key),
          },
        );
      }
    }
    return rows;
  }

  private paletteItems(): PaletteItem[] {
    const t = this.t;
    const mac = isMac(this.doc);
    const items: PaletteItem[] = this.actionRows().map((row) => ({
      id: row.id,
      kind: "action",
      title: pickText(row.title),
      ...(row.subtitle ? { subtitle: pickText(row.subtitle) } : {}),
      ...(row.shortcut ? { shortcut: shortcutLabel(row.shortcut, mac) } : {}),
      keywords: row.keywords,
      run: row.run,
    }));
    for (const tab of t.tabs.registry.all()) {
      items.push({
        id: `tab:${tab.key}`,
        kind: "tab",
        title: tab.label,
        subtitle: tab.target ? `Offener Tab · ${tab.target}` : "Offener Tab",
        keywords: tab.value.kind,
        run: () => t.tabs.activate(tab.key),
      });
    }
    for (const host of t.savedHosts?.() ?? []) {
      items.push({
        id: `host:${host.uuid}`,
        kind: "host",
        title: host.label || displayForm(host),
        subtitle: displayForm(host),
        keywords: `${host.group ?? ""} ${host.host} ${host.user}`,
        run: () => t.openSaved?.(host),
      });
    }
    for (const entry of t.unsavedHistory?.() ?? []) {
      items.push({
        id: `history:${entry.host}:${entry.port}:${entry.user}`,
        kind: "history",
        title: displayForm(entry),
        subtitle: "Zuletzt verbunden",
        keywords: `${entry.host} ${entry.user}`,
        run: () => t.openHistory?.(entry),
      });
    }
    return items;
  }
}
