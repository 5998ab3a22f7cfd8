// The one road every terminal of the main window takes: stage the pane,
// load the terminal bundle, show progress, call the bound connect method
// with the terminal's size and a trace id, attach the view and put it into
// a tab. Also the offline state and reconnecting in the same tab, the offer
// to save an ad-hoc target, group connect and the last-session list.

import type { ActivityTracker } from "../frame/activity";
import { adhocRequest, checkAdhocValues, RequestError, type AdhocValues } from "./adhoc";
import type { ConnectResponse, HistoryEntry, SavedHost, SerialRequest, TelnetRequest, VaultStatus } from "../core/bindings.gen";
import { loadBundle } from "../core/bundles";
import { HostKeyCard, type ConnectionProgress, type HostKeyQuestion, type ProgressEvent } from "./connectviews";
import { button, make } from "../core/dom";
import { normalizeHistory, sameTarget, shellDisplayName } from "../vault/hostview";
import { detectAgentCommand, InputLineMirror, ResizeSender } from "../terminal/inputline";
import { NewTabPage, type NewTabHandlers } from "./newtab";
import type { HostReference, Workspace } from "../vault/portable";
import type { ConnectRequest, IdentityView as Identity, SSHAgentState } from "../core/bindings.gen";
import { ProtocolDialog, type SerialValues, type TelnetValues } from "./protocoldialog";
import { TerminalTools, type SnippetSource, type ToolBindings, type ToolTab } from "./terminaltools";
import { asList } from "../core/lists";
import { errorText, type StatusFn } from "../core/status";
import type { TabFrame } from "../frame/tabframe";
import { maxGridPanes, type TabItem, type TerminalProtocol, type TerminalTab } from "../frame/tabs";
import type { IdentityChoice, WizardResult, WizardSeed } from "./wizard";
import type { WorkspaceDraft } from "../vault/workspacedialog";

export interface RoadBindings extends ToolBindings {
  Connect(req: ConnectRequest): Promise<ConnectResponse>;
  AnswerHostKey(id: string, accept: boolean): Promise<void>;
  ConnectSaved(vaultId: string, uuid: string, cols: number, rows: number): Promise<ConnectResponse>;
  ConnectSavedTraced(vaultId: string, uuid: string, cols: number, rows: number, traceId: string): Promise<ConnectResponse>;
  ConnectSavedWithStartup(vaultId: string, uuid: string, startup: string, cols: number, rows: number): Promise<ConnectResponse>;
  ConnectSavedWithStartupTraced(vaultId: string, uuid: string, startup: string, cols: number, rows: number, traceId: string): Promise<ConnectResponse>;
  ConnectIdentity(vaultId: string, identityUuid: string, host: string, port: number, cols: number, rows: number): Promise<ConnectResponse>;
  ConnectIdentityTraced(vaultId: string, identityUuid: string, host: string, port: number, cols: number, rows: number, traceId: string): Promise<ConnectResponse>;
  SSHAgentStatus(): Promise<SSHAgentState>;
  ConnectLocal(cols: number, rows: number): Promise<ConnectResponse>;
  ConnectLocalAt(folder: string, cols: number, rows: number): Promise<ConnectResponse>;
  ConnectElevatedLocalAt(folder: string, cols: number, rows: number): Promise<ConnectResponse>;
  ConnectTelnet(req: TelnetRequest): Promise<ConnectResponse>;
  ConnectSerial(req: SerialRequest): Promise<ConnectResponse>;
  SerialPorts(): Promise<string[] | null>;
  Resize(id: string, cols: number, rows: number): Promise<unknown>;
  Disconnect(id: string): Promise<unknown>;
  ClipboardReadText(): Promise<string>;
  ClipboardWriteText(text: string): Promise<unknown>;
  ConnectHistory(): Promise<HistoryEntry[] | null>;
  DeleteHistoryEntry(host: string, user: string, port: number): Promise<unknown>;
  PortableRecords(vaultId: string, kind: string): Promise<Array<{ id: string; data: string }> | null>;
  Vaults(): Promise<VaultStatus[] | null>;
  Hosts(vaultId: string): Promise<SavedHost[] | null>;
}

// The selected vault's workspaces and the last-session list, as the New-Tab
// pages use them.
export interface WorkspaceSource {
  list(): Workspace[];
  lastSession(): HostReference[];
  // Throws the store's reason when the workspace is refused.
  save(draft: WorkspaceDraft): Workspace;
  remove(id: string): void;
}

export type ReconnectRecipe =
  | { kind: "adhoc"; values: AdhocValues }
  | {
      kind: "saved";
      vaultId: string;
      uuid: string;
      terminalTheme: string;
      usesAgent: boolean;
      connectionType: string;
      localShell: string;
      startupSnippetId: string;
      offerPublicKey: boolean;
    }
  | { kind: "identity"; vaultId: string; identityUuid: string; host: string; port: number }
  | { kind: "local"; directory?: string; elevated: boolean }
  | { kind: "telnet"; values: TelnetValues }
  | { kind: "serial"; values: SerialValues }
  | { kind: "shared" };

export interface ConnectionLabel {
  user: string;
  host: string;
  label?: string;
  target?: string;
}

export type Size = { cols: number; rows: number };

export interface OpenSpec {
  connect(size: Size, traceId: string): Promise<ConnectResponse>;
  label: ConnectionLabel;
  recipe: ReconnectRecipe;
  tabKey?: string;
  waitingText?: string;
  onFail?(message: string): void;
  retry?(): void;
  // The opening succeeded in this tab (offers hang on it).
  opened?(item: TabItem): void;
  // The new shell runs a startup command before the user's first line.
  runsStartup?: boolean;
}

