// The settings dialog: one card with a navigation column and a panel per
// area. The card remembers the panel shown last across closing; each
// opening builds everything anew and reloads every panel, so a panel never
// shows what was true when it was first built.

import { registerDialog } from "../core/dialogs";
import { localeChangedEvent, pickText, type TextPair } from "../core/i18n";
import { languageControl } from "../core/language";
import type { StatusFn } from "../core/status";
import { DomTranslator, isTranslated } from "../core/translator";
import type { TerminalAppearance } from "../terminal/appearance";
import { shortcutsPanel, terminalAppearancePanel, terminalFactsPanel, type SettingsBuilders } from "../terminal/settingspanels";
import type { VaultStatus } from "../core/bindings.gen";
import { diagnosticsBlock, type DiagnosticMessage } from "./diagnostics";
import { UpdatesPanel, type UpdatePanelBindings } from "./updatespanel";
import { SSHKeysPanel, type SSHKeysBindings } from "./sshkeyspanel";
import { LogsPanel, type LogsPanelBindings } from "./logspanel";
import { AccountPanel } from "../account/accountpanel";
import type { AccountBindings, SyncBindings } from "../account/accounttypes";
import { openConflictDialog, openPackageDialog, openRecoveryDialog, type DialogContext } from "../account/syncdialogs";
import { VaultsPanel } from "../account/vaultspanel";
import { WireGuardSettingsPanel, type WireGuardBindings } from "./wireguardpanel";
import { TeamPanel, type TeamBindings } from "./teampanel";

export type PanelName =
  | "account"
  | "vaults"
  | "team"
  | "ssh"
  | "wireguard"
  | "terminal"
  | "agents"
  | "sftp"
  | "logs"
  | "shortcuts"
  | "appearance"
  | "updates";

// What the card calls. Bindings of areas this build has no back end for are
// absent; their panels say so instead of loading.
export interface SettingsBindings extends UpdatePanelBindings, AccountBindings, SyncBindings, SSHKeysBindings, LogsPanelBindings {
  TerminalAppearance(): TerminalAppearance;
  SetTerminalAppearance(appearance: TerminalAppearance): void;
  LockAfterSeconds?(): Promise<number>;
  SetLockAfterSeconds?(seconds: number): Promise<void>;
  ProbeRemote?(): Promise<boolean>;
  SetProbeRemote?(on: boolean): Promise<void>;
  ExportDiagnosticLogs?(report: string): Promise<string>;
  SendDiagnosticLogs?(report: string, version: string): Promise<void>;
  // The status center's messages of this session.
  StatusMessages?(): DiagnosticMessage[];
  FlatJokeBreakEnabled?(): Promise<boolean>;
  SetFlatJokeBreakEnabled?(on: boolean): Promise<void>;
  // What the server field holds before the user types: the account service
  // the back end uses when it is left empty.
  DefaultServerURL?: string;
  // Present only together with the WireGuard back end: either the bound
  // methods of the profile lists, or a panel of the caller's own.
  WireGuard?: WireGuardBindings;
  wireguard?: { mount(panel: HTMLElement): void };
  // The team manager's calls; present only when the back end binds them all.
  Team?: TeamBindings;
}

interface Panel {
  name: PanelName;
  label: TextPair;
}

const panels: readonly Panel[] = [
  { name: "account", label: { en: "Account", de: "Account" } },
  { name: "vaults", label: { en: "Vaults", de: "Vaults" } },
  { name: "team", label: { en: "Team", de: "Team" } },
  { name: "ssh", label: { en: "SSH keys", de: "SSH-Schlüssel" } },
  { name: "wireguard", label: { en: "WireGuard", de: "WireGuard" } },
  { name: "terminal", label: { en: "Terminal", de: "Terminal" } },
  { name: "agents", label: { en: "AI agents", de: "KI-Agenten" } },
  { name: "sftp", label: { en: "SFTP", de: "SFTP" } },
  { name: "logs", label: { en: "Logs", de: "Logs" } },
  { name: "shortcuts", label: { en: "Shortcuts", de: "Shortcuts" } },
  { name: "appearance", label: { en: "Appearance", de: "Darstellung" } },
  { name: "updates", label: { en: "Updates", de: "Updates" } },
];

