// The main window's controller: starts the page in a fixed order and owns
// the state that the views share. Views are plain DOM classes that get a
// root element and callbacks into this controller.

import { ActivityTracker, OverlayPublisher, type ActivityItem } from "./frame/activity";
import { JokeBreak, JokeNotification, jokeBreakStored, storeJokeBreak } from "./fun/jokebreak";
import { AgentRequests, toLocalAgentEvent } from "./frame/agentevents";
import { AppearanceStore, type TerminalAppearance } from "./terminal/appearance";
import { subscribeBackendEvents, type BackendEvent, type EventHandler } from "./core/events";
import { initLocale, localeChangedEvent } from "./core/i18n";
import { LocalShellLaunches } from "./connect/launches";
import { fallbackPlatform, platformAttribute, toPlatformInfo, type PlatformInfo } from "./core/platform";
import type { SavedHost, SessionLog, UpdateState, WireGuardProfiles, WireGuardRules } from "./core/bindings.gen";
import { PortableData } from "./vault/portabledata";
import { TerminalRoad, type RoadBindings } from "./connect/road";
import { addResizeFrame, installDragArea, installDropGuard, requireElement, writeSkeleton } from "./frame/skeleton";
import type { PanelName, SettingsBindings } from "./settings/settingscard";
import { SettingsOpener } from "./settings/settingsloader";
import { teamMethods, type TeamBindings } from "./settings/teamtypes";
import { loadBundle } from "./core/bundles";
import { WindowCommands } from "./frame/commands";
import { SystemTour } from "./frame/tour";
import { SplitPicker } from "./frame/splitpicker";
import { StatusCenter } from "./frame/statuscenter";
import { TabFrame } from "./frame/tabframe";
import type { ResizeEdge } from "./core/transport";
import { DomTranslator } from "./core/translator";
import { VaultRefresh } from "./vault/vaultrefresh";
import { VaultMenu } from "./vault/vaultmenu";
import { VaultTab, type VaultTabBindings } from "./vault/vaulttab";
import { VaultOrder } from "./vault/portable";
import { historySeed } from "./connect/newtab";
import { errorText } from "./core/status";
import { WindowBar } from "./frame/windowbar";
import { UpdateIndicator } from "./frame/updateindicator";
import { singleFlight, UpdateSchedule } from "./settings/updateschedule";
import { confirmBox } from "./core/dialogs";
import { LockScreen } from "./account/lockscreen";
import { showBrowserFailure } from "./account/signinwait";
import { LockPoll, type MasterView } from "./account/lockpoll";
import type { AccountBindings, DeviceKeyChange, SyncBindings } from "./account/accounttypes";
import { setWorkspacesEnabled, workspacesEnabled } from "./vault/portable";
import { SharedSessions, type SharedBindings } from "./sharing/sharedsessions";

// The desktop shell's page API (the runtime bundle).
export interface Runtime {
  onEvent(name: string, listener: (data: unknown) => void): () => void;
  eventsReady(): void;
  startDrag(): void;
  startResize(edge: ResizeEdge): void;
  minimise(): void;
  toggleMaximise(): void;
  quit(): void;
  openURL?(url: string): void;
}

// The bound methods the controller itself calls. The account and sync
// methods are there once the back end binds them: the generated wrappers
// decide, so a view offers only what exists.
export interface ControllerBindings extends AccountBindings, Omit<SyncBindings, "WorkspacesEnabled" | "SetWorkspacesEnabled">, Partial<TeamBindings> {
  Master?(): Promise<MasterView>;
  UnlockInterface?(pin: string): Promise<void>;
  UnlockInterfaceWithDevice?(): Promise<void>;
  MigrateAccountUnlock?(password: string): Promise<void>;
  UseWithoutAccount?(): Promise<void>;
  Platform(): Promise<unknown>;
  SetLocale(locale: string): Promise<unknown>;
  TakeLocalShellLaunches(): Promise<unknown>;
  Disconnect(id: string): Promise<unknown>;
  LockAfterSeconds?(): Promise<number>;
  SetLockAfterSeconds?(seconds: number): Promise<void>;
  LockAllVaults?(): Promise<void>;
  SessionLogs?(): Promise<SessionLog[] | null>;
  UpdateStatus?(): Promise<UpdateState>;
  CheckForUpdates?(): Promise<UpdateState>;
  DownloadUpdate?(): Promise<UpdateState>;
  InstallUpdate?(): Promise<void>;
  OpenPatchlog?(): Promise<void>;
  ActiveSessionCount?(): Promise<number>;
  ExportDiagnosticLogs?(report: string): Promise<string>;
  SendDiagnosticLogs?(report: string, version: string): Promise<void>;
  PublishActivityOverlay?(state: string): Promise<void>;
  OpenActivityOverlay?(): Promise<void>;
  FunJokes?(): Promise<string[] | null>;
}

// What plain QA mode shows in the overlay from the start, so the overlay can
// be tried without running anything.
export function demonstrationItems(now: number): ActivityItem[] {
  const min = 60_000;
  return [
    { id: "qa:terminal", kind: "terminal", title: "web-01", detail: "ssh deploy@web-01", state: "running", startedAt: now - 3 * min, updatedAt: now, target: "vaults" },
    { id: "qa:agent", kind: "agent", title: "Codex", detail: "Codex · Agent arbeitet", state: "running", startedAt: now - 42_000, updatedAt: now, target: "vaults" },
    { id: "qa:project", kind: "project", title: "velmorane-designlabor", detail: "git pull", state: "success", startedAt: now - 9 * min, updatedAt: now - 2 * min, target: "" },
    { id: "qa:backup", kind: "terminal", title: "backup-02", detail: "rsync /srv backup-02:", state: "error", startedAt: now - 75 * min, updatedAt: now - 12 * min, target: "" },
  ];
}

