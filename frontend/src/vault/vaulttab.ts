// The vault tab: a rail of rubrics beside the rubric host. It owns the
// choice of the active vault, loads that vault's hosts, keys and
// identities, and carries out what the vault menu and the rubrics ask for.
// Loads are counted: an answer for a vault that is no longer selected, or
// one overtaken by a newer load, is dropped.

import type {
  HistoryEntry,
  IdentityView,
  ImportKeyRequest,
  KeyImportSelection,
  KeyView,
  KnownHostEntry,
  SavedHost,
  SaveHostRequest,
  SaveIdentityRequest,
  SessionLog,
  SSHAgentState,
  VaultStatus,
} from "../core/bindings.gen";
import { confirmBox } from "../core/dialogs";
import { afterNextPaint, button, dataText, make } from "../core/dom";
import { icon, type IconName } from "../core/icons";
import { errorText } from "../core/status";
import type { ParsedTarget } from "../connect/quickconnect";
import { HostDialog } from "./hostdialog";
import { agentLoginEnabled } from "./agentpreference";
import { draftToForm, emptyHostForm, historyToForm, hostToForm, savedMessage, saveHostRequest, targetToForm, type HostFormValues } from "./hostform";
import { groupNames, tagNames } from "./hostlist";
import { HostsRubric } from "./hostsrubric";
import { IdentityDialog, KeychainRubric, KeyDialog } from "./keychain";
import type { HostReference, KeyValueStorage, Snippet, Workspace } from "./portable";
import { workspacesEnabled, workspacesPreferenceEvent } from "./portable";
import { KnownHostsRubric, LogsRubric, SnippetsRubric, WorkspacesRubric } from "./rubrics";
import { SSHConfigActions } from "./sshconfigflow";
import { GitPublisher, openGitPublishDialog } from "./gitpublish";
import { loadAccess, type AccessBindings, type AccessEntry } from "./access";
import { exportKeyToPasswordManager, importKeyFromPasswordManager } from "./passwordmanager";
import { recoveryOfferDelayMs, waitsForKey } from "./pendingaccess";
import { firstVaultName } from "../account/lockpoll";

export const lastSelectedKey = "velmorane.vault.last-selected.v1";

export interface VaultTabBindings extends AccessBindings {
  Vaults(): Promise<VaultStatus[] | null>;
  CreateVault(name: string): Promise<VaultStatus>;
  CreateFirstVault(name: string): Promise<boolean>;
  RenameVault(vaultId: string, name: string): Promise<void>;
  DeleteVault(vaultId: string): Promise<void>;
  LockAllVaults(): Promise<void>;
  Hosts(vaultId: string): Promise<SavedHost[] | null>;
  SaveHost(req: SaveHostRequest): Promise<SavedHost>;
  DeleteHost(vaultId: string, uuid: string): Promise<void>;
  Keys(vaultId: string): Promise<KeyView[] | null>;
  ChooseKeyFile(): Promise<KeyImportSelection>;
  ChooseWireGuardFile?(): Promise<string>;
  ChooseKeyDirectory(): Promise<KeyImportSelection>;
  ImportKey(req: ImportKeyRequest): Promise<KeyView>;
  ImportKeyClipboard(vaultId: string, name: string, passphrase: string): Promise<KeyView>;
  GenerateKey(vaultId: string, name: string): Promise<KeyView>;
  RenameKey(vaultId: string, uuid: string, name: string): Promise<KeyView>;
  DeleteKey(vaultId: string, uuid: string): Promise<void>;
  Identities(vaultId: string): Promise<IdentityView[] | null>;
  SaveIdentity(req: SaveIdentityRequest): Promise<IdentityView>;
  DeleteIdentity(vaultId: string, uuid: string): Promise<void>;
  KnownHosts(): Promise<KnownHostEntry[] | null>;
  ForgetHost(host: string): Promise<void>;
  KnownHostsPath(): Promise<string>;
  SSHAgentStatus(): Promise<SSHAgentState>;
  SessionLogs(): Promise<SessionLog[] | null>;
  ClearSessionLogs(): Promise<void>;
  ClipboardWriteText(text: string): Promise<unknown>;
}

