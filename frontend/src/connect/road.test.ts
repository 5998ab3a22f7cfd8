// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ActivityTracker } from "../frame/activity";
import type { ConnectResponse, SavedHost } from "../core/bindings.gen";
import { PortableData } from "../vault/portabledata";
import { workspacesEnabledKey } from "../vault/portable";
import { groupReport, lastSessionKey, lastSessionList, TerminalRoad, type RoadBindings } from "./road";
import { SplitPicker } from "../frame/splitpicker";
import { TabFrame } from "../frame/tabframe";
import { savedHost } from "../vault/testhosts";
import { defaultWorkspaceName } from "../vault/workspacedialog";

// A stand-in for the lazily loaded terminal view.
class FakeSession {
  static all: FakeSession[] = [];
  cols = 80;
  rows = 24;
  attached: string[] = [];
  disposed = false;
  disconnect: (() => void) | null = null;
  constructor(readonly onResize: (cols: number, rows: number) => void) {
    FakeSession.all.push(this);
  }
  open() {}
  focus() {}
  refit() {}
  redraw() {}
  syncSize() {
    this.onResize(this.cols, this.rows);
  }
  broadcastInput() {}
  submittedLines: string[] = [];
  commandSubmitted(line: string) {
    this.submittedLines.push(line);
  }
  input: ((text: string) => void) | null = null;
  onInput(h: (text: string) => void) {
    this.input = h;
  }
  onScreenChange() {}
  onDisconnect(h: () => void) {
    this.disconnect = h;
  }
  blocks: unknown[] = [];
  configureCommandBlocks(context: unknown, eligible: boolean) {
    this.blocks = [context, eligible];
  }
  setCommandBlocks() {}
  applyAppearance() {}
  attach(r: ConnectResponse) {
    this.attached.push(r.sessionId);
  }
  reattach(r: ConnectResponse) {
    this.attached.push(r.sessionId);
  }
  dispose() {
    this.disposed = true;
  }
}

// A stand-in for the lazily loaded workspace around the view.
class FakeWorkspace {
  readonly viewport: HTMLElement;
  constructor(root: HTMLElement) {
    this.viewport = root.ownerDocument.createElement("div");
    root.replaceChildren(this.viewport);
  }
  setSplitActive() {}
  setBroadcastState() {}
  applyThemeSurface() {}
  refreshHistory() {}
  dispose() {}
}

vi.mock("../core/bundles", () => ({
  loadBundle: async () => ({ TerminalSession: FakeSession, TerminalWorkspace: FakeWorkspace, openLinkInBrowser: () => {} }),
}));

let calls: string[];
let resizes: string[];
let statuses: Array<[string, boolean]>;
let frame: TabFrame;
let road: TerminalRoad;
let tracker: ActivityTracker;
let bindings: RoadBindings;
let next = 0;
let saveHost: ReturnType<typeof vi.fn>;

const answer = (): ConnectResponse => ({ sessionId: `s${++next}`, wsUrl: "ws://x", token: "t" });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const host = (i: number, over: Partial<SavedHost> = {}): SavedHost =>
  savedHost({ uuid: `u${i}`, label: `h${i}`, host: `h${i}.lan`, group: "g", ...over });

