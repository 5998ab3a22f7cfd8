// The tab registry, the tab strip and the pane area beneath it. The strip is
// rebuilt from descriptors that the tab frame hands it; each tab owns one
// pane, created on first use.

import { attachOverflowTooltip } from "./contextmenu";
import { icon, type IconName } from "../core/icons";

// What a terminal view offers the frame that hosts it. The terminal
// module's session satisfies it; tests use a fake.
export interface PaneTerminal {
  open(element: HTMLElement): void;
  focus(): void;
  // Fits rows and columns to the element after its size changed.
  refit(): void;
  redraw(): void;
  // Types text as if the user had typed it here (broadcast targets).
  broadcastInput(text: string): void;
  dispose(): void;
}

export type BroadcastState = "source" | "target" | "off";

// The toolbar frame around a terminal view, as far as tabs and panes talk to it.
export interface PaneWorkspace {
  // Opens one of the workspace's side tools, or its AI help.
  open?(tool: "search" | "snippets" | "history" | "ai" | "agent" | "appearance"): void;
  openAIHelp?(): void;
  setSplitActive(active: boolean): void;
  setBroadcastState(state: BroadcastState, count?: number): void;
  dispose(): void;
}

export interface NewTabPage {
  // The user typed, clicked a row or a local-shell button, or started a wizard.
  readonly touched: boolean;
  focus?(): void;
  dispose(): void;
}

export type TerminalProtocol = "ssh" | "local" | "telnet" | "serial" | "shared";

export interface TerminalTab {
  kind: "terminal";
  sessionId: string;
  term: PaneTerminal;
  // The pane element (class terminal-pane) the workspace builds in.
  container: HTMLElement;
  workspace: PaneWorkspace | null;
  user: string;
  protocol: TerminalProtocol;
  elevated: boolean;
  // The pane shows the offline pane instead of a live terminal.
  offline: boolean;
  hostedShare?: { shareId: string } | null;
}

export type TabValue =
  | { kind: "vault" }
  | { kind: "sftp"; view?: { setActive(active: boolean): void } | null }
  | { kind: "new"; page: NewTabPage | null }
  | TerminalTab
  | { kind: "agent"; element: HTMLElement; workspace: { dispose(): void } | null };

export interface TabItem {
  key: string;
  label: string;
  target: string;
  closable: boolean;
  value: TabValue;
}

export type NewTabItem = Omit<TabItem, "key">;

export class TabRegistry {
  private items: TabItem[] = [];
  private counter = 0;
  activeKey = "";

  all(): TabItem[] {
    return [...this.items];
  }

  get size(): number {
    return this.items.length;
  }

  active(): TabItem | undefined {
    return this.get(this.activeKey);
  }

  get(key: string): TabItem | undefined {
    return this.items.find((t) => t.key === key);
  }

  // The new item becomes active.
  add(fields: NewTabItem): TabItem {
    const item: TabItem = { key: `t${++this.counter}`, ...fields };
    this.items.push(item);
    this.activeKey = item.key;
    return item;
  }

  // Closing the active tab activates the one that takes its place, else the
  // one before it.
  close(key: string): TabItem | undefined {
    const at = this.items.findIndex((t) => t.key === key);
    const item = this.items[at];
    if (!item || !item.closable) return undefined;
    this.items.splice(at, 1);
    if (this.activeKey === key) this.activeKey = (this.items[at] ?? this.items[at - 1])?.key ?? "";
    return item;
  }

  activate(key: string): boolean {
    if (!this.get(key)) return false;
    this.activeKey = key;
    return true;
  }

  replace(key: string, fields: Pick<TabItem, "label" | "target" | "value">): boolean {
    const item = this.get(key);
    if (!item) return false;
    Object.assign(item, fields);
    return true;
  }

  clear(): TabItem[] {
    const removed = this.items;
    this.items = [];
    this.activeKey = "";
    return removed;
  }
}

export const maxNewTabs = 8;

// "New Tab" for the only one, else numbered by how many there are.
export function newTabLabel(newTabCount: number): string {
  return newTabCount <= 1 ? "New Tab" : `New Tab (${newTabCount})`;
}

export interface TabDescriptor {
  key: string;
  label: string;
  target: string;
  closable: boolean;
  offline: boolean;
  elevated: boolean;
  menu: boolean;
  variant: string;
  glyph: IconName | null;
}

function look(value: TabValue): Pick<TabDescriptor, "variant" | "glyph"> {
  switch (value.kind) {
    case "vault":
      return { variant: "vault", glyph: "vault" };
    case "sftp":
      return { variant: "sftp", glyph: "sftp" };
    case "new":
      return { variant: "new", glyph: null };
    case "terminal":
      return { variant: value.protocol === "local" ? "local" : "terminal", glyph: "terminal" };
    case "agent":
      return { variant: "local", glyph: "terminal" };
  }
}