// "off" switches automatic installer downloads off; absent means on.
export const automaticUpdatesKey = "velmorane.automatic-updates.v1";

// What the terminal road and the New-Tab pages call, and where their saved
// hosts come from.
export interface TerminalBindings extends RoadBindings, VaultTabBindings, Partial<Omit<SharedBindings, "ClipboardWriteText">> {
  WireGuardProfiles?(): Promise<WireGuardProfiles>;
  VaultWireGuardRules?(vaultId: string): Promise<WireGuardRules>;
  ChooseWireGuardFiles?(): Promise<string[]>;
  AddWireGuardProfiles?(vaultId: string, paths: string[]): Promise<void>;
  RemoveWireGuardProfile?(vaultId: string, path: string): Promise<void>;
  SetWireGuardDefault?(vaultId: string, path: string, direct: boolean): Promise<void>;
  SavePortableRecord(vaultId: string, kind: string, itemId: string, payload: string): Promise<void>;
  DeletePortableRecord(vaultId: string, kind: string, itemId: string): Promise<void>;
}

// A view whose content follows the vaults.
export interface VaultView {
  refresh(): Promise<void>;
  // The vault tab: shows one project.
  showProject?(id: string): void;
  // The vault tab: shows one of its areas (hosts, keychain, logs, …).
  showArea?(area: string): void;
}

// Shows the stages of one traced connection attempt.
export interface ProgressPanel {
  update(event: Record<string, unknown>): void;
}

export class Controller {
  platform: PlatformInfo;
  readonly tracker = new ActivityTracker();
  readonly agents = new AgentRequests(this.tracker);
  readonly progressPanels = new Map<string, ProgressPanel>();
  readonly launches: LocalShellLaunches;
  readonly vaultRefresh: VaultRefresh;
  // The views that reload on "vaults:changed": the vault tab, and the
  // settings dialog while it is open.
  vaultTab: VaultView | null = null;
  vault: VaultTab | null = null;
  settingsDialog: VaultView | null = null;
  tabs: TabFrame | null = null;
  road: TerminalRoad | null = null;
  private shared: SharedSessions | null = null;
  // The selected vault's snippets and workspaces.
  portable: PortableData | null = null;
  // Set by the vault tab: opens its host dialog with a draft and the secret
  // typed for the connection it came from.
  openHostDraft: ((draft: Record<string, unknown>, secret: { password: string; passphrase: string }) => void) | null = null;
  picker: SplitPicker | null = null;
  commands: WindowCommands | null = null;
  settings: SettingsOpener | null = null;
  lockScreen: LockScreen | null = null;
  lockPoll: LockPoll | null = null;
  tour: SystemTour | null = null;
  jokes: JokeBreak | null = null;

  updateIndicator: UpdateIndicator | null = null;
  updateSchedule: UpdateSchedule | null = null;
  private statusCenter: StatusCenter | null = null;
  private translator: DomTranslator | null = null;
  private readonly handlers = new Map<BackendEvent, EventHandler>();
  private readonly cleanups: Array<() => void> = [];
  private tornDown = false;

  constructor(
    private readonly win: Window,
    private readonly runtime: Runtime,
    private readonly bindings: ControllerBindings,
    private readonly terminalBindings: TerminalBindings | null = null,
  ) {
    this.platform = fallbackPlatform(win.navigator.platform);
    this.launches = new LocalShellLaunches(() => this.bindings.TakeLocalShellLaunches(), this.status);
    this.vaultRefresh = new VaultRefresh(() => this.refreshVaultViews());
    this.handlers.set("connection:progress", (data) => this.routeProgress(data));
    this.handlers.set("app:open-local-shell", () => void this.launches.request());
    this.handlers.set("localagent:event", (data) => {
      const event = toLocalAgentEvent(data);
      if (event) this.agents.handle(event);
    });
    this.handlers.set("vaults:changed", () => this.vaultRefresh.changed());
    this.handlers.set("account:browser-failed", (data) => showBrowserFailure(data));
    this.handlers.set("shared-session:event", (data) => this.shared?.handle(data));
    this.handlers.set("activity:open", (data) => {
      if (typeof data === "string") this.openActivity(data);
    });
    this.handlers.set("hostkey:confirm", (data) => {
      const q = data as Record<string, unknown> | null;
      if (!q || typeof q.id !== "string") return;
      this.road?.hostKeyQuestion({ id: q.id, hostport: String(q.hostport ?? ""), fingerprint: String(q.fingerprint ?? "") });
    });
  }

  // Reports to the user: errors stand out and stay longer; record = false
  // keeps passing hints out of the history; an empty text clears.
  readonly status = (text: string, error = false, record = true): void => {
    if (this.statusCenter) this.statusCenter.set(text, error, record);
    else if (text) (error ? console.error : console.info)(`velmorane: ${text}`);
  };

  // Lets a view take over one of the back end's events.
  handle(name: BackendEvent, handler: EventHandler): void {
    this.handlers.set(name, handler);
  }

