// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { ActivityTracker } from "./activity";
import { SplitPicker } from "./splitpicker";
import { TabFrame } from "./tabframe";
import type { BroadcastState, TabItem, TerminalTab } from "./tabs";

let log: string[];
let statuses: Array<[string, boolean]>;
let tracker: ActivityTracker;
let frame: TabFrame;

beforeEach(() => {
  document.body.innerHTML = '<div id="shell"><div id="status"></div></div>';
  log = [];
  statuses = [];
  tracker = new ActivityTracker();
  frame = new TabFrame({
    shell: document.querySelector("#shell")!,
    lead: null,
    trail: null,
    picker: new SplitPicker(document.body),
    tracker,
    bindings: {
      Disconnect: async (id) => {
        log.push(`Disconnect ${id}`);
        throw new Error("already gone");
      },
      StopSharedSession: async (id) => {
        log.push(`StopSharedSession ${id}`);
      },
    },
    status: (text, error = false) => statuses.push([text, error]),
    toggleMaximise: () => log.push("maximise"),
  });
});

// A terminal tab as the terminal road leaves it: its element in its pane,
// its view and workspace recording what the frame asks of them.
function openTerminal(label: string, user = "ada", extra: Partial<TerminalTab> = {}): TabItem {
  const container = document.createElement("div");
  container.className = "terminal-pane";
  const item = frame.registry.add({ label, target: `${user}@${label}`, closable: true, value: { kind: "new", page: null } });
  const key = item.key;
  const value: TerminalTab = {
    kind: "terminal",
    sessionId: `s-${key}`,
    container,
    user,
    protocol: "ssh",
    elevated: false,
    offline: false,
    term: {
      open: () => log.push(`${key} open`),
      focus: () => log.push(`${key} focus`),
      refit: () => log.push(`${key} refit`),
      redraw: () => log.push(`${key} redraw`),
      broadcastInput: (text) => log.push(`${key} input ${text}`),
      dispose: () => log.push(`${key} dispose`),
    },
    workspace: {
      setSplitActive: (on) => log.push(`${key} split ${on}`),
      setBroadcastState: (state: BroadcastState, count = 0) => log.push(`${key} broadcast ${state} ${count}`),
      dispose: () => log.push(`${key} workspace dispose`),
    },
    ...extra,
  };
  frame.registry.replace(key, { label, target: item.target, value });
  frame.strip.adopt(key, container);
  return item;
}

const labels = () => frame.registry.all().map((t) => t.label);
const activeLabel = () => frame.registry.active()?.label;
const shownPanes = () => Array.from(document.querySelectorAll<HTMLElement>(".pane:not([hidden])"), (p) => p.dataset.key);
const pickerTargets = () => Array.from(document.querySelectorAll(".split-picker-target-label"), (b) => b.textContent);
const pressed = () =>
  Array.from(document.querySelectorAll<HTMLElement>(".split-picker-target"))
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.querySelector(".split-picker-target-label")!.textContent);
const click = (el: Element | null | undefined) => (el as HTMLElement).click();
const pickerButton = (text: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>(".split-picker button")).find((b) => b.textContent?.startsWith(text));

describe("closing tabs", () => {
  // Opened tabs after Vaults and SFTP, the one active, the ones closed in
  // order, and the tab active afterwards.
  it.each([
    [["A", "B", "C", "D", "E"], "C", ["C"], "D"],
    [["A", "B", "C", "D", "E"], "E", ["E"], "D"],
    [["A", "B", "C"], "A", ["B"], "A"],
    [["A", "B", "C"], "B", ["B", "C"], "A"],
    // No closable tab left: back to Vaults, not the SFTP tab beside it.
    [["A"], "A", ["A"], "Vaults"],
    [["A", "B"], "B", ["B", "A"], "Vaults"],
    [["A"], "SFTP", ["SFTP", "Vaults"], "SFTP"],
  ])("opened %j with %s active, closing %j activates %s", (opened, active, closed, expected) => {
    for (const label of opened) openTerminal(label);
    const key = (label: string) => frame.registry.all().find((t) => t.label === label)!.key;
    frame.activate(key(active));
    for (const label of closed) frame.close(key(label));
    expect(activeLabel()).toBe(expected);
    expect(shownPanes()).toEqual([frame.registry.activeKey]);
    expect(document.querySelector(".tab-active .tab-label")?.textContent).toBe(expected);
  });

  it("takes a terminal down with it: tracker item, share, views, element, then the session", async () => {
    const web = openTerminal("web", "ada", { hostedShare: { shareId: "share-1" } });
    tracker.start(`terminal:${web.key}`, { kind: "terminal", title: "web", detail: "ada@web", target: `tab:${web.key}` });
    const pane = frame.strip.pane(web.key);
    const container = (web.value as TerminalTab).container;
    log.length = 0;
    frame.close(web.key);
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual([
      "StopSharedSession share-1",
      `${web.key} workspace dispose`,
      `${web.key} dispose`,
      `Disconnect s-${web.key}`,
    ]);
    expect(tracker.get(`terminal:${web.key}`)).toMatchObject({ state: "cancelled", detail: "Terminal geschlossen" });
    expect([container.isConnected, pane.isConnected, activeLabel()]).toEqual([false, false, "Vaults"]);
  });

  it("disposes a New-Tab page and a project console", () => {
    const disposed: string[] = [];
    frame.hooks.newTabPage = (key) => ({ touched: false, dispose: () => disposed.push(`page ${key}`) });
    const page = frame.openNewTab();
    const element = document.createElement("div");
    frame.strip.pane("t9").append(element);
    const agent = frame.registry.add({
      label: "proj",
      target: "/p",
      closable: true,
      value: { kind: "agent", element, workspace: { dispose: () => disposed.push("agent workspace") } },
    });
    frame.close(agent.key);
    frame.close(page.key);
    frame.close("t1");
    expect([disposed, element.isConnected, labels()]).toEqual([["agent workspace", `page ${page.key}`], false, ["Vaults", "SFTP"]]);
  });
});