beforeEach(() => {
  document.body.innerHTML = '<div id="shell"></div>';
  localStorage.clear();
  FakeSession.all = [];
  calls = [];
  resizes = [];
  statuses = [];
  next = 0;
  const record =
    (name: string) =>
    async (...args: unknown[]) => {
      calls.push(`${name} ${JSON.stringify(args)}`);
      return answer();
    };
  bindings = {
    Connect: record("Connect"),
    AnswerHostKey: async (id, ok) => void calls.push(`AnswerHostKey ${id} ${ok}`),
    ConnectSaved: record("ConnectSaved"),
    ConnectSavedTraced: record("ConnectSavedTraced"),
    ConnectSavedWithStartup: record("ConnectSavedWithStartup"),
    ConnectSavedWithStartupTraced: record("ConnectSavedWithStartupTraced"),
    ConnectIdentity: record("ConnectIdentity"),
    ConnectIdentityTraced: record("ConnectIdentityTraced"),
    SSHAgentStatus: async () => ({ available: false, keyCount: 0, keys: [], message: "kein Agent" }),
    ConnectLocal: record("ConnectLocal"),
    ConnectLocalAt: record("ConnectLocalAt"),
    ConnectElevatedLocalAt: record("ConnectElevatedLocalAt"),
    ConnectTelnet: record("ConnectTelnet"),
    ConnectSerial: record("ConnectSerial"),
    SerialPorts: async () => ["/dev/ttyS0"],
    Resize: async (id, cols, rows) => void resizes.push(`${id} ${cols}x${rows}`),
    Disconnect: async (id) => void calls.push(`Disconnect ${id}`),
    ClipboardReadText: async () => "",
    ClipboardWriteText: async () => {},
    ConnectHistory: async () => [],
    DeleteHistoryEntry: async () => {},
    PortableRecords: async () => [],
    Vaults: async () => [],
    Hosts: async () => [],
    Keys: async () => [],
    InstallPublicKey: async () => "installed",
  };
  tracker = new ActivityTracker();
  frame = new TabFrame({
    shell: document.querySelector("#shell")!,
    lead: null,
    trail: null,
    picker: new SplitPicker(document.body),
    tracker,
    bindings,
    status: (t, e = false) => statuses.push([t, e]),
    toggleMaximise: () => {},
  });
  saveHost = vi.fn();
  road = new TerminalRoad({
    frame,
    bindings,
    status: (t, e = false) => statuses.push([t, e]),
    tracker,
    progressPanels: new Map(),
    overlayRoot: document.body,
    deviceUser: "ada",
    elevated: false,
    saveHost,
  });
});

afterEach(() => vi.useRealTimers());

const labels = () => frame.registry.all().map((t) => t.label);

