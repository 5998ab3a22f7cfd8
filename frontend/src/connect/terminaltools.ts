// What every terminal tab shares and what its workspace is handed: the
// global appearance layered with a saved host's theme and a tab's own
// appearance, the command-block switch, the command history of this run,
// the snippets of the selected vault and the public-key install offer.

import {
  AppearanceStore,
  normalizeAppearance,
  pageStorage,
  themeInfo,
  themeKey,
  type TerminalAppearance,
} from "../terminal/appearance";
import { readCommandBlocksSwitch, writeCommandBlocksSwitch } from "../terminal/commandblocks";
import { CommandHistory } from "../terminal/history";
import type { KeyView } from "../core/bindings.gen";
import { confirmBox } from "../core/dialogs";
import { asList } from "../core/lists";
import { errorText, type StatusFn } from "../core/status";
import { ContextMenu } from "../frame/contextmenu";
import type { TabFrame } from "../frame/tabframe";
import { MemoryStorage, SnippetStore, type Snippet } from "../vault/portable";
import type { WorkspaceBindings } from "../terminal/workspace/workspace";

export interface ToolBindings {
  ClipboardReadText(): Promise<string>;
  ClipboardWriteText(text: string): Promise<unknown>;
  Keys(vaultId: string): Promise<KeyView[] | null>;
  InstallPublicKey(sessionId: string, vaultId: string, keyUuid: string): Promise<string>;
}

// The selected vault's snippets; each change is also written to the vault.
export interface SnippetSource {
  list(): Snippet[];
  save(snippet: Partial<Snippet>): Snippet;
  remove(id: string): void;
}

// The parts of a terminal view and its workspace that follow the shared
// settings.
export interface ToolView {
  applyAppearance(appearance: TerminalAppearance): void;
  setCommandBlocks(enabled: boolean): void;
}

export interface ToolWorkspace {
  applyThemeSurface(appearance: TerminalAppearance): void;
  refreshHistory(): void;
}

// One terminal tab as the tools see it. `key` is known once the tab is in
// the strip; `workspace` once it is built.
export interface ToolTab {
  key: string;
  view: ToolView;
  workspace: ToolWorkspace | null;
  container: HTMLElement;
  // A saved host's own theme key, when it has one.
  hostTheme?: string;
  override?: TerminalAppearance;
  target(): string;
  sessionId(): string;
  // The vault whose keys the install offer lists; only for saved hosts
  // that log in without a key.
  keyVault?: string;
}

export interface TerminalToolsOptions {
  frame: TabFrame;
  bindings: ToolBindings;
  status: StatusFn;
  snippets?: SnippetSource;
  storage?: Storage | null;
  overlayRoot: HTMLElement;
}

export class TerminalTools {
  readonly history = new CommandHistory();
  private readonly store: AppearanceStore;
  private global: TerminalAppearance;
  private blocks: boolean;
  private readonly tabs = new Map<ToolTab, true>();
  private readonly keyMenu: ContextMenu;
  private readonly storage: Storage | null;
  private readonly snippets: SnippetSource;
  // Opens the shared-session card for a tab; without it the toolbar has no
  // share button.
  share: ((tabKey: string) => void) | null = null;

  constructor(private readonly o: TerminalToolsOptions) {
    this.storage = o.storage === undefined ? pageStorage() : o.storage;
    this.store = new AppearanceStore(this.storage);
    this.global = this.store.load();
    this.blocks = readCommandBlocksSwitch(this.storage);
    // Without a vault's snippets, those of this run.
    this.snippets = o.snippets ?? new SnippetStore(new MemoryStorage());
    this.keyMenu = new ContextMenu(o.overlayRoot);
  }

  // --- the settings dialog's two bindings ---

  terminalAppearance(): TerminalAppearance {
    return { ...this.global };
  }

  // Stores the global appearance; every tab without its own follows at once.
  setTerminalAppearance(record: unknown): void {
    this.global = this.store.save(record);
    for (const tab of this.tabs.keys()) {
      const look = this.effective(tab);
      tab.view.applyAppearance(look);
      tab.workspace?.applyThemeSurface(look);
    }
  }

  // --- per tab ---