describe("New-Tab tabs", () => {
  it("numbers new tabs and stops at eight, bringing the first untouched one forward", () => {
    const touched = new Set<string>();
    frame.hooks.newTabPage = (key) => ({
      get touched() {
        return touched.has(key);
      },
      dispose() {},
    });
    const keys = Array.from({ length: 8 }, () => frame.openNewTab().key);
    expect(labels()).toEqual(["Vaults", "SFTP", "New Tab", ...[2, 3, 4, 5, 6, 7, 8].map((n) => `New Tab (${n})`)]);
    expect(frame.lastNewTabKey).toBe(keys[7]);

    touched.add(keys[0]!).add(keys[1]!);
    frame.activate("t1");
    expect(frame.openNewTab().key).toBe(keys[2]);
    expect([frame.registry.size, frame.registry.activeKey, frame.lastNewTabKey]).toEqual([10, keys[2], keys[2]]);

    for (const k of keys) touched.add(k);
    expect(frame.openNewTab().key).toBe(keys[0]);
    expect(frame.registry.size).toBe(10);
  });

  it("cycles through the tabs in strip order, wrapping around", () => {
    frame.openNewTab();
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      frame.cycle(1);
      seen.push(activeLabel()!);
    }
    frame.cycle(-1);
    seen.push(activeLabel()!);
    expect(seen).toEqual(["Vaults", "SFTP", "New Tab", "Vaults", "New Tab"]);
  });
});

describe("multi-pane view", () => {
  it("needs a second terminal", () => {
    const web = openTerminal("web");
    frame.toggleGrid(web.key);
    expect(statuses).toEqual([["Für die Split-Ansicht muss eine zweite Terminal-Sitzung geöffnet sein.", true]]);
    expect(document.querySelector(".split-picker")).toBeNull();
  });

  it("lets at most seven others join, shows them together and takes the grid apart again", () => {
    const tabs = Array.from({ length: 9 }, (_, i) => openTerminal(`h${i}`));
    const [first, second, third] = tabs;
    frame.activate(third!.key);
    frame.toggleGrid(first!.key);
    expect(document.querySelector(".split-picker-title")?.textContent).toBe("Multi-Pane-Ansicht");
    expect(document.querySelector(".split-picker-hint")?.textContent).toBe(
      "Welche Sitzungen sollen zusammen mit „h0“ angezeigt werden?",
    );
    expect(pickerTargets()).toEqual(["h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8"]);
    expect(pressed()).toEqual(["h1"]);
    click(pickerButton("Alle (max. 8)"));
    expect(pressed()).toEqual(["h1", "h2", "h3", "h4", "h5", "h6", "h7"]);
    click(document.querySelectorAll(".split-picker-target")[7]);
    expect(pressed()).toHaveLength(7);
    expect(pickerButton("Raster öffnen")?.textContent).toBe("Raster öffnen (7)");

    log.length = 0;
    click(pickerButton("Raster öffnen"));
    expect(document.querySelector(".split-picker")).toBeNull();
    expect(frame.grid).toEqual(tabs.slice(0, 8).map((t) => t.key));
    expect(frame.registry.activeKey).toBe(first!.key);
    expect(shownPanes()).toEqual(tabs.slice(0, 8).map((t) => t.key));
    expect(log.filter((l) => l.endsWith("split true"))).toHaveLength(8);
    expect(log).toContain(`${tabs[8]!.key} split false`);
    expect(log.filter((l) => l.endsWith("refit"))).toHaveLength(8);
    expect(log.filter((l) => l.endsWith("focus"))).toEqual([`${first!.key} focus`]);

    // Toggling a member off shows the active tab alone again.
    frame.toggleGrid(second!.key);
    expect([frame.grid, shownPanes()]).toEqual([null, [first!.key]]);
  });

  it("ends when one of its two terminals closes", () => {
    const [a, b] = [openTerminal("a"), openTerminal("b"), openTerminal("c")];
    frame.toggleGrid(a.key);
    click(pickerButton("Raster öffnen"));
    expect(frame.grid).toEqual([a.key, b.key]);
    frame.close(b.key);
    expect(frame.grid).toBeNull();
    expect(shownPanes()).toEqual([a.key]);
  });

  it("opens nothing when the chosen tabs closed while the picker was open", () => {
    const [a, b] = [openTerminal("a"), openTerminal("b")];
    frame.toggleGrid(a.key);
    frame.close(b.key);
    click(pickerButton("Raster öffnen"));
    expect(frame.grid).toBeNull();
  });
});

