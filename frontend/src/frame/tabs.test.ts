// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { describeTabs, gridShape, TabRegistry, TabStrip, type TabItem, type TabValue, type TerminalTab } from "./tabs";

function terminal(user: string, extra: Partial<TerminalTab> = {}): TerminalTab {
  return {
    kind: "terminal",
    sessionId: "s1",
    term: { open() {}, focus() {}, refit() {}, redraw() {}, broadcastInput() {}, dispose() {} },
    container: document.createElement("div"),
    workspace: null,
    user,
    protocol: "ssh",
    elevated: false,
    offline: false,
    ...extra,
  };
}

// Vaults and SFTP, then `n` closable tabs labelled A, B, C, …
function registry(n: number): TabRegistry {
  const r = new TabRegistry();
  r.add({ label: "Vaults", target: "", closable: false, value: { kind: "vault" } });
  r.add({ label: "SFTP", target: "", closable: false, value: { kind: "sftp" } });
  for (let i = 0; i < n; i++) {
    r.add({ label: String.fromCharCode(65 + i), target: "", closable: true, value: { kind: "new", page: null } });
  }
  return r;
}

describe("TabRegistry", () => {
  // [closable tabs, active label, closed label, label active afterwards]
  it.each([
    [5, "C", "C", "D"], // the middle of five: the tab that took its place
    [5, "E", "E", "D"], // the last: the one before it
    [5, "A", "C", "A"], // another tab: the active one stays
    [1, "A", "A", "SFTP"],
    [3, "B", "SFTP", "B"], // fixed tabs do not close
    [3, "B", "nope", "B"],
  ])("with %i tabs, %s active, closing %s activates %s", (n, active, closed, expected) => {
    const r = registry(n);
    const key = (label: string) => r.all().find((t) => t.label === label)?.key ?? label;
    r.activate(key(active));
    const removed = r.close(key(closed));
    expect(removed?.label).toBe(closed === "SFTP" || closed === "nope" ? undefined : closed);
    expect(r.active()?.label).toBe(expected);
  });

  it("never reuses a key, and empties on clear", () => {
    const r = registry(2);
    r.close("t4");
    const next = r.add({ label: "X", target: "", closable: true, value: { kind: "new", page: null } });
    expect([next.key, r.activeKey, r.all().map((t) => t.key)]).toEqual(["t5", "t5", ["t1", "t2", "t3", "t5"]]);
    expect(r.replace("t3", { label: "web", target: "ada@web", value: terminal("ada") })).toBe(true);
    expect(r.get("t3")).toMatchObject({ label: "web", target: "ada@web", closable: true });
    expect(r.replace("t4", { label: "x", target: "", value: { kind: "vault" } })).toBe(false);
    expect(r.clear()).toHaveLength(4);
    expect([r.size, r.activeKey, r.activate("t1")]).toEqual([0, "", false]);
  });
});

describe("gridShape", () => {
  // [panes, area width, columns, rows]
  it.each([
    [1, 1400, 1, 1],
    [1, 3200, 1, 1],
    [2, 800, 2, 1],
    [2, 3200, 2, 1],
    [3, 1600, 2, 2],
    [4, 3200, 2, 2],
    [5, 1400, 2, 3],
    [5, 1500, 3, 2],
    [5, 1600, 3, 2],
    [5, 3200, 3, 2],
    [6, 1499, 2, 3],
    [6, 1600, 3, 2],
    [7, 1400, 2, 4],
    [7, 1600, 3, 3],
    [7, 2999, 3, 3],
    [7, 3000, 4, 2],
    [8, 1024, 2, 4],
    [8, 1600, 3, 3],
    [8, 3840, 4, 2],
  ])("%i panes on %i pixels: %i columns, %i rows", (n, width, columns, rows) => {
    expect(gridShape(n, width)).toEqual({ columns, rows });
  });
});

describe("describeTabs", () => {
  const item = (key: string, label: string, value: TabValue, target = "", closable = true): TabItem => ({
    key,
    label,
    target,
    closable,
    value,
  });

  it("tells tabs of one label apart by user, and marks kinds, offline and elevated tabs", () => {
    const items = [
      item("t1", "Vaults", { kind: "vault" }, "", false),
      item("t2", "SFTP", { kind: "sftp" }, "", false),
      item("t3", "web", terminal("ada"), "ada@web"),
      item("t4", "web", terminal("root", { offline: true }), "root@web"),
      item("t5", "shell", terminal("Administrator", { protocol: "local", elevated: true }), "/srv"),
      item("t6", "New Tab (2)", { kind: "new", page: null }),
      item("t7", "New Tab (2)", { kind: "new", page: null }),
      item("t8", "proj", { kind: "agent", element: document.createElement("div"), workspace: null }, "/p"),
    ];
    const rows = describeTabs(items, "t1").map((d) => [d.label, d.target, d.variant, d.glyph, d.offline, d.elevated, d.menu]);
    expect(rows).toEqual([
      ["Vaults", "", "vault", "vault", false, false, true],
      ["SFTP", "", "sftp", "sftp", false, false, false],
      ["ada@web", "ada@web", "terminal", "terminal", false, false, false],
      ["root@web", "root@web — Verbindung getrennt", "terminal", "terminal", true, false, false],
      ["shell", "/srv", "local", "terminal", false, true, false],
      ["New Tab (2)", "", "new", null, false, false, false],
      ["New Tab (2)", "", "new", null, false, false, false],
      ["proj", "/p", "local", "terminal", false, false, false],
    ]);
    expect(describeTabs(items, "t2")[0]?.menu).toBe(false);
  });
});