  async start(): Promise<void> {
    const doc = this.win.document;
    // The back end's own boxes speak the page's language; nothing waits for
    // it to hear of it.
    const tellLocale = (locale: string) => void this.bindings.SetLocale(locale).catch(() => {});
    tellLocale(initLocale(doc));
    const onLocale = (ev: Event) => tellLocale(String((ev as CustomEvent).detail));
    this.win.addEventListener(localeChangedEvent, onLocale);
    this.cleanups.push(() => this.win.removeEventListener(localeChangedEvent, onLocale));

    try {
      this.platform = toPlatformInfo(await this.bindings.Platform());
    } catch {
      // The browser's own platform string decides the layout then.
    }
    doc.documentElement.dataset.platform = platformAttribute(this.platform.os);
    doc.documentElement.dataset.elevated = String(this.platform.elevated);

    this.cleanups.push(installDropGuard(this.win));

    const { shell, menuWrap } = writeSkeleton(requireElement(doc, "#app"));
    this.translator = new DomTranslator(doc.body);
    const mac = this.platform.os === "darwin";
    if (!mac) addResizeFrame(doc, (edge) => this.runtime.startResize(edge));
    this.cleanups.push(installDragArea(doc, () => this.runtime.startDrag()));

    const picker = (this.picker = new SplitPicker(doc.body));
    const windowBar = new WindowBar(
      doc,
      {
        onMinimise: () => this.runtime.minimise(),
        onToggleMaximise: () => this.runtime.toggleMaximise(),
        onClose: () => this.runtime.quit(),
      },
      { elevated: this.platform.elevated, mac },
    );
    this.startUpdates(windowBar);
    const tabs = (this.tabs = new TabFrame({
      shell,
      lead: menuWrap,
      trail: windowBar.element,
      picker,
      tracker: this.tracker,
      bindings: this.bindings,
      status: this.status,
      toggleMaximise: () => this.runtime.toggleMaximise(),
    }));

    if (this.terminalBindings) this.startRoad(tabs);
    this.startLockScreen();
    this.startCommands(tabs, menuWrap);

    this.cleanups.push(subscribeBackendEvents(this.runtime.onEvent, (name) => this.handlers.get(name)));
    this.runtime.eventsReady();
    this.lockPoll?.start();

    const statusEl = doc.createElement("div");
    statusEl.id = "status";
    shell.append(statusEl);
    // macOS has no window bar buttons: the history button stays in the
    // status center there.
    this.statusCenter = new StatusCenter(requireElement(shell, "#status"), {
      historyHost: mac ? null : windowBar.indicators,
    });

    this.startOverlayPublisher();

    this.win.addEventListener("beforeunload", () => this.tearDown(), { once: true });

    tabs.render();
    tabs.showActive();
    void this.launches.request();
    // After the launch queue's first take has gone out: the back end's
    // queue is asked first.
    this.win.setTimeout(() => void this.reloadHosts(), 0);

    const notification = new JokeNotification(doc.body);
    const jokes = (this.jokes = new JokeBreak({
      load: () => (this.bindings.FunJokes ? this.bindings.FunJokes() : Promise.resolve([])),
      show: (joke) => notification.show(joke),
    }));
    jokes.setEnabled(jokeBreakStored(this.storage()));
    this.cleanups.push(() => {
      jokes.setEnabled(false);
      notification.close();
    });
  }

  private storage(): Storage | null {
    try {
      return this.win.localStorage;
    } catch {
      return null;
    }
  }

  // The overlay window reads what the tracker holds; plain QA mode starts
  // with a few items to look at.
  private startOverlayPublisher(): void {
    const publish = this.bindings.PublishActivityOverlay;
    if (publish) {
      const publisher = new OverlayPublisher((text) => publish(text), this.status);
      this.cleanups.push(this.tracker.subscribe(publisher.listener));
    }
    if (this.platform.qa && !this.platform.qaLive) this.tracker.replace(demonstrationItems(Date.now()));
  }

  // The settings switch of the joke break.
  setJokeBreakEnabled(on: boolean): void {
    storeJokeBreak(this.storage(), on);
    this.jokes?.setEnabled(on);
  }

  // The global terminal appearance, for the settings dialog: setting it
  // stores it and applies it to every terminal and its workspace.
  terminalAppearance(): TerminalAppearance {
    return this.road?.tools.terminalAppearance() ?? new AppearanceStore().load();
  }

  setTerminalAppearance(record: TerminalAppearance): void {
    if (this.road) this.road.tools.setTerminalAppearance(record);
    else new AppearanceStore().save(record);
  }