export interface VaultTabHandlers {
  onOpenHost(host: SavedHost): void;
  onConnectGroup(hosts: SavedHost[], split: boolean): void;
  onOpenLocalTerminal(): void;
  onOpenAdminLocalTerminal?(): void;
  onConnectTarget(target: ParsedTarget): void;
  onOpenHistory(entry: HistoryEntry): void;
  onDeleteHistory(entry: HistoryEntry): void;
  onVaultsChanged(list: VaultStatus[]): void;
  onHostsChanged(hosts: SavedHost[], vaultId: string): void;
  onIdentitiesChanged(identities: IdentityView[]): void;
  onStatus(text: string, error?: boolean): void;
  onUnlockWanted(): void;
  // Opens the recovery-kit import for a vault whose key does not come.
  onRecoveryKitWanted?(): void;
  // Opens the settings' team panel.
  onOpenTeamManagement?(): void;
  snippets: { list(): Snippet[]; save(input: { id?: string; name: string; command: string }): Snippet; remove(id: string): void };
  workspaces: {
    list(): Workspace[];
    lastSession(): HostReference[];
    current(): HostReference[];
    save(input: { id?: string; name: string; hosts: HostReference[] }): Workspace;
    remove(id: string): void;
    open(hosts: HostReference[]): void;
  };
}

export type RubricKey = "hosts" | "keychain" | "workspaces" | "snippets" | "knownhosts" | "logs";

const rail: Array<[RubricKey, string, IconName]> = [
  ["hosts", "Hosts", "hosts"],
  ["keychain", "Keychain", "keychain"],
  ["workspaces", "Workspaces", "workspaces"],
  ["snippets", "Snippets", "snippets"],
  ["knownhosts", "Known Hosts", "knownhosts"],
  ["logs", "Logs", "logs"],
];

const rubricKeys = new Set<string>(rail.map(([key]) => key));

const hostOrder: RubricKey[] = ["hosts", "keychain", "knownhosts", "logs", "snippets", "workspaces"];

function readStored(storage: KeyValueStorage, key: string): string {
  try {
    return (storage.getItem(key) ?? "").trim();
  } catch {
    return "";
  }
}

function writeStored(storage: KeyValueStorage, key: string, value: string): void {
  try {
    if (value) storage.setItem(key, value);
    else storage.removeItem(key);
  } catch {
    // Storage failures only lose the remembered choice.
  }
}

// Keeps the selection when it is still there and usable; else the stored
// last choice; else the first vault without pending access.
export function chooseVault(vaults: readonly VaultStatus[], current: string, stored: string): string {
  const usable = (id: string) => id !== "" && vaults.some((v) => v.id === id && !v.pendingAccess);
  if (usable(current)) return current;
  if (usable(stored)) return stored;
  return vaults.find((v) => !v.pendingAccess)?.id ?? "";
}

export class VaultTab {
  private list: VaultStatus[] = [];
  private selectedId = "";
  private hosts: SavedHost[] = [];
  private keys: KeyView[] = [];
  private identities: IdentityView[] = [];
  private history: HistoryEntry[] = [];
  private waitingSince = 0;
  private offerTimer = 0;
  private visible: RubricKey = "hosts";
  private refreshCount = 0;
  private latestRefresh: { n: number; run: Promise<void> } = { n: 0, run: Promise.resolve() };
  private hostsCount = 0;
  private keychainCount = 0;
  private accessCount = 0;
  // Who can open the selected vault; empty until loaded.
  private access: AccessEntry[] = [];
  private readonly doc: Document;
  private readonly indicator: HTMLElement;
  private readonly railEl: HTMLElement;
  private readonly roots = new Map<RubricKey, HTMLElement>();
  readonly hostsRubric: HostsRubric;
  readonly hostDialog: HostDialog;
  readonly keychain: KeychainRubric;
  readonly keyDialog: KeyDialog;
  readonly identityDialog: IdentityDialog;
  private readonly knownHosts: KnownHostsRubric;
  private readonly logs: LogsRubric;
  private readonly snippetsRubric: SnippetsRubric;
  private readonly workspacesRubric: WorkspacesRubric;
  readonly sshConfig: SSHConfigActions;
  readonly publisher: GitPublisher;