describe("TerminalRoad", () => {
  it("disconnects a session that arrives after its tab was closed and leaves no tab", async () => {
    const key = frame.openNewTab().key;
    const late = deferred<ConnectResponse>();
    bindings.ConnectTelnet = () => late.promise;
    const opening = road.openTerminal({
      connect: (size) => bindings.ConnectTelnet({ host: "r", port: 23, ...size }),
      label: { user: "telnet", host: "r" },
      recipe: { kind: "telnet", values: { host: "r", port: 23 } },
      tabKey: key,
    });
    await vi.waitFor(() => expect(FakeSession.all).toHaveLength(1));
    frame.close(key);
    late.resolve({ sessionId: "s9", wsUrl: "ws://x", token: "t" });
    expect(await opening).toBeNull();
    expect(calls).toContain("Disconnect s9");
    expect(FakeSession.all[0]!.disposed).toBe(true);
    expect(labels()).toEqual(["Vaults", "SFTP"]);
    expect(document.querySelector(".terminal-pane")).toBeNull();
  });

  it("shows an ad-hoc failure in the progress panel and closes the host-key card of that attempt", async () => {
    const key = frame.openNewTab().key;
    let trace = "";
    bindings.Connect = async (req) => {
      trace = req.traceId!;
      road.progress({ traceId: trace, stage: "host_key", target: "h", detail: "SHA256:abc" });
      road.hostKeyQuestion({ id: "q1", hostport: "h:22", fingerprint: "SHA256:abc" });
      throw new Error("kaputt");
    };
    const tab = await road.openAdhoc(key, {
      host: "h",
      port: "22",
      user: "u",
      authType: "password",
      password: "pw",
      keyPath: "",
      passphrase: "",
      agentFingerprint: "",
    });
    expect(tab).toBeNull();
    expect(trace).toMatch(/^[0-9a-f-]{36}$/);
    expect(document.querySelector(".progress-state")!.textContent).toBe("Verbindung fehlgeschlagen");
    expect(document.querySelector(".progress-log .failed")!.textContent).toBe("Fehler: kaputt");
    expect(document.querySelector(".hostkeycard")).toBeNull();
    expect(calls.some((c) => c.startsWith("AnswerHostKey"))).toBe(false);
    expect(frame.registry.get(key)!.value.kind).toBe("new");
  });

  it.each([
    ["a local shell", "local"],
    ["an SSH attempt refused at TCP", "tcp"],
    ["an SSH attempt whose login failed after its key was trusted", "auth"],
  ])("keeps another tab's host-key card up when %s fails", async (_, how) => {
    const adhoc = { host: "h", port: "22", user: "u", authType: "password" as const, password: "pw", keyPath: "", passphrase: "", agentFingerprint: "" };
    // Tab A waits at its host key.
    const pending = deferred<ConnectResponse>();
    bindings.Connect = async (req) => {
      road.progress({ traceId: req.traceId!, stage: "host_key", target: "h", detail: "SHA256:abc" });
      road.hostKeyQuestion({ id: "q1", hostport: "h:22", fingerprint: "SHA256:abc" });
      return pending.promise;
    };
    const a = road.openAdhoc(frame.openNewTab().key, adhoc);
    await vi.waitFor(() => expect(document.querySelector(".hostkeycard")).not.toBeNull());

    // Tab B fails.
    bindings.ConnectLocal = async () => {
      throw new Error("kein Terminal");
    };
    bindings.Connect = async (req) => {
      const trace = req.traceId!;
      road.progress({ traceId: trace, stage: "connecting", target: "h", detail: "127.0.0.1:22" });
      if (how === "auth") {
        road.progress({ traceId: trace, stage: "host_key", target: "h", detail: "SHA256:abc" });
        road.progress({ traceId: trace, stage: "authenticating", target: "h" });
      }
      throw new Error("nein");
    };
    const b = how === "local" ? road.openLocal({ tabKey: frame.openNewTab().key }) : road.openAdhoc(frame.openNewTab().key, adhoc);
    expect(await b).toBeNull();
    expect(document.querySelector(".hostkeycard-fingerprint")?.textContent).toBe("SHA256:abc");

    // The card answers for tab A, and A goes on.
    document.querySelector<HTMLButtonElement>(".hostkeycard-accept")!.click();
    expect(calls).toContain("AnswerHostKey q1 true");
    pending.resolve(answer());
    expect(await a).not.toBeNull();
  });

  it("keeps the wizard at the password when it is left empty, and connects nothing", async () => {
    const key = frame.openNewTab().key;
    const field = document.querySelector<HTMLInputElement>(".pane:not([hidden]) .newtab-search")!;
    // A new page takes the keyboard at its field.
    expect(document.activeElement).toBe(field);
    field.value = "u@h";
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    document.querySelector<HTMLButtonElement>(".wizard-next")!.click(); // the way of signing in: password
    expect(document.querySelector(".wizard-question")!.textContent).toBe("Welches Passwort?");
    document.querySelector<HTMLButtonElement>(".wizard-next")!.click();
    await vi.waitFor(() => expect(document.querySelector(".wizard-error")!.textContent).toBe("Bitte ein Passwort angeben."));
    expect(document.querySelector(".wizard-question")!.textContent).toBe("Welches Passwort?");
    expect(document.querySelector<HTMLButtonElement>(".wizard-next")!.disabled).toBe(false);
    expect(document.querySelector(".connection-progress")).toBeNull();
    expect(calls).toEqual([]);
    expect(frame.registry.get(key)!.value.kind).toBe("new");
  });

  it("names a saved host's tab by its label while connecting and once connected", async () => {
    const key = frame.openNewTab().key;
    const late = deferred<ConnectResponse>();
    bindings.ConnectSavedTraced = () => late.promise;
    const opening = road.openSaved(host(1, { label: "Prod DB", host: "10.0.0.5" }), key);
    await vi.waitFor(() => expect(document.querySelector(".connection-progress")).not.toBeNull());
    expect(frame.registry.get(key)!.label).toBe("Prod DB");
    late.resolve(answer());
    await opening;
    expect([frame.registry.get(key)!.label, frame.registry.get(key)!.target]).toEqual(["Prod DB", "root@10.0.0.5"]);
    expect(JSON.parse(localStorage.getItem(lastSessionKey)!)).toEqual([{ vaultId: "v", uuid: "u1", label: "Prod DB" }]);
  });

  it("hands submitted lines on and reports a coding-agent command line", async () => {
    await road.openTelnet({ host: "router", port: 23 });
    const session = FakeSession.all[0]!;
    const cases: Array<[string[], string[], string | null]> = [
      [["ls -l", "\r"], ["ls -l"], null],
      // A pasted line and its end arrive in one piece; blank lines are no commands.
      [["uname\r   \r"], ["uname"], null],
      [["codex --model o4\r"], ["codex --model o4"], "Codex CLI im Terminal erkannt."],
      [["sudo claude", "\n"], ["sudo claude"], "Claude CLI im Terminal erkannt."],
      [["vim x\x7fy\r"], ["vim y"], null],
    ];
    for (const [chunks, lines, status] of cases) {
      session.submittedLines = [];
      statuses = [];
      for (const c of chunks) session.input!(c);
      expect(session.submittedLines).toEqual(lines);
      expect(statuses.map(([text]) => text)).toEqual(status ? [status] : []);
    }
  });

  it("turns a dropped terminal offline and reconnects it in the same tab", async () => {
    await road.openTelnet({ host: "router", port: 23 });
    const item = frame.terminals()[0]!;
    expect(item.label).toBe("router");
    FakeSession.all[0]!.disconnect!();
    expect(item.value.container.querySelector(".pane-offline")!.textContent).toContain("Verbindung beendet.");
    expect(item.value.offline).toBe(true);
    // A session that ended (an exit in the shell) is over, not cancelled.
    expect(tracker.snapshot().find((i) => i.id === `terminal:${item.key}`)).toMatchObject({ state: "success", detail: "Verbindung beendet" });
    item.value.container.querySelector<HTMLButtonElement>(".pane-offline-reconnect")!.click();
    await vi.waitFor(() => expect(item.value.sessionId).toBe("s2"));
    expect(item.value.offline).toBe(false);
    expect(item.value.container.querySelector(".pane-offline")).toBeNull();
    expect(calls).toContain("Disconnect s1");
    expect(FakeSession.all[0]!.attached).toEqual(["s1", "s2"]);
    expect(frame.terminals().map((t) => t.key)).toEqual([item.key]);
    // Sizes from now on go to the new session.
    FakeSession.all[0]!.cols = 100;
    FakeSession.all[0]!.syncSize();
    await vi.waitFor(() => expect(resizes.at(-1)).toBe("s2 100x24"));
  });

  it("revives an ad-hoc tab asking only for the secret, and a third tab cancels the revive", async () => {
    const result = { host: "h", port: "2200", user: "u", authType: "password" as const, password: "pw", keyPath: "", passphrase: "", agentFingerprint: "" };
    await road.openAdhoc(frame.openNewTab().key, result);
    const term = frame.terminals()[0]!;
    FakeSession.all[0]!.disconnect!();
    const reconnect = () => term.value.container.querySelector<HTMLButtonElement>(".pane-offline-reconnect")!.click();

    reconnect();
    const wizardTab = frame.registry.activeKey;
    expect(frame.registry.get(wizardTab)!.value.kind).toBe("new");
    expect(document.querySelector(".wizard-title")!.textContent).toBe("Tab wiederbeleben");
    expect(document.querySelector(".wizard-question")!.textContent).toBe("Welches Passwort?");
    frame.activate(frame.registry.all()[0]!.key);
    expect(document.querySelector(".wizard")).toBeNull();

    reconnect();
    const secondWizardTab = frame.registry.activeKey;
    frame.activate(frame.registry.activeKey);
    document.querySelector<HTMLInputElement>(".wizard input")!.value = "pw2";
    document.querySelector<HTMLButtonElement>(".wizard-next")!.click();
    await vi.waitFor(() => expect(term.value.sessionId).toBe("s2"));
    expect(calls.at(-2)).toContain('"password":"pw2"');
    expect(calls.at(-2)).toContain('"port":2200');
    expect(calls.at(-1)).toBe("Disconnect s1");
    expect(document.querySelector(".wizard")).toBeNull();
    expect(term.value.container.querySelector(".pane-offline")).toBeNull();
    expect(frame.terminals()).toHaveLength(1);
    // Back on the revived terminal; the New-Tab tab opened for the secret is gone.
    expect(frame.registry.activeKey).toBe(term.key);
    expect(frame.registry.get(secondWizardTab)).toBeUndefined();
  });

  it("keeps an untouched New-Tab tab that a revive borrowed", async () => {
    const result = { host: "h", port: "22", user: "u", authType: "password" as const, password: "pw", keyPath: "", passphrase: "", agentFingerprint: "" };
    await road.openAdhoc(frame.openNewTab().key, result);
    const term = frame.terminals()[0]!;
    const spare = frame.openNewTab().key;
    FakeSession.all[0]!.disconnect!();
    term.value.container.querySelector<HTMLButtonElement>(".pane-offline-reconnect")!.click();
    expect(frame.registry.activeKey).toBe(spare);
    document.querySelector<HTMLInputElement>(".wizard input")!.value = "pw2";
    document.querySelector<HTMLButtonElement>(".wizard-next")!.click();
    await vi.waitFor(() => expect(term.value.sessionId).toBe("s2"));
    expect(frame.registry.activeKey).toBe(term.key);
    expect(frame.newTabs().map((t) => t.key)).toEqual([spare]);
  });

  it("puts eight of ten group hosts in the grid and reports the rest", async () => {
    bindings.ConnectSavedTraced = async (_v, uuid) => {
      if (uuid === "u3") throw new Error("nein");
      return answer();
    };
    const hosts = Array.from({ length: 11 }, (_, i) => host(i));
    await road.connectGroup(hosts, true);
    expect(frame.grid).toHaveLength(8);
    expect(frame.registry.activeKey).toBe(frame.grid![0]);
    expect(statuses.at(-1)).toEqual(["10 Gruppen-Hosts verbunden, 8 im Split, 2 in weiteren Tabs, 1 fehlgeschlagen (h3: Fehler: nein).", true]);
    const stored = JSON.parse(localStorage.getItem(lastSessionKey)!) as Array<{ uuid: string }>;
    expect(stored).toHaveLength(10);
    for (const t of frame.terminals()) frame.close(t.key);
    expect(localStorage.getItem(lastSessionKey)).toBeNull();
  });

  it("offers to save an ad-hoc target, hands the typed secret over once, and drops it after 120 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const result = { host: "h", port: "22", user: "u", authType: "password" as const, password: "pw", keyPath: "", passphrase: "", agentFingerprint: "" };
    await road.openAdhoc(frame.openNewTab().key, result);
    await vi.waitFor(() => expect(document.querySelector(".pane-offer")).not.toBeNull());
    document.querySelector<HTMLButtonElement>(".pane-offer-save")!.click();
    expect(saveHost).toHaveBeenCalledWith(
      expect.objectContaining({ host: "h", user: "u", authType: "password", connectionType: "ssh", localShell: "default" }),
      { password: "pw", passphrase: "" },
    );
    expect(document.querySelector(".pane-offer")).toBeNull();

    await road.openAdhoc(frame.openNewTab().key, result);
    await vi.waitFor(() => expect(document.querySelector(".pane-offer")).not.toBeNull());
    vi.advanceTimersByTime(120_000);
    expect(document.querySelector(".pane-offer")).toBeNull();

    road.update([host(1, { host: "h", user: "u" })], [], []);
    await road.openAdhoc(frame.openNewTab().key, result);
    await Promise.resolve();
    await vi.waitFor(() => expect(calls.filter((c) => c.startsWith("Connect ")).length).toBe(3));
    expect(document.querySelector(".pane-offer")).toBeNull();
  });

  // The back end takes at most 16384 bytes of UTF-8; the cut keeps whole
  // characters, so the command it types is never refused for its length.
  it.each([
    ["ASCII", "a".repeat(20000), "a".repeat(16384)],
    ["two-byte letters", "ä".repeat(10000), "ä".repeat(8192)],
    ["a three-byte sign across the limit", "a".repeat(16383) + "€", "a".repeat(16383)],
    ["an emoji across the limit", "a".repeat(16382) + "😀", "a".repeat(16382)],
    ["NUL removed first", "\u0000".repeat(5) + "ls", "ls"],
  ])("cuts a startup snippet of %s to 16384 bytes of whole characters", async (_name, command, want) => {
    bindings.PortableRecords = async () => [{ id: "s1", data: JSON.stringify({ id: "s1", name: "n", command }) }];
    await road.openSaved(host(1, { startupSnippetId: "s1" }), frame.openNewTab().key);
    await vi.waitFor(() => expect(calls.some((c) => c.startsWith("ConnectSavedWithStartupTraced"))).toBe(true));
    const sent = (JSON.parse(calls.find((c) => c.startsWith("ConnectSavedWithStartupTraced"))!.slice(30)) as unknown[])[2] as string;
    expect(sent).toBe(want);
    expect(new TextEncoder().encode(sent).length).toBeLessThanOrEqual(16384);
  });

  it("fails a saved host whose startup snippet is gone without opening anything", async () => {
    const key = frame.openNewTab().key;
    const tab = await road.openSaved(host(1, { startupSnippetId: "gone" }), key);
    expect(tab).toBeNull();
    expect(document.querySelector(".progress-log .failed")!.textContent).toBe(
      "Das verknüpfte Start-Snippet ist nicht mehr verfügbar. Bitte den Host bearbeiten.",
    );
    expect(calls.some((c) => c.startsWith("ConnectSaved"))).toBe(false);
  });
});