  tearDown(): void {
    if (this.tornDown) return;
    this.tornDown = true;
    this.lockPoll?.stop();
    this.updateSchedule?.stop();
    this.updateIndicator?.dispose();
    this.statusCenter?.dispose();
    this.tabs?.dispose();
    for (const item of this.tabs?.registry.clear() ?? []) {
      if (item.value.kind !== "terminal") continue;
      void this.bindings.Disconnect(item.value.sessionId).catch(() => {});
      item.value.term.dispose();
    }
    this.commands?.dispose();
    this.tour?.close();
    this.settings?.close();
    this.translator?.destroy();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  // On Linux the system's package manager installs updates: nothing is
  // downloaded on its own and the indicator offers no install.
  get updatesManagedExternally(): boolean {
    return this.platform.os === "linux";
  }

  automaticUpdates(): boolean {
    try {
      return this.win.localStorage.getItem(automaticUpdatesKey) !== "off";
    } catch {
      return true;
    }
  }

  setAutomaticUpdates(on: boolean): void {
    try {
      if (on) this.win.localStorage.removeItem(automaticUpdatesKey);
      else this.win.localStorage.setItem(automaticUpdatesKey, "off");
    } catch {
      // Storage refused: the switch holds for this page only.
    }
    if (on) void this.updateSchedule?.run();
  }

  readonly downloadUpdate = singleFlight(async () => {
    if (!this.bindings.DownloadUpdate) throw new Error("In dieser Version nicht verfügbar.");
    return this.bindings.DownloadUpdate();
  });

  private installQuestion: Promise<boolean> | null = null;

  // Asks first; true when the installer started.
  installUpdate(): Promise<boolean> {
    this.installQuestion ??= (async () => {
      const count = (await this.bindings.ActiveSessionCount?.().catch(() => 0)) ?? 0;
      const ok = await confirmBox(
        {
          title: "Update installieren?",
          message:
            count > 0
              ? `Es sind noch ${count} ${count === 1 ? "Session" : "Sessions"} geöffnet. Beim Update werden alle Verbindungen getrennt. Velmorane wird anschließend neu gestartet.`
              : "Velmorane wird geschlossen, aktualisiert und anschließend neu gestartet.",
          confirmText: count > 0 ? "Sessions schließen und installieren" : "Installieren und neu starten",
        },
        this.win.document.body,
      );
      if (!ok) return false;
      if (!this.bindings.InstallUpdate) throw new Error("In dieser Version nicht verfügbar.");
      await this.bindings.InstallUpdate();
      return true;
    })().then(
      (started) => {
        if (!started) this.installQuestion = null;
        return started;
      },
      (err: unknown) => {
        this.installQuestion = null;
        throw err;
      },
    );
    return this.installQuestion;
  }

  private startUpdates(windowBar: WindowBar): void {
    const b = this.bindings;
    if (!b.CheckForUpdates) return;
    const external = this.updatesManagedExternally;
    const indicator = (this.updateIndicator = new UpdateIndicator(windowBar.indicators, {
      managedExternally: external,
      onInstall: () => this.installUpdate(),
      ...(external ? {} : { onDownload: () => this.downloadUpdate() }),
    }));
    const doc = this.win.document;
    const schedule = (this.updateSchedule = new UpdateSchedule({
      check: () => b.CheckForUpdates!(),
      ...(b.UpdateStatus ? { status: () => b.UpdateStatus!() } : {}),
      download: () => this.downloadUpdate(),
      onState: (state, announce) => indicator.setState(state, announce),
      automaticDownloads: () => !external && this.automaticUpdates(),
      qa: this.platform.qa,
      visible: () => doc.visibilityState !== "hidden",
      now: () => Date.now(),
      log: (message, err) => console.warn(message, err),
      timers: this.win,
    }));
    const wake = () => schedule.wake();
    this.win.addEventListener("focus", wake);
    this.win.addEventListener("online", wake);
    doc.addEventListener("visibilitychange", wake);
    this.cleanups.push(() => {
      this.win.removeEventListener("focus", wake);
      this.win.removeEventListener("online", wake);
      doc.removeEventListener("visibilitychange", wake);
    });
    schedule.start();
  }

  // The lock screen covers the window until the vaults can be used. Without
  // the account methods no one could get past it, so it waits for them.
  private startLockScreen(): void {
    const b = this.bindings;
    const master = b.Master;
    const vault = this.vault;
    if (!master || !b.LoginWithOIDC || !vault) return;
    const doc = this.win.document;
    const poll = () => void this.lockPoll?.refresh();
    const reloadVaults = async (failure: string) => {
      try {
        await vault.refresh();
      } catch (err) {
        this.status(`${failure}: ${errorText(err)}`, true);
      }
    };
    const screen = (this.lockScreen = new LockScreen(
      doc.body,
      {
        onCancelLogin: async () => {
          if (!b.CancelLogin) throw new Error("In dieser Version nicht verfügbar.");
          await b.CancelLogin();
        },
        copyText: async (text) => {
          if (!b.ClipboardWriteText) throw new Error("In dieser Version nicht verfügbar.");
          await b.ClipboardWriteText(text);
        },
        onAccountLogin: async (server, device) => {
          await b.LoginWithOIDC!(server, device);
          await this.lockPoll?.refresh();
          await reloadVaults("Vaults konnten nach der Anmeldung nicht geladen werden");
        },
        onUnlockInterface: async (pin) => {
          if (!b.UnlockInterface) throw new Error("In dieser Version nicht verfügbar.");
          await b.UnlockInterface(pin);
          await vault.refresh();
          await this.lockPoll?.refresh();
        },
        onUnlockDevice: async () => {
          if (!b.UnlockInterfaceWithDevice) throw new Error("In dieser Version nicht verfügbar.");
          await b.UnlockInterfaceWithDevice();
          await vault.refresh();
          await this.lockPoll?.refresh();
        },
        ...(b.AccountStatus ? { pinWait: async () => (await b.AccountStatus!()).pinRetrySeconds } : {}),
        onMigrate: async (password) => {
          if (!b.MigrateAccountUnlock) throw new Error("In dieser Version nicht verfügbar.");
          await b.MigrateAccountUnlock(password);
          await this.lockPoll?.refresh();
          await reloadVaults("Vaults konnten nach der Migration nicht geladen werden");
        },
        ...(b.UseWithoutAccount
          ? {
              onUseWithoutAccount: async () => {
                await b.UseWithoutAccount!();
                await this.lockPoll?.refresh();
                await reloadVaults("Vault-Daten konnten nicht geladen werden");
              },
            }
          : {}),
      },
      { platformName: this.win.navigator.platform },
    ));
    this.lockPoll = new LockPoll(
      screen,
      {
        Master: () => master(),
        ...(b.AccountStatus ? { AccountStatus: () => b.AccountStatus!() } : {}),
        ...(b.ImportAccountVaults ? { ImportAccountVaults: () => b.ImportAccountVaults!() } : {}),
      },
      {
        vaultCount: () => vault.vaults().length,
        refresh: () => vault.refresh(),
        createFirstVault: (name) => vault.createFirstVault(name),
      },
      this.win,
    );
    this.afterVaultRefresh = poll;
    // Refused while the window was locked: the launches handed over by a
    // second start, and the connection history.
    this.lockPoll.onUnlocked = () => {
      void this.launches.request();
      void this.road?.reloadHistory();
    };
  }

  // Run after every refresh of the vault list: the lock poll.
  private afterVaultRefresh: (() => void) | null = null;

  // A device key that changed under a known device is told once, where the
  // user looks first; confirming it is the Vaults panel's, with the whole
  // fingerprint beside the button.
  private readonly toldKeyChanges = new Set<string>();
  private async noticeDeviceKeyChanges(): Promise<void> {
    const read = this.bindings.DeviceKeyChanges;
    if (!read) return;
    let changes: DeviceKeyChange[];
    try {
      changes = (await read()) ?? [];
    } catch {
      return; // the interface is locked, or the store is not open yet
    }
    for (const c of changes) {
      const key = `${c.deviceId}\n${c.fingerprint}`;
      if (this.toldKeyChanges.has(key)) continue;
      this.toldKeyChanges.add(key);
      this.status(`Neuer Schlüssel für „${c.deviceName || c.deviceId}“: ${c.fingerprint}. Bestätige ihn unter Einstellungen → Vaults, bevor das Gerät Vault-Schlüssel erhält.`, true);
    }
  }

  // The account and sync methods the back end binds, for the settings card.
  private accountSettingsBindings(): AccountBindings & SyncBindings {
    const b = this.bindings;
    const out: AccountBindings & SyncBindings = {};
    const names = [
      "AccountStatus",
      "LoginWithOIDC",
      "LogoutAccount",
      "SetInterfaceLock",
      "SetDeviceUnlock",
      "ImportAccountVaults",
      "ServerSyncState",
      "RunServerSync",
      "ServerSyncConflict",
      "ResolveServerSyncConflict",
      "ExportSyncPackage",
      "ImportSyncPackage",
      "ExportRecoveryKit",
      "ImportRecoveryKit",
      "DeviceKeyChanges",
      "ConfirmDeviceKey",
    ] as const;
    for (const name of names) {
      const fn = b[name] as ((...args: unknown[]) => Promise<unknown>) | undefined;
      if (fn) (out as Record<string, unknown>)[name] = (...args: unknown[]) => fn(...args);
    }
    if (b.AccountStatus) out.OpenAccountPortal = (view: string) => this.openAccountPortal(view);
    return out;
  }

  // The team manager's calls, only when the back end binds every one.
  private teamSettingsBindings(): { Team?: TeamBindings } {
    const b = this.bindings;
    if (!teamMethods.every((name) => b[name])) return {};
    const team = {} as Record<string, unknown>;
    for (const name of teamMethods) {
      const fn = b[name] as (...args: unknown[]) => Promise<unknown>;
      team[name] = (...args: unknown[]) => fn(...args);
    }
    return { Team: team as unknown as TeamBindings };
  }

  // The account web site of the signed-in server.
  async openAccountPortal(view = "overview"): Promise<void> {
    const server = ((await this.bindings.AccountStatus?.())?.serverUrl ?? "").trim().replace(/\/+$/, "");
    if (!server) {
      this.status("Für die Account-Website ist noch kein Server eingerichtet.", true);
      return;
    }
    this.runtime.openURL?.(`${server}/account/?view=${encodeURIComponent(view)}`);
  }

  private startRoad(tabs: TabFrame): void {
    const doc = this.win.document;
    const b = this.terminalBindings!;
    const portable = (this.portable = new PortableData(
      {
        list: (vaultId, kind) => b.PortableRecords(vaultId, kind),
        save: (vaultId, kind, id, payload) => b.SavePortableRecord(vaultId, kind, id, payload),
        remove: (vaultId, kind, id) => b.DeletePortableRecord(vaultId, kind, id),
      },
      this.win.localStorage,
      this.status,
      () => this.road?.renderPages(),
      this.win,
    ));
    const road = (this.road = new TerminalRoad({
      frame: tabs,
      bindings: this.terminalBindings!,
      status: this.status,
      tracker: this.tracker,
      progressPanels: this.progressPanels,
      overlayRoot: doc.body,
      deviceUser: this.platform.deviceUser,
      elevated: this.platform.elevated,
      saveHost: (draft, secret) => {
        const vaults = tabs.registry.all().find((t) => t.value.kind === "vault");
        if (vaults) tabs.activate(vaults.key);
        this.openHostDraft?.(draft, secret);
      },
      snippets: {
        list: () => portable.snippets.list(),
        save: (snippet) => portable.saveSnippet(snippet),
        remove: (id) => portable.removeSnippet(id),
      },
      historyChanged: (list) => this.vault?.setHistory(list),
      workspaces: {
        list: () => portable.workspaces.list(),
        lastSession: () => portable.workspaces.lastSession(),
        save: (draft) => portable.saveWorkspace(draft),
        remove: (id) => portable.removeWorkspace(id),
      },
      globalShortcut: (ev) => this.commands?.handleShortcut(ev) ?? false,
    }));
    this.startVaultTab(tabs, road, portable);
    this.startSharedSessions(tabs, road);
    this.launches.opener = async (folder) => {
      await road.openLocal({ ...(folder ? { directory: folder } : {}), tabKey: tabs.openNewTab().key });
    };
  }

  // Sharing a terminal and joining another's: the toolbar's share button,
  // the app menu and the palette open the card.
  private startSharedSessions(tabs: TabFrame, road: TerminalRoad): void {
    const b = this.terminalBindings!;
    const { StartSharedSession, StopSharedSession, AnswerSharedSessionControl, RequestSharedSessionControl, JoinSharedSession } = b;
    if (!StartSharedSession || !StopSharedSession || !AnswerSharedSessionControl || !RequestSharedSessionControl || !JoinSharedSession) return;
    const shared = (this.shared = new SharedSessions(this.win.document.body, {
      bindings: {
        StartSharedSession: (id) => StartSharedSession(id),
        StopSharedSession: (id) => StopSharedSession(id),
        AnswerSharedSessionControl: (id, viewer, allowed) => AnswerSharedSessionControl(id, viewer, allowed),
        RequestSharedSessionControl: (id, participant, name) => RequestSharedSessionControl(id, participant, name),
        JoinSharedSession: (code, cols, rows) => JoinSharedSession(code, cols, rows),
        ClipboardWriteText: (text) => b.ClipboardWriteText(text),
      },
      tabs: tabs.registry,
      status: this.status,
      openViewer: (connect) =>
        road.openTerminal({
          connect: (size) => connect(size.cols, size.rows),
          label: { user: "view", host: "Shared Session", label: "Shared Session" },
          recipe: { kind: "shared" },
        }),
    }));
    road.tools.share = (key) => shared.open(key);
  }

  // The app menu, the palette, the shortcuts, the settings dialog and the
  // tour: every way to reach the window's functions.
  private startCommands(tabs: TabFrame, menuWrap: HTMLElement): void {
    const doc = this.win.document;
    const b = this.bindings;
    const tb = this.terminalBindings;
    const road = this.road;
    const settingsBindings: SettingsBindings = {
      TerminalAppearance: () => this.terminalAppearance(),
      SetTerminalAppearance: (look) => this.setTerminalAppearance(look),
      ...(b.LockAfterSeconds ? { LockAfterSeconds: () => b.LockAfterSeconds!() } : {}),
      ...(b.SetLockAfterSeconds ? { SetLockAfterSeconds: (s: number) => b.SetLockAfterSeconds!(s) } : {}),
      ...(b.SessionLogs ? { SessionLogs: () => b.SessionLogs!() } : {}),
      ...(b.UpdateStatus ? { UpdateStatus: () => b.UpdateStatus!() } : {}),
      ...(b.CheckForUpdates ? { CheckForUpdates: () => b.CheckForUpdates!() } : {}),
      ...(b.DownloadUpdate ? { DownloadUpdate: () => this.downloadUpdate() } : {}),
      ...(b.InstallUpdate ? { InstallUpdate: () => this.installUpdate() } : {}),
      AutomaticUpdates: () => this.automaticUpdates(),
      SetAutomaticUpdates: (on: boolean) => this.setAutomaticUpdates(on),
      OnUpdateState: (state: UpdateState, announce: boolean) => this.updateIndicator?.setState(state, announce),
      UpdatesManagedExternally: this.updatesManagedExternally,
      ...(b.OpenPatchlog ? { OpenPatchlog: () => b.OpenPatchlog!() } : {}),
      ...(b.ExportDiagnosticLogs ? { ExportDiagnosticLogs: (r: string) => b.ExportDiagnosticLogs!(r) } : {}),
      ...(b.SendDiagnosticLogs ? { SendDiagnosticLogs: (r: string, v: string) => b.SendDiagnosticLogs!(r, v) } : {}),
      StatusMessages: () => (this.statusCenter?.snapshot() ?? []).map((e) => ({ text: e.text, error: e.error, createdAt: e.createdAt })),
      PlatformName: () => this.platform.os,
      FlatJokeBreakEnabled: async () => jokeBreakStored(this.storage()),
      SetFlatJokeBreakEnabled: async (on: boolean) => this.setJokeBreakEnabled(on),
      ...(tb ? { Vaults: () => tb.Vaults(), SSHAgentStatus: () => tb.SSHAgentStatus() } : {}),
      ...this.accountSettingsBindings(),
      ...this.teamSettingsBindings(),
      WorkspacesEnabled: () => workspacesEnabled(this.win.localStorage),
      SetWorkspacesEnabled: (on: boolean) => setWorkspacesEnabled(this.win.localStorage, on, this.win),
      ...(tb ? { ClearSessionLogs: () => tb.ClearSessionLogs() } : {}),
      ...(tb?.WireGuardProfiles && tb.VaultWireGuardRules && tb.ChooseWireGuardFiles && tb.AddWireGuardProfiles && tb.RemoveWireGuardProfile && tb.SetWireGuardDefault
        ? {
            WireGuard: {
              profiles: () => tb.WireGuardProfiles!(),
              vaults: () => tb.Vaults(),
              rules: (id: string) => tb.VaultWireGuardRules!(id),
              choose: () => tb.ChooseWireGuardFiles!(),
              add: (id: string, paths: string[]) => tb.AddWireGuardProfiles!(id, paths),
              remove: (id: string, path: string) => tb.RemoveWireGuardProfile!(id, path),
              setDefault: (id: string, path: string, direct: boolean) => tb.SetWireGuardDefault!(id, path, direct),
            },
          }
        : {}),
      ...(tb && this.vault
        ? { Keys: (id: string) => tb.Keys(id), Identities: (id: string) => tb.Identities(id), OpenVaultArea: (area: string, id?: string) => this.openVaultArea(area, id) }
        : {}),
    };
    const settings = (this.settings = new SettingsOpener(
      () => loadBundle("settingscard"),
      (module) => new module.SettingsCard(doc.body, settingsBindings, this.status),
      this.status,
    ));
    this.settingsDialog = { refresh: () => settings.refresh() };
    const tour = (this.tour = new SystemTour(doc.body, { prepareStep: (d) => this.prepareTourStep(d) }));
    this.commands = new WindowCommands(menuWrap, {
      tabs,
      status: this.status,
      quit: () => this.runtime.quit(),
      openSettings: () => void settings.open(),
      startTour: () => tour.open(),
      ...(b.OpenActivityOverlay ? { openActivityOverlay: () => b.OpenActivityOverlay!() } : {}),
      ...(this.shared ? { openSharedSessions: () => this.shared!.open() } : {}),
      // Through the vault tab, which reports a failure and shows the locked state.
      ...(this.vault ? { lockAllVaults: () => this.vault!.lockAll() } : b.LockAllVaults ? { lockAllVaults: () => b.LockAllVaults!() } : {}),
      ...(road
        ? {
            // In the last New-Tab tab while it is untouched, without
            // bringing it forward; else in a tab of its own.
            openLocal: () => {
              const last = tabs.registry.get(tabs.lastNewTabKey);
              const untouched = last?.value.kind === "new" && !last.value.page?.touched;
              void road.openLocal(untouched ? { tabKey: last.key } : {});
            },
            openTelnet: () => road.protocolDialog.openTelnet(),
            openSerial: () => road.protocolDialog.openSerial(),
            savedHosts: () => road.savedHosts(),
            unsavedHistory: () => road.unsavedHistory(),
            openSaved: (host: SavedHost) => void road.openSaved(host),
            openHistory: (entry) => road.openHistoryEntry(entry),
          }
        : {}),
    });
  }

  // Selects the vault when given, shows the area and brings up the Vaults tab.
  private openVaultArea(area: string, vaultId?: string): void {
    const vault = this.vault;
    const tabs = this.tabs;
    if (!vault || !tabs) return;
    if (vaultId && vaultId !== vault.selectedVaultId()) vault.selectVault(vaultId);
    vault.showArea(area);
    const item = tabs.registry.all().find((t) => t.value.kind === "vault");
    if (item) tabs.activate(item.key);
  }

  // Brings a tour step's element on screen.
  private async prepareTourStep(destination: string): Promise<void> {
    const menu = this.commands?.menu;
    const settings = this.settings;
    const tabs = this.tabs;
    const inMenu = destination === "settings" || destination === "shared-sessions" || destination === "activity";
    const inSettings = destination.startsWith("settings-");
    if (!inMenu) menu?.close();
    if (destination !== "settings" && !inSettings) settings?.close();
    const show = (kind: "vault" | "sftp") => {
      const item = tabs?.registry.all().find((t) => t.value.kind === kind);
      if (item) tabs!.activate(item.key);
    };
    if (destination === "sftp") return show("sftp");
    if (inMenu) {
      this.win.requestAnimationFrame(() => menu?.open());
      return;
    }
    if (inSettings) {
      const panel = destination.slice("settings-".length) as PanelName;
      const nav = this.win.document.querySelector<HTMLElement>(`.settings-nav-item[data-settings-panel="${panel}"]`);
      if (settings?.isOpen && nav) nav.click();
      else await settings?.open(panel);
      return;
    }
    if (destination === "overview" || destination === "new-tab" || destination === "terminal-tools") return;
    const areas: Record<string, string> = {
      projects: "projects",
      "project-settings": "projects",
      keychain: "keychain",
      knownhosts: "knownhosts",
      network: "forwarding",
      logs: "logs",
      workspaces: "workspaces",
      snippets: "snippets",
    };
    this.vaultTab?.showArea?.(areas[destination] ?? "hosts");
    show("vault");
  }


  // The vault tab fills the Vaults tab's pane; its selection feeds the
  // New-Tab pages, the snippets and the workspaces.
  private startVaultTab(tabs: TabFrame, road: TerminalRoad, portable: PortableData): void {
    const doc = this.win.document;
    const b = this.terminalBindings!;
    const vaultItem = tabs.registry.all().find((t) => t.value.kind === "vault");
    if (!vaultItem) return;
    let identities: Parameters<TerminalRoad["setVaultData"]>[1] = [];
    let hosts: Parameters<TerminalRoad["setVaultData"]>[0] = [];
    const order = new VaultOrder(this.win.localStorage);
    // The New-Tab pages are hidden behind the vault tab while it loads; they
    // get its hosts and identities once the frame that shows them is out,
    // and once for the hosts and identities that arrive together. A hidden
    // window draws no frames, so it does not wait for one.
    let pushing = false;
    const pushVaultData = () => {
      if (pushing) return;
      pushing = true;
      const push = () =>
        this.win.setTimeout(() => {
          pushing = false;
          road.setVaultData(hosts, identities);
        });
      if (this.win.document.hidden) push();
      else this.win.requestAnimationFrame(push);
    };
    const menu = new VaultMenu(doc, {
      onSelect: (id) => vault.selectVault(id),
      onCreate: (name) => void vault.createVault(name),
      onMove: (id, step) => order.move(vault.vaults(), id, step),
      onRename: (id, name) => void vault.renameVault(id, name),
      onDelete: (id) => void vault.deleteVault(id),
      onLockAll: () => void vault.lockAll(),
    });
    const vault: VaultTab = (this.vault = new VaultTab(
      tabs.strip.pane(vaultItem.key),
      b,
      {
        onOpenHost: (h) => void road.openSaved(h),
        onConnectGroup: (list, split) => void road.connectGroup(list, split),
        onOpenLocalTerminal: () => void road.openLocal(),
        ...(!this.platform.elevated ? { onOpenAdminLocalTerminal: () => void road.openLocal({ elevated: true }) } : {}),
        onConnectTarget: (t) => road.startWizard(t.user ? { host: t.host, port: t.port, user: t.user } : { host: t.host, port: t.port }),
        onOpenHistory: (e) => road.startWizard(historySeed(e)),
        onDeleteHistory: (e) =>
          void b
            .DeleteHistoryEntry(e.host, e.user, e.port)
            .then(() => road.reloadHistory())
            .catch((err: unknown) => this.status(`Fehler: ${errorText(err)}`, true)),
        onVaultsChanged: (list) => {
          if (menu.isOpen) menu.update(order.sort(list), vault.selectedVaultId());
          this.afterVaultRefresh?.();
          void this.noticeDeviceKeyChanges();
        },
        onHostsChanged: (list, vaultId) => {
          hosts = list;
          pushVaultData();
          if (portable.selectedVault !== vaultId) void portable.selectVault(vaultId);
        },
        onIdentitiesChanged: (list) => {
          identities = list;
          pushVaultData();
        },
        onOpenTeamManagement: () => void this.settings?.open("team"),
        onStatus: (text, error) => this.status(text, error),
        // Unlocking belongs to the lock screen: the lock poll shows it when
        // the master is locked, and a refresh picks up what it unlocked.
        onUnlockWanted: () => void (this.lockPoll ? this.lockPoll.refresh() : vault.refresh()),
        ...(this.bindings.ImportRecoveryKit ? { onRecoveryKitWanted: () => void this.settings?.openRecovery() } : {}),
        snippets: {
          list: () => portable.snippets.list(),
          save: (input) => portable.saveSnippet(input),
          remove: (id) => portable.removeSnippet(id),
        },
        workspaces: {
          list: () => portable.workspaces.list(),
          lastSession: () => portable.workspaces.lastSession(),
          current: () => road.openSavedHosts(),
          save: (input) => {
            const w = portable.saveWorkspace(input);
            road.renderPages();
            return w;
          },
          remove: (id) => {
            portable.removeWorkspace(id);
            road.renderPages();
          },
          open: (refs) => void road.openWorkspace(refs, tabs.openNewTab().key),
        },
      },
      this.win.localStorage,
    ));
    this.vaultTab = vault;
    this.openHostDraft = (draft, secret) => vault.openHostDraft(draft, secret);
    tabs.hooks.vaultMenu = (anchor) => {
      if (menu.isOpen) menu.close();
      else menu.openAt(anchor, order.sort(vault.vaults()), vault.selectedVaultId());
    };
  }

  async reloadHosts(): Promise<void> {
    await this.vaultTab?.refresh();
    await this.road?.reloadHistory();
  }

  private async refreshVaultViews(): Promise<void> {
    await this.reloadHosts();
    await this.settingsDialog?.refresh();
  }

  // Where an activity points (the overlay, a launch with --activity-target).
  openActivity(target: string): void {
    const tabs = this.tabs;
    if (!tabs) return;
    const showVaults = () => {
      const vaults = tabs.registry.all().find((t) => t.value.kind === "vault");
      if (vaults) tabs.activate(vaults.key);
    };
    if (target === "vaults") {
      showVaults();
    } else if (target.startsWith("tab:")) {
      const key = target.slice("tab:".length).trim();
      if (tabs.registry.get(key)) tabs.activate(key);
      else this.status("Der zugehörige Tab ist nicht mehr geöffnet.");
    } else if (target.startsWith("project:")) {
      showVaults();
      this.vaultTab?.showProject?.(target.slice("project:".length).trim());
    }
  }

  private routeProgress(data: unknown): void {
    if (!data || typeof data !== "object") return;
    const event = data as Record<string, unknown>;
    if (typeof event.traceId !== "string") return;
    this.road?.progress(event as never);
    this.progressPanels.get(event.traceId)?.update(event);
  }
}