  // A tab's own appearance, else the global one in the host's theme.
  effective(tab: Pick<ToolTab, "hostTheme" | "override">): TerminalAppearance {
    if (tab.override) return { ...tab.override };
    const host = themeKey(tab.hostTheme);
    return host ? { ...this.global, theme: host } : { ...this.global };
  }

  commandBlocksEnabled(): boolean {
    return this.blocks;
  }

  add(tab: ToolTab): void {
    this.tabs.set(tab, true);
  }

  remove(key: string): void {
    for (const tab of this.tabs.keys()) if (tab.key === key) this.tabs.delete(tab);
  }

  // A command the user submitted in a terminal.
  submitted(command: string, target: string): void {
    this.history.add(command, target);
    for (const tab of this.tabs.keys()) tab.workspace?.refreshHistory();
  }

  workspaceBindings(tab: ToolTab): WorkspaceBindings {
    const { frame, bindings, status } = this.o;
    const snippets = this.snippets;
    const host = themeKey(tab.hostTheme);
    return {
      snippets: {
        list: () => snippets.list(),
        save: (s) => snippets.save(s),
        remove: (id) => snippets.remove(id),
      },
      history: this.history,
      appearance: () => this.effective(tab),
      appearanceBaseLabel: () =>
        host ? `Host-Standard · ${themeInfo(host).label}` : `Globale Darstellung · ${themeInfo(this.global.theme).label}`,
      hasAppearanceOverride: () => tab.override !== undefined,
      onAppearance: (record) => {
        tab.override = normalizeAppearance(record);
        tab.view.applyAppearance(tab.override);
      },
      onAppearanceReset: () => {
        delete tab.override;
        tab.view.applyAppearance(this.effective(tab));
      },
      commandBlocksEnabled: () => this.blocks,
      onCommandBlocks: (on) => {
        this.blocks = on;
        writeCommandBlocksSwitch(on, this.storage);
        for (const t of this.tabs.keys()) t.view.setCommandBlocks(on);
      },
      onStatus: (text, isError) => status(text, isError ?? false),
      clipboard: {
        readText: () => bindings.ClipboardReadText(),
        writeText: (text) => bindings.ClipboardWriteText(text),
      },
      onToggleBroadcast: () => frame.toggleBroadcast(tab.key),
      onToggleSplit: () => frame.toggleGrid(tab.key),
      ...(this.share ? { onShare: () => this.share?.(tab.key) } : {}),
      ...(tab.keyVault !== undefined ? { onInstallPublicKey: () => void this.offerKeyInstall(tab) } : {}),
    };
  }

  // Lists the vault's keys under the button; the chosen one goes into the
  // server's authorized_keys after the user confirms.
  private async offerKeyInstall(tab: ToolTab): Promise<void> {
    const { bindings, status } = this.o;
    const vaultId = tab.keyVault ?? "";
    let keys: KeyView[];
    try {
      keys = asList<KeyView>(await bindings.Keys(vaultId));
    } catch (err) {
      status(`Vault-Schluessel konnten nicht geladen werden: ${errorText(err)}`, true);
      return;
    }
    if (keys.length === 0) {
      status("In diesem Vault ist noch kein SSH-Schluessel vorhanden.", true);
      return;
    }
    const anchor = tab.container.querySelector(".terminal-install-key")?.getBoundingClientRect();
    this.keyMenu.show(
      keys.map((key) => ({ label: `${key.name} (${key.keyType})`, onClick: () => void this.installKey(tab, key) })),
      anchor ? { x: anchor.left, y: anchor.bottom + 4 } : { x: 0, y: 0 },
    );
  }

  private async installKey(tab: ToolTab, key: KeyView): Promise<void> {
    const { bindings, status, overlayRoot } = this.o;
    const where = tab.target() || "diesem Server";
    const ok = await confirmBox(
      {
        title: "Public Key hinterlegen",
        message: `${key.name} in authorized_keys auf ${where} eintragen?`,
        confirmText: "Schluessel hinterlegen",
      },
      overlayRoot,
    );
    if (!ok) return;
    try {
      const result = await bindings.InstallPublicKey(tab.sessionId(), key.vaultId, key.uuid);
      status(result === "already" ? "Public Key ist auf dem Server bereits hinterlegt." : "Public Key wurde auf dem Server hinterlegt.");
    } catch (err) {
      status(`Public Key konnte nicht hinterlegt werden: ${errorText(err)}`, true);
    }
  }
}