describe("broadcast", () => {
  it("needs a second terminal", () => {
    frame.toggleBroadcast(openTerminal("web").key);
    expect(statuses).toEqual([["Broadcast braucht mindestens zwei Terminal-Sitzungen.", true]]);
  });

  it("gives the focus back to its terminal when the picker is cancelled", () => {
    const [a] = [openTerminal("a"), openTerminal("b")];
    frame.toggleBroadcast(a.key);
    log.length = 0;
    click(pickerButton("Abbrechen"));
    expect([log, frame.broadcast]).toEqual([[`${a.key} focus`], null]);
  });

  it("sends the source's input to its targets only, and ends when toggled or when the source closes", () => {
    const [a, b, c, d] = ["a", "b", "c", "d"].map((l) => openTerminal(l)) as [TabItem, TabItem, TabItem, TabItem];
    frame.toggleBroadcast(a.key);
    expect(document.querySelector(".split-picker-title")?.textContent).toBe("Broadcast-Ziele");
    expect(document.querySelector(".split-picker-hint")?.textContent).toBe(
      "Eingaben aus „a“ werden nur an die ausgewählten Sitzungen gesendet.",
    );
    expect(pressed()).toEqual(["b", "c", "d"]);
    expect(Array.from(document.querySelectorAll(".split-picker-preset"), (p) => p.textContent)).toEqual(["Alle offenen Sitzungen"]);
    click(document.querySelectorAll(".split-picker-target")[1]); // c off
    log.length = 0;
    click(pickerButton("Broadcast starten"));
    expect(statuses.at(-1)).toEqual(["Broadcast aktiv: 2 Ziele ausgewählt.", false]);
    // Typing goes on in the source terminal, not into the page.
    expect(log).toEqual([`${a.key} focus`, `${a.key} broadcast source 2`, `${b.key} broadcast target 2`, `${c.key} broadcast off 0`, `${d.key} broadcast target 2`]);

    // [typed into, text] → the terminals that receive a copy.
    log.length = 0;
    frame.broadcastInput(a.key, "ls\r");
    frame.broadcastInput(b.key, "from a target");
    frame.broadcastInput(c.key, "from outside");
    expect(log).toEqual([`${b.key} input ls\r`, `${d.key} input ls\r`]);

    // A closed target leaves the set; the rest still receive.
    frame.close(d.key);
    log.length = 0;
    frame.broadcastInput(a.key, "x");
    expect(log).toEqual([`${b.key} input x`]);

    frame.toggleBroadcast(a.key);
    expect([frame.broadcast, statuses.at(-1)]).toEqual([null, ["Broadcast beendet.", false]]);
    log.length = 0;
    frame.broadcastInput(a.key, "y");
    expect(log).toEqual([]);

    frame.toggleBroadcast(b.key);
    click(pickerButton("Broadcast starten"));
    expect(statuses.at(-1)).toEqual(["Broadcast aktiv: 2 Ziele ausgewählt.", false]);
    log.length = 0;
    frame.close(b.key);
    expect(frame.broadcast).toBeNull();
    expect(log.filter((l) => l.includes("broadcast"))).toEqual([`${a.key} broadcast off 0`, `${c.key} broadcast off 0`]);
  });

  it("offers the grid's other members first, and ends when its last target closes", () => {
    const [a, b, c] = [openTerminal("a"), openTerminal("b"), openTerminal("c")];
    frame.grid = [a.key, c.key];
    frame.toggleBroadcast(a.key);
    expect(pressed()).toEqual(["c"]);
    expect(Array.from(document.querySelectorAll(".split-picker-preset"), (p) => p.textContent)).toEqual([
      "Aktuelle Pane-Gruppe",
      "Alle offenen Sitzungen",
    ]);
    click(pickerButton("Alle offenen Sitzungen"));
    click(document.querySelectorAll(".split-picker-target")[1]);
    expect(pressed()).toEqual(["b"]);
    click(pickerButton("Broadcast starten"));
    expect(statuses.at(-1)).toEqual(["Broadcast aktiv: 1 Ziel ausgewählt.", false]);
    frame.close(b.key);
    expect(frame.broadcast).toBeNull();
  });
});