const title: TextPair = { en: "Settings", de: "Einstellungen" };

export const lockTimeChoices: ReadonlyArray<[number, string]> = [
  [60, "1 Minute"],
  [300, "5 Minuten (empfohlen)"],
  [900, "15 Minuten"],
  [3600, "1 Stunde"],
  [0, "Nie"],
];

const unavailable = "In dieser Version nicht verfügbar.";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class SettingsCard implements SettingsBuilders {
  private active: PanelName = "account";
  private overlay: HTMLElement | null = null;
  private card: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;
  private translator: DomTranslator | null = null;
  private readonly sections = new Map<PanelName, HTMLElement>();
  private readonly navButtons = new Map<PanelName, HTMLButtonElement>();
  private titleEl: HTMLElement | null = null;
  private content: HTMLElement | null = null;
  private wireguardReady = false;
  // The team manager's vault, kept while the card reloads its panels.
  private teamVaultId = "";
  private teamOpen = false;
  private lockSelect: HTMLSelectElement | null = null;
  private lockPolicy: HTMLElement | null = null;
  private accountSection: HTMLElement | null = null;
  private probeBox: HTMLInputElement | null = null;
  private readonly doc: Document;
  private readonly onLocale = () => this.relabel();

  constructor(
    private readonly root: HTMLElement,
    private readonly bindings: SettingsBindings,
    private readonly status: StatusFn,
  ) {
    this.doc = root.ownerDocument;
  }

  get isOpen(): boolean {
    return this.overlay?.isConnected ?? false;
  }

  get activePanel(): PanelName {
    return this.active;
  }

  open(panel?: PanelName): void {
    this.close();
    if (panel && this.has(panel)) this.active = panel;
    this.render();
    void this.refresh();
  }

  close(): void {
    const dismiss = this.dismiss;
    this.dismiss = null;
    dismiss?.();
  }

  // Every loader at once; one failing leaves the others alone.
  async refresh(): Promise<void> {
    if (!this.isOpen) return;
    await Promise.allSettled([
      this.loadAccount(),
      this.loadVaults(),
      this.loadSSH(),
      this.loadLogs(),
      this.loadLockPolicy(),
      this.loadProbePolicy(),
      this.loadUpdates(),
      this.loadTeam(),
      ...(["agents", "sftp"] as const).map(async (name) => this.markUnavailable(name)),
    ]);
  }

  showPanel(name: PanelName): void {
    if (!this.has(name)) return;
    this.active = name;
    if (name === "wireguard" && !this.wireguardReady && this.has("wireguard")) {
      this.wireguardReady = true;
      const section = this.sections.get("wireguard")!;
      if (this.bindings.wireguard) this.bindings.wireguard.mount(section);
      else new WireGuardSettingsPanel(section, this.bindings.WireGuard!);
    }
    this.content?.classList.toggle("settings-content-appearance", name === "appearance");
    for (const [key, section] of this.sections) section.hidden = key !== name;
    for (const [key, b] of this.navButtons) b.classList.toggle("active", key === name);
  }

  emptySection(text: string, hint?: string): HTMLElement {
    const section = this.make("section", "settings-section");
    section.append(this.make("h3", "section-title", text));
    if (hint) section.append(this.make("p", "hint", hint));
    return section;
  }

  settingFact(label: string, value: string): HTMLElement {
    const row = this.make("div", "settings-fact");
    row.append(this.make("strong", "", label), this.make("span", "", value));
    return row;
  }

  settingControl(label: string, control: HTMLElement): HTMLElement {
    const row = this.make("label", "settings-control");
    row.append(this.make("strong", "", label), control);
    return row;
  }

  flatJokeBreakControl(): HTMLElement {
    const box = this.doc.createElement("input");
    box.type = "checkbox";
    const read = this.bindings.FlatJokeBreakEnabled;
    if (read) void read().then((on) => (box.checked = on)).catch(() => {});
    box.addEventListener("change", () => void this.bindings.SetFlatJokeBreakEnabled?.(box.checked)?.catch(() => {}));
    const row = this.make("label", "settings-control account-fun-setting");
    row.append(box, this.make("strong", "", "Flachwitz-Pause"), this.make("span", "hint", "Zufällig alle 5–15 Minuten · standardmäßig aus · nur auf diesem Gerät"));
    return row;
  }

  portalButton(text: string, view: string): HTMLButtonElement {
    const b = this.make("button", "primary settings-web-action", `${text} ↗`) as HTMLButtonElement;
    b.type = "button";
    b.addEventListener("click", () => void this.bindings.OpenAccountPortal?.(view)?.catch(() => {}));
    return b;
  }

  private has(name: PanelName): boolean {
    return name !== "wireguard" || Boolean(this.bindings.wireguard ?? this.bindings.WireGuard);
  }

  private make(tag: string, className: string, text = ""): HTMLElement {
    const el = this.doc.createElement(tag);
    if (className) el.className = className;
    if (text) el.textContent = text;
    return el;
  }

  private render(): void {
    const doc = this.doc;
    const overlay = (this.overlay = this.make("div", "settingscard-overlay"));
    const card = (this.card = this.make("section", "settingscard"));
    card.tabIndex = -1;
    card.setAttribute("role", "dialog");
    card.setAttribute("aria-modal", "true");

    const header = this.make("header", "settingscard-header");
    this.titleEl = this.make("h2", "settingscard-title", pickText(title));
    const close = this.make("button", "settingscard-close", "×") as HTMLButtonElement;
    close.type = "button";
    close.title = "Schließen";
    close.addEventListener("click", () => this.close());
    header.append(this.titleEl, close);

    this.sections.clear();
    this.navButtons.clear();
    this.wireguardReady = false;
    const nav = this.make("nav", "settings-navigation");
    const content = (this.content = this.make("div", "settings-content"));
    for (const panel of panels) {
      if (!this.has(panel.name)) continue;
      const section = this.build(panel.name);
      section.dataset.settingsPanel = panel.name;
      section.classList.add("settings-panel");
      this.sections.set(panel.name, section);
      content.append(section);
      const b = this.make("button", "settings-nav-item", pickText(panel.label)) as HTMLButtonElement;
      b.type = "button";
      b.dataset.settingsPanel = panel.name;
      b.addEventListener("click", () => this.showPanel(panel.name));
      this.navButtons.set(panel.name, b);
      nav.append(b);
    }
    const body = this.make("div", "settingscard-body");
    body.append(nav, content);
    card.append(header, body);
    overlay.append(card);

    card.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      this.close();
    });
    this.root.append(overlay);
    if (!isTranslated(this.root)) this.translator = new DomTranslator(card);
    doc.defaultView?.addEventListener(localeChangedEvent, this.onLocale);
    this.dismiss = registerDialog(
      overlay,
      card,
      () => {
        overlay.remove();
        this.translator?.destroy();
        this.translator = null;
        doc.defaultView?.removeEventListener(localeChangedEvent, this.onLocale);
        if (this.overlay === overlay) this.overlay = null;
      },
      { closeButton: false },
    );
    this.showPanel(this.active);
    card.focus();
  }

  private build(name: PanelName): HTMLElement {
    switch (name) {
      case "account": {
        const s = this.make("section", "settings-section");
        this.accountSection = this.emptySection("Account", "Account wird geladen …");
        this.accountSection.append(this.flatJokeBreakControl());
        s.append(this.accountSection, this.lockPolicySection());
        return s;
      }
      case "vaults": {
        const s = this.emptySection("Vaults", "Vaults werden geladen …");
        s.classList.add("settings-vaults");
        return s;
      }
      case "team":
        return this.emptySection("Team", "Teamdaten werden geladen …");
      case "ssh": {
        const s = this.emptySection("SSH-Schlüssel", "Schlüssel werden geladen …");
        s.classList.add("settings-ssh");
        return s;
      }
      case "wireguard":
        return this.make("section", "settings-section settings-wireguard");
      case "terminal": {
        const s = this.make("section", "settings-section");
        s.append(terminalFactsPanel(this), this.suggestionsSection());
        return s;
      }
      case "agents":
        return this.emptySection("KI-Agenten", "Installationen werden geprüft …");
      case "sftp":
        return this.emptySection("SFTP", "SFTP-Einstellungen werden geladen …");
      case "logs": {
        const s = this.make("section", "settings-section settings-logs");
        const state = this.make("div", "settings-logs-state");
        state.append(this.make("p", "hint", "Logstatus wird geladen …"));
        s.append(this.make("h3", "section-title", "Logs"), state);
        const b = this.bindings;
        s.append(
          diagnosticsBlock(
            this.doc,
            {
              ...(b.UpdateStatus ? { UpdateStatus: () => b.UpdateStatus!() } : {}),
              ...(b.ExportDiagnosticLogs ? { ExportDiagnosticLogs: (r: string) => b.ExportDiagnosticLogs!(r) } : {}),
              ...(b.SendDiagnosticLogs ? { SendDiagnosticLogs: (r: string, v: string) => b.SendDiagnosticLogs!(r, v) } : {}),
              ...(b.StatusMessages ? { StatusMessages: () => b.StatusMessages!() } : {}),
              ...(b.SessionLogs ? { SessionLogs: () => b.SessionLogs!() } : {}),
              platform: () => b.PlatformName?.() ?? "",
            },
            this.status,
          ),
        );
        return s;
      }
      case "shortcuts":
        return shortcutsPanel(this.doc, this);
      case "appearance":
        return this.appearancePanel(this.make("section", "settings-section"));
      case "updates":
        return this.emptySection("Updates", "Update-Status wird geladen …");
    }
  }

  // A new language rebuilds the panel, so its own pair texts come anew.
  private appearancePanel(section: HTMLElement): HTMLElement {
    section.replaceChildren(
      this.make("h3", "section-title", "Darstellung"),
      languageControl(this.doc),
      terminalAppearancePanel(this.doc, this, this.bindings),
    );
    return section;
  }

  private relabel(): void {
    if (this.titleEl) this.titleEl.textContent = pickText(title);
    for (const panel of panels) {
      if (panel.name === "wireguard") continue;
      const b = this.navButtons.get(panel.name);
      if (b) b.textContent = pickText(panel.label);
    }
    const appearance = this.sections.get("appearance");
    if (appearance) this.appearancePanel(appearance);
  }

  private setHint(name: PanelName, text: string): HTMLElement | null {
    const section = this.sections.get(name);
    const hint = section?.querySelector<HTMLElement>(":scope > .hint");
    if (hint) hint.textContent = text;
    return section ?? null;
  }

  private markUnavailable(name: PanelName): void {
    this.setHint(name, unavailable);
  }

  private async loadAccount(): Promise<void> {
    const section = this.accountSection;
    const policy = this.lockPolicy;
    if (!section || !policy) return;
    const host = {
      portalButton: (text: string, view: string) => this.portalButton(text, view),
      flatJokeBreakControl: () => this.flatJokeBreakControl(),
      refresh: () => this.refresh(),
      reloadLockPolicy: () => this.loadLockPolicy(),
    };
    await new AccountPanel(section, policy, this.bindings, host, this.status, {
      server: this.bindings.DefaultServerURL ?? "",
      platformName: this.doc.defaultView?.navigator.platform ?? "",
    }).load();
  }

  private vaultsPanel(): VaultsPanel | null {
    const section = this.sections.get("vaults");
    if (!section) return null;
    return new VaultsPanel(section, this.bindings, this, this.status);
  }

  private dialogContext(): DialogContext {
    return { root: this.root, b: this.bindings, status: this.status, reload: () => this.loadVaults() };
  }

  openConflictDialog(vaultId: string, vaultName: string, changeId: string): void {
    void openConflictDialog(this.dialogContext(), vaultId, vaultName, changeId);
  }

  openPackageDialog(vaultId: string, vaultName: string, mode: "export" | "import"): void {
    openPackageDialog(this.dialogContext(), vaultId, vaultName, mode);
  }

  openRecoveryDialog(vaultId?: string, vaultName?: string): void {
    openRecoveryDialog(this.dialogContext(), vaultId, vaultName);
  }

  async loadVaults(): Promise<void> {
    if (this.bindings.ServerSyncState) {
      await this.vaultsPanel()?.load();
      return;
    }
    // Without the sync back end the panel lists the vaults and their lock.
    const read = this.bindings.Vaults;
    if (!read) return this.markUnavailable("vaults");
    try {
      const vaults = (await read()) ?? [];
      const section = this.setHint("vaults", vaults.length ? "" : "Noch kein Vault angelegt.");
      section?.querySelector(":scope > .hint:empty")?.remove();
      section?.querySelectorAll(":scope > .settings-fact").forEach((el) => el.remove());
      for (const v of vaults) section?.append(this.settingFact(v.name, v.unlocked ? "Entsperrt" : "Gesperrt"));
    } catch (err) {
      this.setHint("vaults", `Vaults nicht geladen: ${errorText(err)}`);
    }
  }

  // The team panel points to the website and keeps the actions that touch
  // vault keys folded away.
  async loadTeam(): Promise<void> {
    const section = this.sections.get("team");
    const { AccountStatus, Vaults, Team } = this.bindings;
    if (!section) return;
    if (!AccountStatus || !Vaults || !Team) return this.markUnavailable("team");
    try {
      const [account, vaults] = await Promise.all([AccountStatus(), Vaults()]);
      const title = this.make("h3", "section-title", "Teams");
      if (!account.connected) {
        section.replaceChildren(title, this.make("p", "hint", "Melde dich zuerst mit deinem Velmorane-Account an. Danach verwaltest du Teams und Freigaben zentral auf der Website."));
        return;
      }
      const manager = this.make("div", "team-manager");
      // Reloads come with every vault change: the section stays as the user left it.
      const folded = this.make("details", "team-security") as HTMLDetailsElement;
      folded.open = this.teamOpen;
      folded.addEventListener("toggle", () => (this.teamOpen = folded.open));
      folded.append(this.make("summary", "", "Sicherheitsaktionen mit Schlüsselrotation"), manager);
      section.replaceChildren(
        title,
        this.make("p", "hint", "Mitglieder, Rollen, Einladungen und Vault-Freigaben werden zentral auf der Website verwaltet. Die Desktop-App bleibt auf Verbindungen und verschlüsselte Inhalte fokussiert."),
        this.portalButton("Teamverwaltung öffnen", "teams"),
        folded,
      );
      const panel = new TeamPanel(manager, this.root, Team, this.status);
      panel.selectedVaultId = this.teamVaultId;
      panel.onSelect = (id) => (this.teamVaultId = id);
      panel.update(vaults ?? [], true);
    } catch (err) {
      section.replaceChildren(this.make("h3", "section-title", "Team"), this.make("p", "settings-error", errorText(err)));
    }
  }

  private async loadSSH(): Promise<void> {
    const section = this.sections.get("ssh");
    if (!section) return;
    let storage: Storage | null = null;
    try {
      storage = this.doc.defaultView?.localStorage ?? null;
    } catch {
      // Refused storage: the agent switch shows its default.
    }
    await new SSHKeysPanel(section, this.bindings, storage, () => this.close()).load();
  }

  // Opening the card checks for updates at once.
  private async loadUpdates(): Promise<void> {
    const section = this.sections.get("updates");
    if (section) await new UpdatesPanel(section, this.bindings, this.status).load(true);
  }

  private async loadLogs(): Promise<void> {
    const state = this.sections.get("logs")?.querySelector<HTMLElement>(".settings-logs-state");
    if (!state) return;
    if (!this.bindings.SessionLogs) {
      state.replaceChildren(this.make("p", "hint", unavailable));
      return;
    }
    await new LogsPanel(state, this.bindings, this.status, () => this.close()).load();
  }

  private lockPolicySection(): HTMLElement {
    const section = (this.lockPolicy = this.emptySection("Automatische Interface-Sperre"));
    section.classList.add("account-lock-policy");
    section.hidden = true;
    section.append(this.make("p", "hint", "Gilt nur auf diesem Gerät und nur, wenn die lokale PIN-Sperre aktiviert ist."));
    const select = (this.lockSelect = this.doc.createElement("select"));
    select.className = "lock-policy";
    select.id = "lock-policy";
    for (const [seconds, label] of lockTimeChoices) select.append(this.option(seconds, label));
    select.addEventListener("change", () => void this.saveLockPolicy(Number(select.value)));
    section.append(this.settingControl("Sperren nach", select));
    return section;
  }

  private option(seconds: number, label: string): HTMLOptionElement {
    const o = this.doc.createElement("option");
    o.value = String(seconds);
    o.textContent = label;
    return o;
  }

  private async loadLockPolicy(): Promise<void> {
    const select = this.lockSelect;
    const read = this.bindings.LockAfterSeconds;
    if (!select || !read) return;
    let seconds: number;
    try {
      seconds = await read();
    } catch {
      return;
    }
    if (!Array.from(select.options).some((o) => Number(o.value) === seconds)) {
      select.append(this.option(seconds, `${seconds} Sekunden`));
    }
    select.value = String(seconds);
  }

  private async saveLockPolicy(seconds: number): Promise<void> {
    try {
      if (!this.bindings.SetLockAfterSeconds) throw new Error(unavailable);
      await this.bindings.SetLockAfterSeconds(seconds);
    } catch (err) {
      this.status(`Sperrfrist nicht übernommen: ${errorText(err)}`, true);
      await this.loadLockPolicy();
    }
  }

  private suggestionsSection(): HTMLElement {
    const section = this.emptySection("Vorschläge");
    const box = (this.probeBox = this.doc.createElement("input"));
    box.type = "checkbox";
    box.className = "probe-remote";
    box.checked = true;
    box.addEventListener("change", () => void this.saveProbePolicy(box));
    const row = this.make("label", "settings-control settings-check");
    row.append(box, this.make("span", "", "Server nach Pfaden und Verlauf fragen"));
    section.append(row);
    return section;
  }

  private async loadProbePolicy(): Promise<void> {
    const box = this.probeBox;
    if (!box) return;
    try {
      if (!this.bindings.ProbeRemote) throw new Error(unavailable);
      box.checked = await this.bindings.ProbeRemote();
    } catch {
      box.checked = true;
    }
  }

  private async saveProbePolicy(box: HTMLInputElement): Promise<void> {
    const on = box.checked;
    try {
      if (!this.bindings.SetProbeRemote) throw new Error(unavailable);
      await this.bindings.SetProbeRemote(on);
      this.status(
        on
          ? "Pfade und Verlauf werden wieder vom Server geholt."
          : "Es geht kein Kommando mehr an den Server. Vorschlaege kommen nur noch aus der Wissensbasis.",
      );
    } catch (err) {
      box.checked = !on;
      this.status(`Einstellung nicht gespeichert: ${errorText(err)}`, true);
    }
  }
}