describe("command blocks of a new terminal", () => {
  // Only a shell at a fresh prompt takes the shell-integration bootstrap: a
  // startup command would swallow it.
  it.each([
    ["a saved SSH host", {}, true],
    ["a saved host with a startup snippet", { startupSnippetId: "s1" }, false],
    ["a saved host with its own startup command", { startupCommand: "top" }, false],
    ["a saved local host", { connectionType: "local" }, false],
  ])("%s", async (_name, over, eligible) => {
    bindings.PortableRecords = async () => [{ id: "s1", data: JSON.stringify({ id: "s1", name: "s", command: "uptime" }) }];
    await road.openSaved(host(1, over as Partial<SavedHost>), frame.openNewTab().key);
    expect(FakeSession.all[0]!.blocks[1]).toBe(eligible);
  });

  it("tells the view its target and kind", async () => {
    await road.openTelnet({ host: "r", port: 23 });
    expect(FakeSession.all[0]!.blocks).toEqual([{ target: "telnet@r", shell: "telnet" }, false]);
  });
});

describe("opening a workspace", () => {
  const ref = (vaultId: string, uuid: string, label = uuid) => ({ vaultId, uuid, label });
  const vault = (id: string, over = {}) => ({ id, name: id, unlocked: true, masterBacked: true, ...over });
  const opened = () => calls.filter((c) => c.startsWith("ConnectSavedTraced")).map((c) => (JSON.parse(c.slice(19)) as string[]).slice(0, 2).join(" "));

  it("finds loaded hosts by vault and uuid, then by uuid, then in unlocked vaults with the named one first", async () => {
    const asked: string[] = [];
    bindings.Vaults = async () => [vault("v1"), vault("v2"), vault("v3", { unlocked: false }), vault("v4", { pendingAccess: true })];
    bindings.Hosts = async (id) => {
      asked.push(id);
      return { v1: [host(8, { vaultId: "v1" })], v2: [host(7, { vaultId: "v2" })] }[id] ?? [];
    };
    road.update([host(1), host(2, { vaultId: "moved" }), host(1, { vaultId: "v1" })], [], []);
    await road.openWorkspace(
      [ref("v1", "u1"), ref("v", "u2"), ref("v2", "u7"), ref("v2", "u8"), ref("v2", "u9", "Weg")],
      frame.openNewTab().key,
    );
    expect(opened()).toEqual(["v1 u1", "moved u2", "v2 u7", "v1 u8"]);
    expect(asked).toEqual(["v2", "v2", "v1", "v2", "v1"]);
    expect(statuses).toContainEqual(["Workspace: Host „Weg“ wurde nicht gefunden.", true]);
    expect(statuses.at(-1)).toEqual(["4 Workspace-Hosts geöffnet.", false]);
  });

  it("takes the asking tab while it is a New-Tab tab, then new ones; a failed host leaves its tab to the next", async () => {
    bindings.ConnectSavedTraced = async (_v, uuid) => {
      if (uuid === "u2") throw new Error("nein");
      return answer();
    };
    road.update([host(1), host(2), host(3)], [], []);
    const asking = frame.openNewTab().key;
    await road.openWorkspace([ref("v", "u1"), ref("v", "u2"), ref("v", "u3")], asking);
    const terminals = frame.terminals();
    expect(terminals.map((t) => t.label)).toEqual(["h1", "h3"]);
    expect(terminals[0]!.key).toBe(asking);
    expect(frame.newTabs()).toHaveLength(0);
    expect(statuses).toContainEqual(["Workspace: Fehler: nein", true]);
    expect(statuses.at(-1)).toEqual(["2 Workspace-Hosts geöffnet.", false]);

    // The asking tab is a terminal by now: the host gets a tab of its own.
    await road.openWorkspace([ref("v", "u1")], asking);
    expect(frame.terminals()).toHaveLength(3);
    expect(statuses.at(-1)).toEqual(["1 Workspace-Host geöffnet.", false]);

    statuses = [];
    await road.openWorkspace([ref("v", "u2")], asking);
    expect(statuses.some(([t]) => t.includes("geöffnet"))).toBe(false);
  });

  it("stores workspaces from the page through the vault, reporting success and refusals", async () => {
    localStorage.setItem(workspacesEnabledKey, "true");
    const saves: string[] = [];
    const portable = new PortableData(
      {
        list: async () => [],
        save: async (_v, _k, id, payload) => void saves.push(`${id} ${payload}`),
        remove: async (_v, _k, id) => void saves.push(`remove ${id}`),
      },
      localStorage,
      () => {},
    );
    await portable.selectVault("v");
    road = new TerminalRoad({
      frame,
      bindings,
      status: (t, e = false) => statuses.push([t, e]),
      tracker: new ActivityTracker(),
      progressPanels: new Map(),
      overlayRoot: document.body,
      deviceUser: "ada",
      elevated: false,
      workspaces: {
        list: () => portable.workspaces.list(),
        lastSession: () => portable.workspaces.lastSession(),
        save: (d) => portable.saveWorkspace(d),
        remove: (id) => portable.removeWorkspace(id),
      },
    });
    road.update([host(1)], [], []);
    frame.openNewTab();
    const press = (sel: string) => document.querySelector<HTMLButtonElement>(sel)!.click();
    press(".newtab-saved");
    press(".newtab-create-workspace");
    const name = document.querySelector<HTMLInputElement>(".newtab-workspace-name-field")!;
    const submit = () => document.querySelector(".newtab-workspace-dialog .dialog-save")!.textContent;
    // The default name carries today's date as the chosen language writes it.
    expect(name.value).toBe(defaultWorkspaceName(new Date(), "en"));
    expect(submit()).toBe("Anlegen · 1");
    name.value = "   ";
    press(".newtab-workspace-dialog .dialog-save");
    expect(statuses.at(-1)).toEqual(["Bitte einen Workspace-Namen eingeben.", true]);
    expect(document.querySelector(".newtab-workspace-dialog")).not.toBeNull();
    name.value = "Prod";
    press(".newtab-workspace-dialog .dialog-save");
    expect(statuses.at(-1)).toEqual(["Workspace gespeichert.", false]);
    expect(document.querySelector(".newtab-workspace-open")!.textContent).toBe("Prod1 Verbindung");
    await portable.idle();
    expect(saves).toHaveLength(1);
    expect(JSON.parse(saves[0]!.slice(saves[0]!.indexOf(" ") + 1))).toMatchObject({ name: "Prod", hosts: [{ vaultId: "v", uuid: "u1", label: "h1" }] });

    press(".newtab-workspace-edit");
    expect(submit()).toBe("Speichern · 1");
    press(".newtab-workspace-dialog .dialog-save");
    expect(statuses.at(-1)).toEqual(["Workspace aktualisiert.", false]);
    press(".newtab-workspace-delete");
    press(".messagebox-action-danger");
    await vi.waitFor(() => expect(statuses.at(-1)).toEqual(["Workspace gelöscht.", false]));
    expect(document.querySelector(".newtab-workspace-open")).toBeNull();
  });
});