  constructor(
    pane: HTMLElement,
    private readonly b: VaultTabBindings,
    private readonly h: VaultTabHandlers,
    private readonly storage: KeyValueStorage,
  ) {
    const doc = (this.doc = pane.ownerDocument);
    pane.replaceChildren();
    pane.classList.add("vaulttab");
    const side = make(doc, "nav", "vaulttab-rail");
    const indicator = (this.indicator = make(doc, "div", "vault-context"));
    indicator.setAttribute("role", "status");
    indicator.setAttribute("aria-live", "polite");
    this.railEl = make(doc, "div", "vaulttab-rail-items");
    side.append(indicator, this.railEl);
    const host = make(doc, "div", "vaulttab-host");
    for (const key of hostOrder) {
      const root = make(doc, "div", `rubric rubric-${key}`);
      root.dataset.rubric = key;
      root.hidden = true;
      this.roots.set(key, root);
      host.append(root);
    }
    pane.append(side, host);

    const status = (text: string, error?: boolean) => h.onStatus(text, error);
    this.sshConfig = new SSHConfigActions({
      root: host,
      status,
      vaults: () => this.list,
      selectedVaultId: () => this.selectedId,
      selectVault: (id) => this.selectVault(id),
      reload: () => this.refresh(),
      runningChanged: () => this.repaint(),
    });
    this.publisher = new GitPublisher({
      selectedVaultId: () => this.selectedId || null,
      isUnlocked: (id) => this.list.some((v) => v.id === id && v.unlocked && !v.pendingAccess),
      status,
    });

    this.hostsRubric = new HostsRubric(this.roots.get("hosts")!, {
      onOpen: (x) => h.onOpenHost(x),
      onOpenHistory: (e) => h.onOpenHistory(e),
      onConnectTarget: (t) => h.onConnectTarget(t),
      onCreateTarget: (t) => this.openHostDialog(targetToForm(t)),
      onCreateHistory: (e) => this.openHostDialog(historyToForm(e)),
      onDeleteHistory: (e) => h.onDeleteHistory(e),
      onNew: () => this.openHostDialog(emptyHostForm()),
      onEdit: (x) => this.openHostDialog(hostToForm(x)),
      onDelete: (x) => void this.deleteHost(x),
      onLocalTerminal: () => h.onOpenLocalTerminal(),
      ...(h.onOpenAdminLocalTerminal ? { onAdminLocalTerminal: () => h.onOpenAdminLocalTerminal!() } : {}),
      onImportSSHConfig: () => void this.sshConfig.importHosts(),
      onExportSSHConfig: () => void this.sshConfig.exportHosts(),
      onOpenGit: () => this.openGit(host),
      ...(h.onOpenTeamManagement ? { onInvite: () => h.onOpenTeamManagement!() } : {}),
      onUnlock: () => h.onUnlockWanted(),
      ...(h.onRecoveryKitWanted ? { onRecoveryKit: () => h.onRecoveryKitWanted!() } : {}),
      onConnectGroup: (hosts, split) => h.onConnectGroup(hosts, split),
    });
    this.hostDialog = new HostDialog(host, {
      onSave: (v) => this.saveHost(v),
      onDelete: (uuid) => this.deleteHostFromDialog(uuid),
      onAgentStatus: () => b.SSHAgentStatus(),
      onChooseLocalKey: async () => (await b.ChooseKeyFile()).path,
      ...(b.ChooseWireGuardFile ? { onChooseWireGuard: () => b.ChooseWireGuardFile!() } : {}),
      agentEnabled: () => agentLoginEnabled(storage),
    });
    this.keychain = new KeychainRubric(this.roots.get("keychain")!, {
      onGenerateKey: () => this.keyDialog.open(null, "generate"),
      onImportKey: () => this.keyDialog.open(null, "import"),
      onNewIdentity: () => this.identityDialog.open(this.keys, null),
      onImportBitwarden: () => {
        const vault = this.unlockedSelection();
        if (vault) void importKeyFromPasswordManager({ vaultId: vault.id, status, reloadKeychain: () => this.loadKeychain() });
      },
      onOpenKey: (k) => this.keyDialog.open(k),
      onOpenIdentity: (i) => this.identityDialog.open(this.keys, i),
      onUnlock: () => h.onUnlockWanted(),
      ...(h.onRecoveryKitWanted ? { onRecoveryKit: () => h.onRecoveryKitWanted!() } : {}),
    });
    this.keyDialog = new KeyDialog(host, {
      onGenerate: (name) => this.keyOp((v) => b.GenerateKey(v, name)),
      onImport: (r) => this.keyOp((v) => b.ImportKey({ vaultId: v, ...r })),
      onImportClipboard: (r) => this.keyOp((v) => b.ImportKeyClipboard(v, r.name, r.passphrase)),
      onChooseFile: () => b.ChooseKeyFile(),
      onChooseDirectory: () => b.ChooseKeyDirectory(),
      onCopyPublic: (line) =>
        void b.ClipboardWriteText(line).then(
          () => h.onStatus("Öffentlicher Schlüssel kopiert."),
          (err: unknown) => h.onStatus(`Schlüssel konnte nicht kopiert werden: ${errorText(err)}`, true),
        ),
      onExportBitwarden: (key) =>
        void exportKeyToPasswordManager({
          key,
          busy: (action) => this.keyDialog.form.run(action),
          status,
          closeDialog: () => this.keyDialog.form.close(),
        }),
      onRename: async (k, name) => {
        await b.RenameKey(k.vaultId, k.uuid, name);
        await this.loadKeychain();
      },
      onDelete: async (k) => {
        await b.DeleteKey(k.vaultId, k.uuid);
        await this.loadKeychain();
      },
    });
    this.identityDialog = new IdentityDialog(host, {
      onSave: async (values) => {
        await this.keyOp((v) => b.SaveIdentity({ vaultId: v, ...values }));
        await this.loadHosts();
      },
      onDelete: async (i) => {
        await b.DeleteIdentity(i.vaultId, i.uuid);
        await this.loadKeychain();
      },
    });
    this.knownHosts = new KnownHostsRubric(this.roots.get("knownhosts")!, (name) => void this.forget(name));
    this.logs = new LogsRubric(this.roots.get("logs")!, {
      list: () => b.SessionLogs(),
      clear: () => b.ClearSessionLogs(),
      onStatus: (t, e) => h.onStatus(t, e),
    });
    this.snippetsRubric = new SnippetsRubric(this.roots.get("snippets")!, h.snippets);
    this.workspacesRubric = new WorkspacesRubric(this.roots.get("workspaces")!, {
      ...h.workspaces,
      available: () => this.hosts.map((x) => ({ vaultId: x.vaultId, uuid: x.uuid, label: x.label })),
      onStatus: (t) => h.onStatus(t),
    });
    doc.defaultView?.addEventListener(workspacesPreferenceEvent, () => {
      this.buildRail();
      if (this.visible === "workspaces" && !workspacesEnabled(storage)) this.show("hosts");
    });
    this.buildRail();
    this.repaint();
    this.show("hosts");
  }