// Tabs that share a label tell themselves apart by their user.
export function describeTabs(items: readonly TabItem[], activeKey: string): TabDescriptor[] {
  const counts = new Map<string, number>();
  for (const t of items) counts.set(t.label, (counts.get(t.label) ?? 0) + 1);
  return items.map((t) => {
    const terminal = t.value.kind === "terminal" ? t.value : null;
    const user = terminal?.user ?? "";
    const shared = (counts.get(t.label) ?? 0) > 1;
    const offline = terminal?.offline ?? false;
    return {
      key: t.key,
      label: shared && user ? `${user}@${t.label}` : t.label,
      target: offline ? `${t.target} — Verbindung getrennt` : t.target,
      closable: t.closable,
      offline,
      elevated: terminal?.elevated ?? false,
      menu: t.value.kind === "vault" && t.key === activeKey,
      ...look(t.value),
    };
  });
}

export interface GridShape {
  columns: number;
  rows: number;
}

export const maxGridPanes = 8;

// Few panes stay wide; many panes need a wide area before they get a third
// or fourth column, so a terminal keeps a usable width.
export function gridShape(count: number, width: number): GridShape {
  const byCount = count <= 4 ? 2 : count <= 6 ? 3 : 4;
  const byWidth = width >= 3000 ? 4 : width >= 1500 ? 3 : 2;
  const columns = Math.max(1, Math.min(count, byCount, byWidth));
  return { columns, rows: Math.ceil(count / columns) };
}

export interface TabStripHandlers {
  onActivate(key: string): void;
  onClose(key: string): void;
  onNew(): void;
  onMenu(key: string, button: HTMLButtonElement): void;
}

const gridClasses = ["pane-grid-item", "pane-window-right"];

export class TabStrip {
  readonly strip: HTMLElement;
  private readonly tabRow: HTMLElement;
  readonly area: HTMLElement;
  private readonly doc: Document;
  private readonly panes = new Map<string, HTMLElement>();
  private grid: string[] = [];
  private readonly onWindowResize = () => {
    if (this.grid.length > 1) this.layoutGrid(this.grid);
  };

  constructor(
    root: HTMLElement,
    private readonly handlers: TabStripHandlers,
    private readonly lead: HTMLElement | null,
    private readonly trail: HTMLElement | null,
    onStripDoubleClick: () => void,
  ) {
    const doc = (this.doc = root.ownerDocument);
    this.strip = doc.createElement("div");
    this.strip.className = "tabstrip";
    // The tabs scroll sideways in a row of their own, so that the menu, "+"
    // and the window bar stay in view however many tabs are open.
    this.tabRow = doc.createElement("div");
    this.tabRow.className = "tabstrip-tabs";
    this.tabRow.setAttribute("role", "tablist");
    for (const el of [this.strip, this.tabRow]) {
      el.addEventListener("dblclick", (ev) => {
        if (ev.target === el) onStripDoubleClick();
      });
    }
    // A mouse wheel turns the row sideways.
    this.tabRow.addEventListener(
      "wheel",
      (ev) => {
        if (ev.deltaX !== 0 || ev.deltaY === 0 || this.tabRow.scrollWidth <= this.tabRow.clientWidth) return;
        ev.preventDefault();
        this.tabRow.scrollLeft += ev.deltaY;
      },
      { passive: false },
    );
    this.area = doc.createElement("div");
    this.area.className = "panes";
    root.prepend(this.strip, this.area);
    doc.defaultView?.addEventListener("resize", this.onWindowResize);
  }

  render(tabs: readonly TabDescriptor[], activeKey: string): void {
    const doc = this.doc;
    const nodes: HTMLElement[] = [];
    if (this.lead) nodes.push(this.lead);
    const scrolled = this.tabRow.scrollLeft;
    let active: HTMLElement | null = null;
    this.tabRow.replaceChildren(
      ...tabs.map((d) => {
        const el = this.tab(d, d.key === activeKey);
        if (d.key === activeKey) active = el;
        return el;
      }),
    );
    nodes.push(this.tabRow);
    const add = doc.createElement("button");
    add.type = "button";
    add.className = "tab-add";
    add.title = "Neuer Tab";
    add.textContent = "+";
    add.addEventListener("click", () => this.handlers.onNew());
    nodes.push(add);
    if (this.trail) nodes.push(this.trail);
    this.strip.replaceChildren(...nodes);
    this.tabRow.scrollLeft = scrolled;
    (active as HTMLElement | null)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }

  private tab(d: TabDescriptor, active: boolean): HTMLElement {
    const doc = this.doc;
    const el = doc.createElement("div");
    el.className = `tab tab-${d.variant}`;
    el.classList.toggle("tab-active", active);
    el.classList.toggle("tab-offline", d.offline);
    el.classList.toggle("tab-elevated", d.elevated);
    el.dataset.key = d.key;
    if (d.target) el.title = d.target;

    const open = doc.createElement("button");
    open.type = "button";
    open.className = "tab-open";
    open.setAttribute("role", "tab");
    open.setAttribute("aria-selected", String(active));
    if (d.glyph) {
      const glyph = doc.createElement("span");
      glyph.className = "tab-glyph";
      glyph.append(icon(d.glyph, doc));
      open.append(glyph);
    }
    // Labels are host, user and vault names: text, and never run through
    // the translator (a host called "Hosts" stays "Hosts").
    const label = doc.createElement("span");
    label.className = "tab-label";
    label.dataset.i18nSkip = "";
    label.textContent = d.label;
    attachOverflowTooltip(label, d.label);
    open.append(label);
    if (d.elevated) {
      const badge = doc.createElement("span");
      badge.className = "tab-admin-badge";
      badge.textContent = "ADMIN";
      open.append(badge);
    }
    open.addEventListener("click", () => this.handlers.onActivate(d.key));
    el.append(open);

    if (d.menu) {
      const menu = doc.createElement("button");
      menu.type = "button";
      menu.className = "tab-menu";
      menu.title = "Vault wählen und verwalten";
      menu.textContent = "⌄";
      menu.addEventListener("click", () => this.handlers.onMenu(d.key, menu));
      el.append(menu);
    }
    if (d.closable) {
      // A middle press would start the browser's scroll mode.
      el.addEventListener("mousedown", (ev) => {
        if (ev.button === 1) ev.preventDefault();
      });
      el.addEventListener("auxclick", (ev) => {
        if (ev.button !== 1) return;
        ev.preventDefault();
        this.handlers.onClose(d.key);
      });
      const close = doc.createElement("button");
      close.type = "button";
      close.className = "tab-close";
      close.title = "Tab schliessen";
      close.textContent = "×";
      close.addEventListener("click", () => this.handlers.onClose(d.key));
      el.append(close);
    }
    return el;
  }

  // The tab's pane, created on first use.
  pane(key: string): HTMLElement {
    let pane = this.panes.get(key);
    if (!pane) {
      pane = this.doc.createElement("div");
      pane.className = "pane";
      pane.dataset.key = key;
      pane.hidden = true;
      this.panes.set(key, pane);
      this.area.append(pane);
    }
    return pane;
  }

  // A terminal being opened waits invisibly in the asking tab's pane, laid
  // out at its real size so it can measure rows and columns before it
  // connects.
  stage(key: string, element: HTMLElement): void {
    const pane = this.pane(key);
    element.style.visibility = "hidden";
    element.classList.add("pane-staged");
    pane.classList.add("pane-staging");
    pane.append(element);
  }

  adopt(key: string, element: HTMLElement): void {
    const from = element.parentElement;
    const pane = this.pane(key);
    pane.append(element);
    if (from && from !== pane) this.settleStaging(from);
    pane.classList.remove("pane-staging");
    if (element.classList.contains("terminal-pane")) pane.classList.add("pane-terminal-host");
    element.style.visibility = "";
    element.classList.remove("pane-staged");
  }

  unstage(element: HTMLElement): void {
    const from = element.parentElement;
    element.remove();
    element.classList.remove("pane-staged");
    if (from) this.settleStaging(from);
  }

  dropPane(key: string): void {
    this.panes.get(key)?.remove();
    this.panes.delete(key);
    this.grid = this.grid.filter((k) => k !== key);
  }

  showOnly(key: string): void {
    this.pane(key);
    this.grid = [];
    this.area.classList.remove("panes-grid");
    this.area.style.removeProperty("--pane-grid-columns");
    this.area.style.removeProperty("--pane-grid-rows");
    for (const [k, pane] of this.panes) {
      pane.classList.remove(...gridClasses);
      pane.style.order = "";
      pane.hidden = k !== key;
      pane.classList.toggle("pane-window-right", k === key);
    }
  }

  showGrid(keys: readonly string[]): void {
    const kept = [...new Set(keys)].filter((k) => this.panes.has(k)).slice(0, maxGridPanes);
    if (kept.length <= 1) {
      if (kept[0]) this.showOnly(kept[0]);
      return;
    }
    this.area.classList.add("panes-grid");
    this.layoutGrid(kept);
  }

  layoutGrid(keys: readonly string[]): void {
    this.grid = [...keys];
    const width = this.area.clientWidth || this.doc.defaultView?.innerWidth || 0;
    const { columns, rows } = gridShape(keys.length, width);
    this.area.style.setProperty("--pane-grid-columns", String(columns));
    this.area.style.setProperty("--pane-grid-rows", String(rows));
    for (const [k, pane] of this.panes) {
      const at = keys.indexOf(k);
      pane.hidden = at < 0;
      pane.classList.toggle("pane-grid-item", at >= 0);
      pane.classList.toggle("pane-window-right", at >= 0 && at % columns === columns - 1);
      pane.style.order = at >= 0 ? String(at) : "";
    }
  }

  dispose(): void {
    this.doc.defaultView?.removeEventListener("resize", this.onWindowResize);
  }

  // A pane stays marked while anything in it still waits.
  private settleStaging(pane: HTMLElement): void {
    const waiting = Array.from(pane.children).some((c) => (c as HTMLElement).style.visibility === "hidden");
    if (!waiting) pane.classList.remove("pane-staging");
  }
}