describe("group report and last-session list", () => {
  it.each([
    [3, [], false, "3 Gruppen-Hosts verbunden."],
    [3, [], true, "3 Gruppen-Hosts verbunden, 3 im Split."],
    [10, [], true, "10 Gruppen-Hosts verbunden, 8 im Split, 2 in weiteren Tabs."],
    [1, ["a: x", "b: Verbindung fehlgeschlagen"], false, "1 Gruppen-Hosts verbunden, 2 fehlgeschlagen (a: x, b: Verbindung fehlgeschlagen)."],
  ])("%i opened, %j failed, split %s", (n, failed, split, want) => {
    expect(groupReport(n, failed, split)).toBe(want);
  });

  it("keeps complete, distinct entries, cuts labels and holds at most 20", () => {
    const many = Array.from({ length: 25 }, (_, i) => ({ vaultId: "v", uuid: `u${i}`, label: "x".repeat(200) }));
    const list = lastSessionList([{ vaultId: "", uuid: "a", label: "" }, { vaultId: "v", uuid: "u0", label: "" }, ...many]);
    expect(list).toHaveLength(20);
    expect(list[0]).toEqual({ vaultId: "v", uuid: "u0", label: "u0" });
    expect(list[1]!.uuid).toBe("u1");
    expect(list[1]!.label).toHaveLength(120);
  });
});