  // --- reading ---

  vaults(): VaultStatus[] {
    return this.list;
  }

  selectedVaultId(): string {
    return this.selectedId;
  }

  selected(): VaultStatus | undefined {
    return this.list.find((v) => v.id === this.selectedId);
  }

  private unlockedSelection(): VaultStatus | undefined {
    const v = this.selected();
    return v && v.unlocked && !v.pendingAccess ? v : undefined;
  }

  // --- rail and rubrics ---

  private buildRail(): void {
    const doc = this.doc;
    const items = rail
      .filter(([key]) => key !== "workspaces" || workspacesEnabled(this.storage))
      .map(([key, label, glyph]) => {
        const b = button(doc, "", "rail-item", () => this.show(key));
        b.dataset.rubric = key;
        b.append(icon(glyph, doc), make(doc, "span", "rail-label", label));
        b.classList.toggle("rail-active", key === this.visible);
        return b;
      });
    this.railEl.replaceChildren(...items);
  }

  show(key: RubricKey): void {
    if (key === "workspaces" && !workspacesEnabled(this.storage)) key = "hosts";
    const leaving = this.visible;
    this.visible = key;
    for (const b of this.railEl.querySelectorAll<HTMLElement>(".rail-item")) b.classList.toggle("rail-active", b.dataset.rubric === key);
    for (const [k, root] of this.roots) root.hidden = k !== key;
    if (leaving === "keychain" && key !== "keychain") this.keychain.reset();
    if (key === "keychain") this.paintKeychain();
    if (key === "knownhosts") void this.loadKnownHosts();
    if (key === "logs") void this.logs.refresh();
    if (key === "snippets") this.snippetsRubric.refresh();
    if (key === "workspaces") this.workspacesRubric.refresh();
  }