export const agentWaitingText = "Warte auf Bitwarden … Tresor entsperren oder Zugriff bestätigen.";
// The administrator shell starts through the system's authentication dialog.
export const elevationWaitingText = "Der Authentifizierungsdialog des Systems fragt nach Administratorrechten …";
export const saveOfferLifetimeMs = 120_000;
export const lastSessionKey = "velmorane.last-session.v1";

export function tabLabel(l: ConnectionLabel): string {
  return l.host.trim() || (l.label ?? "").trim() || l.user.trim() || "Sitzung";
}

export function tabTarget(l: ConnectionLabel): string {
  return l.target ?? `${l.user}@${l.host}`;
}

export function protocolOf(recipe: ReconnectRecipe): TerminalProtocol {
  switch (recipe.kind) {
    case "shared":
      return "shared";
    case "local":
      return "local";
    case "saved":
      return recipe.connectionType === "local" ? "local" : "ssh";
    case "telnet":
    case "serial":
      return recipe.kind;
    default:
      return "ssh";
  }
}

export interface LastSessionEntry {
  vaultId: string;
  uuid: string;
  label: string;
}

export function lastSessionList(entries: readonly LastSessionEntry[]): LastSessionEntry[] {
  const out: LastSessionEntry[] = [];
  const seen = new Set<string>();
  for (const e of entries) {
    if (!e.vaultId || !e.uuid) continue;
    const key = `${e.vaultId}\u0000${e.uuid}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ vaultId: e.vaultId, uuid: e.uuid, label: (e.label || e.uuid).slice(0, 120) });
    if (out.length === 20) break;
  }
  return out;
}

export function groupReport(opened: number, failures: string[], split: boolean): string {
  let text = `${opened} Gruppen-Hosts verbunden`;
  if (split) {
    text += `, ${Math.min(opened, maxGridPanes)} im Split`;
    if (opened > maxGridPanes) text += `, ${opened - maxGridPanes} in weiteren Tabs`;
  }
  if (failures.length > 0) text += `, ${failures.length} fehlgeschlagen (${failures.join(", ")})`;
  return `${text}.`;
}

type OfferValues = Omit<AdhocValues, "authType" | "password" | "passphrase"> & { authType: string };

// What the road keeps per terminal tab beside the tab's own value.
interface Live {
  recipe: ReconnectRecipe;
  label: ConnectionLabel;
  mirror: InputLineMirror;
  // The save offer standing in this tab; ending it drops its secret.
  offer: { end(): void } | null;
  tools: ToolTab;
}

export interface RoadOptions {
  // The recent connections were read anew.
  historyChanged?(list: HistoryEntry[]): void;
  frame: TabFrame;
  bindings: RoadBindings;
  status: StatusFn;
  tracker: ActivityTracker;
  progressPanels: Map<string, { update(event: Record<string, unknown>): void }>;
  overlayRoot: HTMLElement;
  deviceUser: string;
  elevated: boolean;
  // Opens the host dialog of the vault tab with a draft and a typed secret.
  saveHost?(draft: Record<string, unknown>, secret: { password: string; passphrase: string }): void;
  workspaces?: WorkspaceSource;
  // The selected vault's snippets, for the terminals' workspaces.
  snippets?: SnippetSource;
  // The window's shortcut handler: keys typed into a terminal reach it
  // first; a consumed key never reaches the shell.
  globalShortcut?: (event: KeyboardEvent) => boolean;
}

// An offline ad-hoc tab waiting for the wizard of a New-Tab page; opened
// tells whether that page's tab was made for it.
interface ReviveLink {
  terminal: string;
  newTab: string;
  opened: boolean;
}

type TerminalModule = Awaited<ReturnType<typeof loadBundle<"terminal">>>;
type WorkspaceModule = Awaited<ReturnType<typeof loadBundle<"terminalworkspace">>>;

// The back end takes at most this many bytes of startup text (UTF-8).
const startupSnippetBytes = 16384;

// The longest prefix of at most `max` bytes of UTF-8 that ends between two
// characters: a cut never splits a letter, a sign or a surrogate pair.
function cutUTF8(text: string, max: number): string {
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    const n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + n > max) break;
    bytes += n;
    end += ch.length;
  }
  return text.slice(0, end);
}

export class TerminalRoad {
  private readonly live = new Map<string, Live>();
  private readonly pages = new Map<string, NewTabPage>();
  private hosts: SavedHost[] = [];
  private history: HistoryEntry[] = [];
  private identities: Identity[] = [];
  private revive: ReviveLink | null = null;
  // Trace id → the fingerprint of the host key it is being asked about: set
  // by its "host_key" stage, dropped by any later stage (the question was
  // answered by then).
  private readonly hostKeyStage = new Map<string, string>();
  readonly hostKeyCard: HostKeyCard;
  readonly protocolDialog: ProtocolDialog;
  // Appearance, command blocks, history and snippets of every terminal.
  readonly tools: TerminalTools;
  private readonly resize: (sessionId: string, cols: number, rows: number) => void;

  constructor(private readonly o: RoadOptions) {
    this.resize = ResizeSender((id, c, r) => o.bindings.Resize(id, c, r));
    this.tools = new TerminalTools({
      frame: o.frame,
      bindings: o.bindings,
      status: o.status,
      overlayRoot: o.overlayRoot,
      ...(o.snippets ? { snippets: o.snippets } : {}),
    });
    this.hostKeyCard = new HostKeyCard(o.overlayRoot, {
      onAccept: (id) => void o.bindings.AnswerHostKey(id, true).catch(() => {}),
      onReject: (id) => void o.bindings.AnswerHostKey(id, false).catch(() => {}),
    });
    this.protocolDialog = new ProtocolDialog(o.overlayRoot, {
      serialPorts: () => o.bindings.SerialPorts(),
      onTelnet: (v) => this.openTelnet(v),
      onSerial: (v) => this.openSerial(v),
    });
    const hooks = o.frame.hooks;
    hooks.newTabPage = (key, pane) => this.makePage(key, pane);
    hooks.activating = (key) => {
      if (this.revive && key !== this.revive.newTab && key !== this.revive.terminal) this.cancelRevive();
    };
    hooks.closed = (item) => {
      this.pages.delete(item.key);
      const live = this.live.get(item.key);
      live?.offer?.end();
      this.live.delete(item.key);
      this.tools.remove(item.key);
      if (this.revive && (this.revive.terminal === item.key || this.revive.newTab === item.key)) this.cancelRevive();
      this.writeLastSession();
    };
  }

  // --- events ---

  progress(event: ProgressEvent): void {
    if (!event.traceId) return;
    if (event.stage === "host_key" && event.detail) this.hostKeyStage.set(event.traceId, event.detail);
    else this.hostKeyStage.delete(event.traceId);
  }

  hostKeyQuestion(q: HostKeyQuestion): void {
    this.hostKeyCard.show(q);
  }

  // --- sources ---

  update(hosts: SavedHost[], history: HistoryEntry[], identities: Identity[]): void {
    this.hosts = hosts;
    this.history = history;
    this.identities = identities;
    this.renderPages();
  }

  // Every New-Tab page draws again, e.g. after the workspaces changed.
  renderPages(): void {
    for (const page of this.pages.values()) page.update(this.hosts, this.history, this.identities);
  }

  // The selected vault's hosts and the history entries that are not among
  // them, for the palette.
  savedHosts(): readonly SavedHost[] {
    return this.hosts;
  }

  unsavedHistory(): HistoryEntry[] {
    return this.history.filter((e) => !this.hosts.some((h) => sameTarget(h, e)));
  }

  // A history entry opens as the New-Tab page's own row would.
  openHistoryEntry(entry: HistoryEntry): void {
    const item = this.o.frame.openNewTab();
    this.pages.get(item.key)?.reconnect(entry);
  }

  async reloadHistory(): Promise<void> {
    let list: HistoryEntry[] = [];
    try {
      list = normalizeHistory(await this.o.bindings.ConnectHistory());
    } catch {
      // An unreadable history shows as empty.
    }
    this.update(this.hosts, list, this.identities);
    this.o.historyChanged?.(list);
  }

  // The selected vault's hosts and identities, from the vault tab.
  setVaultData(hosts: SavedHost[], identities: Identity[]): void {
    this.update(hosts, this.history, identities);
  }

  // --- the road ---

  async openTerminal(spec: OpenSpec): Promise<TabItem | null> {
    const { frame, bindings, status } = this.o;
    if (!spec.tabKey || this.revive?.newTab !== spec.tabKey) this.cancelRevive();
    const bundle = Promise.all([loadBundle("terminal"), loadBundle("terminalworkspace")]);
    const hostKey = spec.tabKey ?? this.hostingTab();
    const page = spec.tabKey ? this.pages.get(spec.tabKey) : undefined;
    page?.wizardBusy(true);
    const waiting = spec.waitingText ?? "";
    if (waiting) {
      if (page) page.connectionWaiting(waiting);
      else status(waiting, false, false);
    }
    const container = make(this.o.overlayRoot.ownerDocument, "div", "terminal-pane");
    frame.strip.stage(hostKey, container);

    const traceId = crypto.randomUUID();
    const label = spec.label;
    const protocol = protocolOf(spec.recipe);
    const hostTheme = spec.recipe.kind === "saved" ? spec.recipe.terminalTheme : "";
    let progress: ConnectionProgress | null = null;
    let session: InstanceType<TerminalModule["TerminalSession"]> | null = null;
    let workspace: InstanceType<WorkspaceModule["TerminalWorkspace"]> | null = null;
    let sessionId = "";
    // A reconnect gives the tab a new session: sizes go to the one it has now.
    let opened: TerminalTab | null = null;
    const clearWaiting = () => {
      if (!waiting) return;
      if (page) page.connectionWaiting("");
      else status("", false, false);
    };
    try {
      const [terminal, workspaces] = await bundle;
      if (protocol === "ssh" && page && spec.tabKey) {
        const key = spec.tabKey;
        const title = label.label || `${label.user}@${label.host}`;
        const retry =
          spec.retry ??
          (spec.recipe.kind === "adhoc"
            ? () => {
                page.endConnection();
                const v = (spec.recipe as { values: AdhocValues }).values;
                page.startWizard({ host: v.host, port: Number(v.port) || 22, user: v.user, authType: v.authType, keyPath: v.keyPath });
              }
            : () => {
                page.endConnection();
                void this.openTerminal({ ...spec, tabKey: key });
              });
        progress = page.beginConnection(title, retry, () => frame.close(key));
        if (waiting) progress.wait(waiting);
        this.o.progressPanels.set(traceId, progress as never);
        const item = frame.registry.get(key);
        if (item?.value.kind === "new") {
          frame.registry.replace(key, { label: label.label?.trim() || label.host, target: `${label.user}@${label.host}`, value: item.value });
          frame.render();
        }
      }
      session = new terminal.TerminalSession(
        (cols, rows) => {
          const current = opened?.sessionId ?? sessionId;
          if (current) this.resize(current, cols, rows);
        },
        {
          readText: () => bindings.ClipboardReadText(),
          writeText: async (t) => void (await bindings.ClipboardWriteText(t)),
          onError: (err) => status(`Zwischenablage nicht verfügbar: ${errorText(err)}`, true),
        },
        this.o.globalShortcut ?? null,
        this.tools.effective({ hostTheme }),
        terminal.openLinkInBrowser,
      );
      const term = session;
      // A shell that runs a startup command is not at a fresh prompt: a
      // bootstrap typed into that command would be lost, and the Ctrl+C
      // after its time limit would end the command.
      const eligible = protocol === "ssh" && !spec.runsStartup;
      term.configureCommandBlocks({ target: `${label.user}@${label.host}`, shell: protocol }, eligible);
      term.setCommandBlocks(this.tools.commandBlocksEnabled());
      const mirror = new InputLineMirror();
      const tools: ToolTab = {
        key: "",
        view: term,
        workspace: null,
        container,
        ...(hostTheme ? { hostTheme } : {}),
        target: () => tabTarget(this.live.get(tools.key)?.label ?? label),
        sessionId: () => opened?.sessionId ?? sessionId,
        ...(spec.recipe.kind === "saved" && spec.recipe.offerPublicKey ? { keyVault: spec.recipe.vaultId } : {}),
      };
      workspace = new workspaces.TerminalWorkspace(container, term, this.tools.workspaceBindings(tools));
      tools.workspace = workspace;
      term.open(workspace.viewport);
      const response = await spec.connect({ cols: term.cols, rows: term.rows }, traceId);
      clearWaiting();
      sessionId = response.sessionId;
      term.attach(response);

      let key: string;
      // A saved host keeps the name it was saved under, as its tab read
      // while connecting; other terminals are named by their host.
      const shownLabel = spec.recipe.kind === "saved" ? label.label?.trim() || tabLabel(label) : tabLabel(label);
      const tab: TerminalTab = {
        kind: "terminal",
        sessionId,
        term,
        container,
        workspace,
        user: label.user,
        protocol,
        elevated: protocol === "local" && (this.o.elevated || (spec.recipe.kind === "local" && spec.recipe.elevated)),
        offline: false,
      };
      opened = tab;
      if (spec.tabKey) {
        const item = frame.registry.get(spec.tabKey);
        if (!item || item.value.kind !== "new") {
          // The asking tab closed while the connection was made.
          void bindings.Disconnect(sessionId).catch(() => {});
          workspace.dispose();
          term.dispose();
          frame.strip.unstage(container);
          return null;
        }
        this.pages.get(spec.tabKey)?.dispose();
        this.pages.delete(spec.tabKey);
        frame.registry.replace(spec.tabKey, { label: shownLabel, target: tabTarget(label), value: tab });
        key = spec.tabKey;
      } else {
        key = frame.registry.add({ label: shownLabel, target: tabTarget(label), closable: true, value: tab }).key;
      }
      const live: Live = { recipe: spec.recipe, label, mirror, offer: null, tools };
      this.live.set(key, live);
      tools.key = key;
      this.tools.add(tools);
      this.wire(key, term, mirror);
      frame.strip.adopt(key, container);
      this.o.tracker.start(`terminal:${key}`, { kind: "terminal", title: shownLabel, detail: tabTarget(label), target: `tab:${key}` });
      term.syncSize();
      frame.showActive();
      frame.render();
      this.writeLastSession();
      const item = frame.registry.get(key)!;
      spec.opened?.(item);
      return item;
    } catch (err) {
      workspace?.dispose();
      session?.dispose();
      frame.strip.unstage(container);
      const message = err instanceof RequestError ? err.message : `Fehler: ${errorText(err)}`;
      clearWaiting();
      spec.onFail?.(message);
      this.closeHostKeyQuestionOf(traceId);
      if (progress) progress.fail(message);
      else if (page?.wizardOpen()) page.wizardError(message);
      else {
        page?.connectionFailed(`${tabLabel(label)}: ${message}`);
        status(message, true);
      }
      return null;
    } finally {
      this.o.progressPanels.delete(traceId);
      this.hostKeyStage.delete(traceId);
      page?.wizardBusy(false);
    }
  }

  // A question that belongs to a failed opening gets no answer any more:
  // the card must not stay up looking answerable. Only the attempt that is
  // waiting at its host key can own the card; every other failure (a local
  // shell, a refused port, a login that failed after its key was trusted)
  // leaves another tab's question alone.
  private closeHostKeyQuestionOf(traceId: string): void {
    const q = this.hostKeyCard.current;
    if (q && this.hostKeyStage.get(traceId) === q.fingerprint) this.hostKeyCard.close();
  }

  private wire(key: string, term: InstanceType<TerminalModule["TerminalSession"]>, mirror: InputLineMirror): void {
    term.onInput((text) => {
      this.o.frame.broadcastInput(key, text);
      // The line typed before the first line end is what the shell runs.
      const end = text.search(/[\r\n]/);
      if (end < 0) {
        mirror.feed(text);
        return;
      }
      mirror.feed(text.slice(0, end));
      const line = mirror.current;
      mirror.feed(text.slice(end));
      if (line.trim() !== "") this.submitted(key, term, line);
    });
    term.onScreenChange((alt) => (alt ? mirror.giveUp() : mirror.reset()));
    term.onDisconnect(() => {
      const item = this.o.frame.registry.get(key);
      if (item?.value.kind !== "terminal") return;
      // The page learns only that the session ended, most often by an exit
      // in the shell: it is reported as over, not as cancelled.
      this.o.tracker.finish(`terminal:${key}`, "success", "Verbindung beendet");
      mirror.reset();
      if (this.live.get(key)?.recipe.kind === "shared") {
        this.showOffline(key, "Die Shared Session ist beendet. Für einen erneuten Beitritt wird ein neuer Einladungscode benötigt.", false);
      } else {
        this.showOffline(key, "Verbindung beendet.", true);
      }
    });
  }

  private submitted(key: string, term: InstanceType<TerminalModule["TerminalSession"]>, line: string): void {
    const agent = detectAgentCommand(line);
    if (agent) this.o.status(agent.provider === "codex" ? "Codex CLI im Terminal erkannt." : "Claude CLI im Terminal erkannt.");
    term.commandSubmitted(line);
    const label = this.live.get(key)?.label;
    if (label) this.tools.submitted(line, `${label.user}@${label.host}`);
  }

  // --- offline and reconnect ---

  private showOffline(key: string, reason: string, withButton: boolean): void {
    const item = this.o.frame.registry.get(key);
    if (item?.value.kind !== "terminal") return;
    const tab = item.value;
    tab.container.querySelector(".pane-offline")?.remove();
    const doc = tab.container.ownerDocument;
    const pane = make(doc, "div", "pane-offline");
    pane.append(make(doc, "p", "pane-offline-reason", reason));
    if (withButton) pane.append(button(doc, "Neu verbinden", "pane-offline-reconnect primary", () => void this.reconnect(key)));
    tab.container.append(pane);
    tab.offline = true;
    this.o.frame.render();
  }

  private reconnectCall(live: Live, size: Size): Promise<ConnectResponse> | null {
    const b = this.o.bindings;
    const r = live.recipe;
    switch (r.kind) {
      case "local":
        return this.localCall(r.directory, r.elevated, size);
      case "telnet":
        return b.ConnectTelnet({ ...r.values, ...size });
      case "serial":
        return b.ConnectSerial({ ...r.values, ...size });
      case "identity":
        return b.ConnectIdentity(r.vaultId, r.identityUuid, r.host, r.port, size.cols, size.rows);
      case "saved":
        return this.startupCommand(this.hosts.find((h) => h.uuid === r.uuid && h.vaultId === r.vaultId) ?? null, r).then((startup) =>
          startup !== null
            ? b.ConnectSavedWithStartup(r.vaultId, r.uuid, startup, size.cols, size.rows)
            : b.ConnectSaved(r.vaultId, r.uuid, size.cols, size.rows),
        );
      default:
        return null;
    }
  }

  async reconnect(key: string): Promise<void> {
    const { frame, status } = this.o;
    const item = frame.registry.get(key);
    const live = this.live.get(key);
    if (item?.value.kind !== "terminal" || !live) return;
    const tab = item.value;
    const r = live.recipe;
    if (r.kind === "shared") {
      this.showOffline(key, "Die Shared Session ist beendet. Zum erneuten Beitreten wird ein neuer Einladungscode benötigt.", false);
      return;
    }
    if (r.kind === "adhoc") return this.startRevive(key, r.values);
    status(r.kind === "local" ? "Starte lokale Shell …" : r.kind === "saved" && r.usesAgent ? agentWaitingText : "Verbinde ...", false, false);
    const term = tab.term as InstanceType<TerminalModule["TerminalSession"]>;
    try {
      const response = await this.reconnectCall(live, { cols: term.cols, rows: term.rows })!;
      this.replaceSession(key, response);
      status("", false, false);
    } catch (err) {
      status(`Fehler: ${errorText(err)}`, true);
      if (frame.registry.get(key)) {
        const text = r.kind === "local" ? "Lokale Shell konnte nicht neu gestartet werden" : "Wiederverbinden fehlgeschlagen";
        this.showOffline(key, `${text}: ${errorText(err)}`, true);
      }
    }
  }

  private replaceSession(key: string, response: ConnectResponse): void {
    const { frame, bindings, tracker } = this.o;
    const item = frame.registry.get(key);
    if (item?.value.kind !== "terminal") {
      void bindings.Disconnect(response.sessionId).catch(() => {});
      return;
    }
    const tab = item.value;
    const term = tab.term as InstanceType<TerminalModule["TerminalSession"]>;
    tab.container.querySelector(".pane-offline")?.remove();
    tab.offline = false;
    term.reattach(response);
    const old = tab.sessionId;
    tab.sessionId = response.sessionId;
    tracker.start(`terminal:${key}`, { kind: "terminal", title: item.label, detail: item.target || "Verbunden", target: `tab:${key}` });
    if (old && old !== response.sessionId) void bindings.Disconnect(old).catch(() => {});
    this.live.get(key)?.mirror.reset();
    term.syncSize();
    frame.showActive();
    frame.render();
  }

  // --- reviving an ad-hoc tab ---

  private startRevive(terminalKey: string, v: AdhocValues): void {
    const existing = this.untouchedNewTab();
    const newTab = existing ?? this.o.frame.openNewTab().key;
    this.o.frame.activate(newTab);
    const page = this.pages.get(newTab);
    if (!page) return;
    const port = Number(v.port);
    page.startWizard(
      { host: v.host, port: Number.isInteger(port) && port > 0 ? port : 22, user: v.user, authType: v.authType, keyPath: v.keyPath, onlySecret: true },
      "Tab wiederbeleben",
    );
    this.revive = { terminal: terminalKey, newTab, opened: existing === null };
  }

  private cancelRevive(): void {
    const link = this.revive;
    if (!link) return;
    this.revive = null;
    this.pages.get(link.newTab)?.closeWizard();
  }

  private async reviveConnect(link: ReviveLink, result: WizardResult): Promise<void> {
    const { frame } = this.o;
    const page = this.pages.get(link.newTab);
    const item = frame.registry.get(link.terminal);
    if (item?.value.kind !== "terminal" || !page) return;
    const term = item.value.term as InstanceType<TerminalModule["TerminalSession"]>;
    item.value.container.querySelector(".pane-offline")?.remove();
    page.wizardBusy(true);
    if (result.authType === "agent") page.connectionWaiting(agentWaitingText);
    try {
      const response = await this.o.bindings.Connect(adhocRequest(result, { cols: term.cols, rows: term.rows }));
      this.replaceSession(link.terminal, response);
      page.closeWizard();
      if (this.revive === link) this.revive = null;
      void this.reloadHistory();
      const live = this.live.get(link.terminal);
      const values: AdhocValues = { ...result, password: "", passphrase: "" };
      if (live) {
        live.recipe = { kind: "adhoc", values };
        live.label = { user: result.user.trim(), host: result.host.trim() };
      }
      const again = frame.registry.get(link.terminal);
      if (again && live) {
        frame.registry.replace(link.terminal, { label: tabLabel(live.label), target: tabTarget(live.label), value: again.value });
        frame.render();
      }
      // The user came for the terminal: show it, and drop the New-Tab tab
      // that was opened only to ask for the secret.
      if (again) {
        frame.activate(link.terminal);
        if (link.opened && frame.registry.get(link.newTab)?.value.kind === "new") frame.close(link.newTab);
      }
    } catch (err) {
      const message = err instanceof RequestError ? err.message : `Fehler: ${errorText(err)}`;
      if (frame.registry.get(link.terminal)) this.showOffline(link.terminal, `Wiederverbinden fehlgeschlagen: ${errorText(err)}`, true);
      page.wizardError(message);
    } finally {
      page.connectionWaiting("");
    }
  }

  // --- the kinds ---

  private localCall(directory: string | undefined, elevated: boolean, size: Size): Promise<ConnectResponse> {
    const b = this.o.bindings;
    if (elevated && !this.o.elevated) return b.ConnectElevatedLocalAt(directory ?? "", size.cols, size.rows);
    if (directory) return b.ConnectLocalAt(directory, size.cols, size.rows);
    return b.ConnectLocal(size.cols, size.rows);
  }

  openLocal(options: { directory?: string; elevated?: boolean; tabKey?: string } = {}): Promise<TabItem | null> {
    const elevated = options.elevated ?? false;
    const askAdmin = elevated && !this.o.elevated;
    const folder = options.directory ?? "";
    const last = folder.split(/[\\/]/).filter((p) => p !== "").pop();
    return this.openTerminal({
      connect: (size) => this.localCall(options.directory, elevated, size),
      label: { user: askAdmin || (elevated && this.o.elevated) ? "Administrator" : "local", host: last ?? "shell", label: "Lokales Terminal", target: folder },
      recipe: { kind: "local", ...(options.directory ? { directory: options.directory } : {}), elevated },
      tabKey: options.tabKey ?? this.untouchedOrNewTab(),
      ...(askAdmin ? { waitingText: elevationWaitingText } : {}),
    });
  }

  async openTelnet(values: TelnetValues): Promise<void> {
    const tab = await this.openTerminal({
      connect: (size) => this.o.bindings.ConnectTelnet({ ...values, ...size }),
      label: { user: "telnet", host: values.host, label: values.host },
      recipe: { kind: "telnet", values },
      tabKey: this.untouchedOrNewTab(),
    });
    if (!tab) throw new Error("Telnet-Verbindung konnte nicht geöffnet werden.");
  }

  async openSerial(values: SerialValues): Promise<void> {
    const tab = await this.openTerminal({
      connect: (size) => this.o.bindings.ConnectSerial({ ...values, ...size }),
      label: { user: "serial", host: values.port, label: values.port },
      recipe: { kind: "serial", values },
      tabKey: this.untouchedOrNewTab(),
    });
    if (!tab) throw new Error("Serielle Verbindung konnte nicht geöffnet werden.");
  }

  openAdhoc(tabKey: string, result: WizardResult): Promise<TabItem | null> {
    // What the wizard's answers lack is asked for again where they were
    // given, before anything connects.
    try {
      checkAdhocValues(result);
    } catch (err) {
      if (!(err instanceof RequestError)) throw err;
      this.pages.get(tabKey)?.wizardError(err.message);
      return Promise.resolve(null);
    }
    const values: AdhocValues = { ...result, password: "", passphrase: "" };
    const secret = result.authType === "password" ? result.password : result.authType === "key" ? result.passphrase : "";
    return this.openTerminal({
      connect: async (size, traceId) => this.o.bindings.Connect(adhocRequest(result, size, traceId)),
      label: { user: result.user.trim(), host: result.host.trim() },
      recipe: { kind: "adhoc", values },
      tabKey,
      ...(result.authType === "agent" ? { waitingText: agentWaitingText } : {}),
      opened: (item) => void this.offerSave(item.key, values, secret),
    });
  }

  openIdentity(tabKey: string, c: IdentityChoice): Promise<TabItem | null> {
    return this.openTerminal({
      connect: (size, traceId) =>
        this.o.bindings.ConnectIdentityTraced(c.vaultId, c.identityUuid, c.host, c.port, size.cols, size.rows, traceId),
      label: { user: c.user, host: c.host, label: c.identityName },
      recipe: { kind: "identity", vaultId: c.vaultId, identityUuid: c.identityUuid, host: c.host, port: c.port },
      tabKey,
      opened: (item) =>
        void this.offerSave(
          item.key,
          { host: c.host, port: String(c.port), user: c.user, authType: "identity", keyPath: "", agentFingerprint: "" },
          "",
          c.identityUuid,
        ),
    });
  }

  // The startup command of a host's snippet; null without one.
  private async startupCommand(host: SavedHost | null, recipe: { vaultId: string; startupSnippetId: string }): Promise<string | null> {
    const id = host?.startupSnippetId ?? recipe.startupSnippetId;
    if (!id) return null;
    let command: string | undefined;
    try {
      const records = (await this.o.bindings.PortableRecords(recipe.vaultId, "snippet")) ?? [];
      for (const r of records) {
        try {
          const s = JSON.parse(r.data) as Record<string, unknown>;
          if (s.id === id && typeof s.name === "string" && typeof s.command === "string") command = s.command;
        } catch {
          // A record that is not a snippet is skipped.
        }
      }
    } catch {
      command = undefined;
    }
    if (command === undefined) throw new RequestError("Das verknüpfte Start-Snippet ist nicht mehr verfügbar. Bitte den Host bearbeiten.");
    return cutUTF8(command.replaceAll("\u0000", ""), startupSnippetBytes);
  }

  openSaved(host: SavedHost, tabKey?: string, onFail?: (message: string) => void): Promise<TabItem | null> {
    this.cancelRevive();
    const key = tabKey ?? this.untouchedOrNewTab();
    if (!tabKey) this.o.frame.activate(key);
    const local = host.connectionType === "local";
    const usesAgent = host.authType === "agent" || host.useAgent;
    const recipe: ReconnectRecipe = {
      kind: "saved",
      vaultId: host.vaultId,
      uuid: host.uuid,
      terminalTheme: host.terminalTheme ?? "",
      usesAgent,
      connectionType: host.connectionType ?? "ssh",
      localShell: host.localShell ?? "",
      startupSnippetId: host.startupSnippetId ?? "",
      offerPublicKey: !local && (host.authType === "password" || host.authType === "automatic") && !host.keyUuid && !host.keyPath,
    };
    const b = this.o.bindings;
    return this.openTerminal({
      connect: async (size, traceId) => {
        const startup = await this.startupCommand(host, recipe);
        return startup !== null
          ? b.ConnectSavedWithStartupTraced(host.vaultId, host.uuid, startup, size.cols, size.rows, traceId)
          : b.ConnectSavedTraced(host.vaultId, host.uuid, size.cols, size.rows, traceId);
      },
      label: local ? { user: "local", host: shellDisplayName(host.localShell), label: host.label } : { user: host.user, host: host.host, label: host.label },
      recipe,
      tabKey: key,
      runsStartup: Boolean(host.startupSnippetId || host.startupCommand?.trim()),
      ...(usesAgent ? { waitingText: agentWaitingText } : {}),
      ...(onFail ? { onFail } : {}),
      retry: () => {
        this.pages.get(key)?.endConnection();
        void this.openSaved(host, key);
      },
    });
  }

  // A target typed elsewhere (the vault tab's search, a history entry):
  // a New-Tab tab comes forward and its wizard asks for what is missing.
  startWizard(seed: WizardSeed): void {
    this.cancelRevive();
    const key = this.untouchedOrNewTab();
    this.o.frame.activate(key);
    this.pages.get(key)?.startWizard(seed);
  }

  // The open saved-host tabs, as workspace references.
  openSavedHosts(): LastSessionEntry[] {
    const out: LastSessionEntry[] = [];
    for (const t of this.o.frame.terminals()) {
      const r = this.live.get(t.key)?.recipe;
      if (r?.kind === "saved") out.push({ vaultId: r.vaultId, uuid: r.uuid, label: t.label });
    }
    return out;
  }

  // Each host in a tab of its own; in split mode the first eight successes
  // form the grid.
  async connectGroup(hosts: SavedHost[], split: boolean): Promise<void> {
    const opened: string[] = [];
    const failures: string[] = [];
    for (const host of hosts) {
      const key = this.o.frame.openNewTab().key;
      let message = "";
      const tab = await this.openSaved(host, key, (m) => (message = m));
      if (tab) opened.push(tab.key);
      else failures.push(`${host.label}: ${message || "Verbindung fehlgeschlagen"}`);
    }
    const frame = this.o.frame;
    if (split && opened.length >= 2) {
      frame.grid = opened.slice(0, maxGridPanes);
      frame.activate(opened[0]!);
    }
    this.o.status(groupReport(opened.length, failures, split), failures.length > 0);
  }

  // --- workspaces ---

  private workspaceHandlers(key: string): Partial<NewTabHandlers> {
    const source = this.o.workspaces;
    if (!source) return {};
    return {
      listWorkspaces: () => source.list(),
      lastWorkspaceSession: () => source.lastSession(),
      onOpenWorkspace: (hosts) => void this.openWorkspace(hosts, key),
      onSaveWorkspace: (draft) => {
        try {
          source.save(draft);
        } catch (err) {
          this.o.status(errorText(err), true);
          throw err;
        }
        this.o.status(draft.id ? "Workspace aktualisiert." : "Workspace gespeichert.");
        this.renderPages();
      },
      onDeleteWorkspace: (id) => {
        source.remove(id);
        this.o.status("Workspace gelöscht.");
        this.renderPages();
      },
    };
  }

  // A workspace host: a loaded saved host by vault and uuid, else by uuid,
  // else from the unlocked vaults, the one the reference names first.
  private async findWorkspaceHost(ref: HostReference): Promise<SavedHost> {
    const loaded = this.hosts.find((h) => h.vaultId === ref.vaultId && h.uuid === ref.uuid) ?? this.hosts.find((h) => h.uuid === ref.uuid);
    if (loaded) return loaded;
    const vaults = asList<VaultStatus>(await this.o.bindings.Vaults()).filter((v) => v.unlocked && !v.pendingAccess);
    vaults.sort((a, b) => Number(b.id === ref.vaultId) - Number(a.id === ref.vaultId));
    for (const v of vaults) {
      const found = asList<SavedHost>(await this.o.bindings.Hosts(v.id)).find((h) => h.uuid === ref.uuid);
      if (found) return found;
    }
    throw new Error(`Host „${ref.label}“ wurde nicht gefunden.`);
  }

  // One host after the other; each takes the asking New-Tab tab while it is
  // still one, else a new one.
  async openWorkspace(refs: readonly HostReference[], askingKey: string): Promise<void> {
    const { frame, status } = this.o;
    let current = askingKey;
    let opened = 0;
    for (const ref of refs) {
      let message = "";
      try {
        const host = await this.findWorkspaceHost(ref);
        if (frame.registry.get(current)?.value.kind !== "new") current = frame.openNewTab().key;
        const tab = await this.openSaved(host, current, (m) => (message = m));
        if (tab) opened++;
        else status(`Workspace: ${message || "Verbindung fehlgeschlagen"}`, true);
      } catch (err) {
        status(`Workspace: ${errorText(err)}`, true);
      }
    }
    if (opened > 0) status(opened === 1 ? "1 Workspace-Host geöffnet." : `${opened} Workspace-Hosts geöffnet.`);
  }

  // --- save offer ---

  private async offerSave(key: string, values: OfferValues, secret: string, identityUuid?: string): Promise<void> {
    await this.reloadHistory();
    const port = Number(values.port) || 22;
    const target = { host: values.host.trim(), user: values.user.trim(), port };
    const item = this.o.frame.registry.get(key);
    const live = this.live.get(key);
    if (item?.value.kind !== "terminal" || !live) return;
    if (this.hosts.some((h) => h.connectionType !== "local" && sameTarget({ ...h, port: h.port || 22 }, target))) return;
    const doc = item.value.container.ownerDocument;
    const bar = make(doc, "div", "pane-offer");
    let held = secret;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const end = () => {
      held = "";
      if (timer) clearTimeout(timer);
      timer = null;
      bar.remove();
      if (live.offer === offer) live.offer = null;
    };
    const offer = { end };
    live.offer?.end();
    live.offer = offer;
    const save = button(doc, "Diese Verbindung speichern", "pane-offer-save", () => {
      const auth = identityUuid ? "identity" : values.authType;
      const draft: Record<string, unknown> = {
        label: target.host,
        host: target.host,
        port: values.port,
        user: target.user,
        authType: auth,
        connectionType: "ssh",
        localShell: "default",
      };
      if (auth === "key" && values.keyPath) Object.assign(draft, { keyPath: values.keyPath, useLocalKeyPath: true });
      if (auth === "agent") Object.assign(draft, { useAgent: true, agentFingerprint: values.agentFingerprint });
      if (identityUuid) draft.identityUuid = identityUuid;
      const credentials = { password: auth === "password" ? held : "", passphrase: auth === "key" ? held : "" };
      end();
      this.o.saveHost?.(draft, credentials);
    });
    const dismiss = button(doc, "×", "pane-offer-dismiss", end);
    dismiss.title = "Nicht speichern";
    bar.append(save, dismiss);
    item.value.container.prepend(bar);
    timer = setTimeout(end, saveOfferLifetimeMs);
  }

  // --- pages and tabs ---

  private makePage(key: string, pane: HTMLElement): NewTabPage {
    const page = new NewTabPage(
      pane,
      {
        onOpenLocal: () => void this.openLocal({ tabKey: key }),
        ...(!this.o.elevated ? { onOpenLocalAdmin: () => void this.openLocal({ tabKey: key, elevated: true }) } : {}),
        onOpenSaved: (h) => void this.openSaved(h, key),
        onWizardComplete: (r) => {
          const link = this.revive;
          if (link && link.newTab === key) void this.reviveConnect(link, r);
          else void this.openAdhoc(key, r);
        },
        onIdentityComplete: (c) => void this.openIdentity(key, c),
        onAgentStatus: () => this.o.bindings.SSHAgentStatus(),
        onDeleteHistory: (e) =>
          void this.o.bindings
            .DeleteHistoryEntry(e.host, e.user, e.port)
            .then(() => this.reloadHistory())
            .catch((err: unknown) => this.o.status(`Fehler: ${errorText(err)}`, true)),
        onWizardCancel: () => {
          if (this.revive?.newTab === key) this.revive = null;
        },
        ...this.workspaceHandlers(key),
      },
      this.o.deviceUser,
    );
    page.update(this.hosts, this.history, this.identities);
    this.pages.set(key, page);
    return page;
  }

  private untouchedNewTab(): string | null {
    const key = this.o.frame.lastNewTabKey;
    const item = this.o.frame.registry.get(key);
    if (item?.value.kind !== "new") return null;
    const page = this.pages.get(key);
    return page && !page.touched && !page.wizardOpen() ? key : null;
  }

  // The last New-Tab tab while untouched, else a new one; the active tab
  // stays as it was.
  private untouchedOrNewTab(): string {
    const found = this.untouchedNewTab();
    if (found) return found;
    const active = this.o.frame.registry.activeKey;
    const key = this.o.frame.openNewTab().key;
    if (active && active !== key) this.o.frame.activate(active);
    return key;
  }

  private hostingTab(): string {
    for (const t of this.o.frame.newTabs()) {
      const page = this.pages.get(t.key);
      if (page && !page.touched && !page.wizardOpen()) return t.key;
    }
    return this.o.frame.openNewTab().key;
  }

  private writeLastSession(): void {
    const list = lastSessionList(this.openSavedHosts());
    try {
      if (list.length === 0) localStorage.removeItem(lastSessionKey);
      else localStorage.setItem(lastSessionKey, JSON.stringify(list));
    } catch {
      // Without storage there is nothing to restore next time.
    }
  }
}