describe("TabStrip", () => {
  let shell: HTMLElement;
  let calls: string[];
  let strip: TabStrip;

  beforeEach(() => {
    document.body.innerHTML = '<div id="shell"><div id="status"></div></div>';
    shell = document.querySelector("#shell")!;
    calls = [];
    const lead = document.createElement("div");
    lead.id = "menu-wrap";
    const trail = document.createElement("div");
    trail.className = "windowbar";
    strip = new TabStrip(
      shell,
      {
        onActivate: (k) => calls.push(`activate ${k}`),
        onClose: (k) => calls.push(`close ${k}`),
        onNew: () => calls.push("new"),
        onMenu: (k, b) => calls.push(`menu ${k} ${b.className}`),
      },
      lead,
      trail,
      () => calls.push("maximise"),
    );
  });

  it("renders tabs as text and routes clicks, middle clicks and the bare strip's double click", () => {
    const items: TabItem[] = [
      { key: "t1", label: "Vaults", target: "", closable: false, value: { kind: "vault" } },
      { key: "t3", label: "<img src=x onerror=alert(1)>", target: "ada@<b>web</b>", closable: true, value: terminal("ada", { elevated: true, protocol: "local" }) },
    ];
    strip.render(describeTabs(items, "t1"), "t1");
    expect(Array.from(shell.children, (c) => c.id || c.className)).toEqual(["tabstrip", "panes", "status"]);
    const [vault, term] = Array.from(shell.querySelectorAll<HTMLElement>(".tab"));
    expect(vault!.className).toBe("tab tab-vault tab-active");
    expect(term!.className).toBe("tab tab-local tab-elevated");
    expect(vault!.querySelector(".tab-close")).toBeNull();
    const label = term!.querySelector(".tab-label")!;
    expect([label.textContent, label.children.length, label.hasAttribute("data-i18n-skip")]).toEqual([
      "<img src=x onerror=alert(1)>",
      0,
      true,
    ]);
    expect([term!.title, term!.querySelector(".tab-admin-badge")?.textContent]).toEqual(["ada@<b>web</b>", "ADMIN"]);

    term!.querySelector<HTMLElement>(".tab-open")!.click();
    term!.querySelector<HTMLElement>(".tab-close")!.click();
    const down = new MouseEvent("mousedown", { button: 1, bubbles: true, cancelable: true });
    term!.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    term!.dispatchEvent(new MouseEvent("auxclick", { button: 1, bubbles: true, cancelable: true }));
    term!.dispatchEvent(new MouseEvent("auxclick", { button: 2, bubbles: true, cancelable: true }));
    // The Vaults tab is not closable: a middle click does nothing.
    vault!.dispatchEvent(new MouseEvent("auxclick", { button: 1, bubbles: true, cancelable: true }));
    vault!.querySelector<HTMLElement>(".tab-menu")!.click();
    shell.querySelector<HTMLElement>(".tab-add")!.click();
    vault!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    strip.strip.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(calls).toEqual(["activate t3", "close t3", "close t3", "menu t1 tab-menu", "new", "maximise"]);
  });

  it("stages a terminal invisibly at full size and moves it into its tab's pane", () => {
    const ask = strip.pane("t3");
    ask.append(document.createElement("p"));
    strip.showOnly("t4");
    const term = document.createElement("div");
    term.className = "terminal-pane";
    strip.stage("t3", term);
    expect([ask.hidden, ask.classList.contains("pane-staging"), term.style.visibility]).toEqual([true, true, "hidden"]);

    strip.adopt("t5", term);
    const host = strip.pane("t5");
    expect([term.parentElement, ask.classList.contains("pane-staging"), host.className, term.style.visibility]).toEqual([
      host,
      false,
      "pane pane-terminal-host",
      "",
    ]);

    const failed = document.createElement("div");
    strip.stage("t3", failed);
    strip.unstage(failed);
    expect([failed.isConnected, ask.classList.contains("pane-staging"), ask.childElementCount]).toEqual([false, false, 1]);
    strip.dropPane("t3");
    expect(ask.isConnected).toBe(false);
  });

  it("lays out a grid by the column rule, re-lays it out on resize, and shows one tab alone again", () => {
    let width = 1400;
    Object.defineProperty(strip.area, "clientWidth", { get: () => width });
    for (const k of ["t1", "t3", "t4", "t5", "t6", "t7"]) strip.pane(k);
    strip.showGrid(["t3", "t4", "t3", "t5", "t9", "t6", "t7"]);
    const area = strip.area;
    const layout = () => ({
      columns: area.style.getPropertyValue("--pane-grid-columns"),
      rows: area.style.getPropertyValue("--pane-grid-rows"),
      shown: Array.from(area.querySelectorAll<HTMLElement>(".pane:not([hidden])"), (p) => [
        p.dataset.key,
        p.style.order,
        p.classList.contains("pane-grid-item"),
        p.classList.contains("pane-window-right"),
      ]),
    });
    expect(area.classList.contains("panes-grid")).toBe(true);
    expect(layout()).toEqual({
      columns: "2",
      rows: "3",
      shown: [
        ["t3", "0", true, false],
        ["t4", "1", true, true],
        ["t5", "2", true, false],
        ["t6", "3", true, true],
        ["t7", "4", true, false],
      ],
    });

    width = 1600;
    window.dispatchEvent(new Event("resize"));
    expect(layout()).toMatchObject({ columns: "3", rows: "2" });
    expect(layout().shown.map((s) => s[3])).toEqual([false, false, true, false, false]);

    strip.showGrid(["t4", "t9"]);
    expect(area.classList.contains("panes-grid")).toBe(false);
    expect(layout()).toEqual({ columns: "", rows: "", shown: [["t4", "", false, true]] });
    width = 3200;
    window.dispatchEvent(new Event("resize"));
    expect(layout().columns).toBe("");
  });
});