  // One of the areas the tour and the settings point at; an area this tab
  // has no rubric for shows the hosts.
  showArea(area: string): void {
    this.show(rubricKeys.has(area) ? (area as RubricKey) : "hosts");
  }

  // Snippets or workspaces changed elsewhere.
  refreshPortableData(): void {
    if (this.visible === "snippets") this.snippetsRubric.refresh();
    if (this.visible === "workspaces") this.workspacesRubric.refresh();
  }

  setHistory(list: HistoryEntry[]): void {
    this.history = list;
    this.repaint();
  }

  // --- loading ---

  // A refresh overtaken by a newer one ends with it: whoever awaits it then
  // finds the list as it is now, not empty from an answer given earlier.
  refresh(): Promise<void> {
    const n = ++this.refreshCount;
    const run = this.load(n);
    this.latestRefresh = { n, run };
    return run;
  }

  private async load(n: number): Promise<void> {
    const overtaken = async () => {
      if (this.latestRefresh.n !== n) await this.latestRefresh.run;
    };
    let list: VaultStatus[];
    try {
      list = (await this.b.Vaults()) ?? [];
    } catch (err) {
      if (n !== this.refreshCount) return overtaken();
      this.list = [];
      this.h.onStatus(`Vault nicht verfügbar: ${errorText(err)}`, true);
      this.repaint();
      this.h.onVaultsChanged([]);
      return;
    }
    if (n !== this.refreshCount) return overtaken();
    this.list = list;
    const next = chooseVault(list, this.selectedId, readStored(this.storage, lastSelectedKey));
    if (next !== this.selectedId) {
      this.hosts = [];
      this.keys = [];
      this.identities = [];
    }
    this.selectedId = next;
    writeStored(this.storage, lastSelectedKey, next);
    this.repaint();
    this.h.onVaultsChanged(list);
    void this.loadAccess();
    await this.loadVaultData();
  }

  selectVault(id: string): void {
    const row = this.list.find((v) => v.id === id);
    if (row?.pendingAccess) return;
    this.selectedId = id;
    this.hosts = [];
    this.keys = [];
    this.identities = [];
    this.accessCount++;
    this.access = [];
    writeStored(this.storage, lastSelectedKey, id);
    this.repaint();
    this.paintKeychain();
    this.h.onHostsChanged([], id);
    this.h.onIdentitiesChanged([]);
    if (!row) {
      void this.refresh();
      return;
    }
    this.refreshCount++;
    void this.loadAccess();
    void this.loadVaultData();
  }

  // The access list of the selected vault; dropped when a newer load
  // started or the selection changed meanwhile.
  async loadAccess(): Promise<void> {
    const n = ++this.accessCount;
    const id = this.selectedId;
    const v = this.selected();
    const list = v && !v.pendingAccess ? await loadAccess(this.b, id, v.role ?? "") : [];
    if (n !== this.accessCount || id !== this.selectedId) return;
    this.access = list;
    this.repaint();
  }

  // The shown rubric's data first, the other's after it: each listing reads
  // the whole vault, and the one on screen should not share the back end
  // with the one that is not, nor the machine with the frame that shows it.
  private async loadVaultData(): Promise<void> {
    if (this.visible === "keychain") {
      await this.loadKeychain();
      await afterNextPaint(this.doc);
      await this.loadHosts();
    } else {
      await this.loadHosts();
      await afterNextPaint(this.doc);
      await this.loadKeychain();
    }
  }

  async loadHosts(): Promise<void> {
    const n = ++this.hostsCount;
    const id = this.selectedId;
    const vault = this.unlockedSelection();
    let hosts: SavedHost[] = [];
    if (vault) {
      try {
        // Fresh from the answer and nobody else's: filled in where they are.
        hosts = (await this.b.Hosts(id)) ?? [];
        for (const x of hosts) {
          x.tags ??= [];
          x.lastUsed ??= "";
        }
      } catch (err) {
        if (n !== this.hostsCount || id !== this.selectedId) return;
        this.h.onStatus(`Hosts nicht lesbar: ${errorText(err)}`, true);
      }
    }
    if (n !== this.hostsCount || id !== this.selectedId) return;
    this.hosts = hosts;
    this.repaint();
    this.h.onHostsChanged(hosts, vault ? id : "");
  }

  async loadKeychain(): Promise<void> {
    const n = ++this.keychainCount;
    const id = this.selectedId;
    let keys: KeyView[] = [];
    let identities: IdentityView[] = [];
    if (this.unlockedSelection()) {
      try {
        // The repository comes first so that the publisher sees it when
        // it hears of the keys.
        const [k, i] = await Promise.all([this.b.Keys(id), this.b.Identities(id), this.publisher.loadRepository(id).catch(() => "")]);
        keys = k ?? [];
        identities = i ?? [];
      } catch (err) {
        if (n !== this.keychainCount || id !== this.selectedId) return;
        keys = [];
        identities = [];
        this.h.onStatus(`Keychain nicht lesbar: ${errorText(err)}`, true);
      }
    }
    if (n !== this.keychainCount || id !== this.selectedId) return;
    this.keys = keys;
    this.identities = identities;
    this.paintKeychain();
    this.repaint();
    this.h.onIdentitiesChanged(identities);
    if (this.unlockedSelection()) this.publisher.keychainLoaded(id, keys);
  }

  private paintKeychain(): void {
    if (this.visible !== "keychain") return;
    this.keychain.update({ vaults: this.list, selected: this.selectedId, keys: this.keys, identities: this.identities, recoveryOffered: this.recoveryOffered() });
  }

  // Since when the vault on show waits for its key; once it has waited
  // long enough, the recovery kit is offered.
  private recoveryOffered(): boolean {
    if (!waitsForKey(this.list, this.selectedId)) {
      this.waitingSince = 0;
      if (this.offerTimer) this.doc.defaultView?.clearTimeout(this.offerTimer);
      this.offerTimer = 0;
      return false;
    }
    const now = Date.now();
    if (this.waitingSince === 0) {
      this.waitingSince = now;
      this.offerTimer =
        this.doc.defaultView?.setTimeout(() => {
          this.offerTimer = 0;
          this.repaint();
          this.paintKeychain();
        }, recoveryOfferDelayMs) ?? 0;
    }
    return now - this.waitingSince >= recoveryOfferDelayMs;
  }

  private repaint(): void {
    const v = this.selected();
    const name = v?.name.trim() ?? "";
    const doc = this.doc;
    this.indicator.replaceChildren(make(doc, "span", "vault-context-label", "Aktiver Vault"), v ? dataText(doc, "span", "vault-context-name", name) : make(doc, "span", "vault-context-name", "Kein Vault"));
    this.indicator.title = v ? `Aktiver Vault: ${name}` : "Kein Vault ausgewählt";
    this.indicator.setAttribute("aria-label", this.indicator.title);
    this.indicator.classList.toggle("vault-context-empty", !v);
    this.hostsRubric.update({ vaults: this.list, selected: this.selectedId, hosts: this.hosts, history: this.history,
      canImport: this.sshConfig.canImport(v),
      canExport: this.sshConfig.canExport(v, this.hosts),
      gitRepository: v ? this.publisher.repository(v.id) : "",
      recoveryOffered: this.recoveryOffered(),
      access: this.access,
    });
  }

  // --- vault operations ---

  async createVault(name: string): Promise<void> {
    try {
      await this.b.CreateVault(name.trim() || firstVaultName());
      this.h.onStatus("");
    } catch (err) {
      this.h.onStatus(`Vault anlegen fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    await this.refresh();
  }

  // The first start's vault. The back end makes it only while it holds no
  // vault at all, so polls, windows and starts that ask at once share one.
  async createFirstVault(name: string): Promise<void> {
    try {
      await this.b.CreateFirstVault(name);
      this.h.onStatus("");
    } catch (err) {
      this.h.onStatus(`Vault anlegen fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    await this.refresh();
  }

  async renameVault(id: string, name: string): Promise<void> {
    try {
      await this.b.RenameVault(id, name);
      this.h.onStatus("");
    } catch (err) {
      this.h.onStatus(`Vault umbenennen fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    await this.refresh();
  }

  async deleteVault(id: string): Promise<void> {
    const name = this.list.find((v) => v.id === id)?.name ?? "";
    const ok = await confirmBox(
      {
        title: `Vault „${name}“ löschen?`,
        message: "Der Vault und seine Inhalte werden dauerhaft entfernt. Diese Aktion kann nicht rückgängig gemacht werden.",
        confirmText: "Vault löschen",
        tone: "danger",
      },
      this.doc.body,
    );
    if (!ok) return;
    try {
      await this.b.DeleteVault(id);
    } catch (err) {
      this.h.onStatus(`Vault löschen fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    if (this.selectedId === id) this.selectedId = "";
    this.h.onStatus(`Vault „${name}“ wurde gelöscht.`);
    await this.refresh();
  }

  async lockAll(): Promise<void> {
    try {
      await this.b.LockAllVaults();
    } catch (err) {
      this.h.onStatus(`Sperren fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    await this.refresh();
  }

  // --- hosts ---

  // Opens the dialog with a draft and the secret typed for the connection
  // it came from.
  openHostDraft(draft: Record<string, unknown>, secret: { password: string; passphrase: string }): void {
    this.show("hosts");
    this.openHostDialog(draftToForm(draft), secret);
  }

  openHostDialog(values: HostFormValues, credentials?: { password: string; passphrase: string }): void {
    this.hostDialog.open({
      values,
      groups: groupNames(this.hosts),
      identities: this.identities,
      hosts: this.hosts,
      ...(credentials ? { credentials } : {}),
      keys: this.keys,
      tags: tagNames(this.hosts),
      snippets: this.h.snippets.list(),
    });
  }

  private async saveHost(v: HostFormValues): Promise<void> {
    const vault = this.unlockedSelection();
    if (!vault) throw new Error("Zum Speichern zuerst einen Vault entsperren.");
    const req = saveHostRequest(v, vault.id);
    await this.b.SaveHost(req);
    this.h.onStatus(savedMessage(v, req));
    await this.loadHosts();
  }

  private async deleteHost(x: SavedHost): Promise<void> {
    try {
      await this.b.DeleteHost(x.vaultId, x.uuid);
    } catch (err) {
      this.h.onStatus(`Löschen fehlgeschlagen: ${errorText(err)}`, true);
      return;
    }
    await this.loadHosts();
  }

  private async deleteHostFromDialog(uuid: string): Promise<void> {
    const x = this.hosts.find((h) => h.uuid === uuid);
    if (!x) return;
    await this.b.DeleteHost(x.vaultId, x.uuid);
    await this.loadHosts();
  }

  // The git button: only for an unlocked vault without pending access.
  private openGit(root: HTMLElement): void {
    const vault = this.unlockedSelection();
    if (vault) openGitPublishDialog(root, this.publisher, { id: vault.id, name: vault.name });
  }

  // --- keychain ---

  private async keyOp(op: (vaultId: string) => Promise<unknown>): Promise<void> {
    const vault = this.unlockedSelection();
    if (!vault) throw new Error("Zum Ändern zuerst einen Vault entsperren.");
    await op(vault.id);
    await this.loadKeychain();
  }

  // --- known hosts ---

  private async loadKnownHosts(): Promise<void> {
    try {
      const [entries, file] = await Promise.all([this.b.KnownHosts(), this.b.KnownHostsPath().catch(() => "")]);
      this.knownHosts.update(entries ?? [], "", file);
    } catch (err) {
      this.knownHosts.update(null, errorText(err));
    }
  }

  private async forget(name: string): Promise<void> {
    try {
      await this.b.ForgetHost(name);
    } catch (err) {
      this.h.onStatus(`Konnte den Host-Key nicht entfernen: ${errorText(err)}`, true);
      return;
    }
    await this.loadKnownHosts();
  }
}
