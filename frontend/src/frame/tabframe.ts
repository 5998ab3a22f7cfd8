// The controller's side of tabs and panes: which tab shows, what closing a
// tab takes down with it, the grid of terminals and the broadcast of one
// terminal's input to others.

import type { ActivityTracker } from "./activity";
import type { SplitPicker } from "./splitpicker";
import type { StatusFn } from "../core/status";
import {
  describeTabs,
  maxGridPanes,
  maxNewTabs,
  newTabLabel,
  TabRegistry,
  TabStrip,
  type NewTabPage,
  type TabItem,
  type TerminalTab,
} from "./tabs";

export interface Broadcast {
  source: string;
  targets: Set<string>;
}

export interface TabFrameBindings {
  Disconnect(id: string): Promise<unknown>;
  StopSharedSession?(shareId: string): Promise<unknown>;
}

// Where the terminal road and the New-Tab page plug in.
export interface TabFrameHooks {
  // Before a tab is activated or after one closed: the road cancels a
  // pending revive that does not involve this tab.
  activating?(key: string): void;
  closed?(item: TabItem): void;
  // After the active terminal was shown: the road clears its pending
  // suggestion.
  terminalShown?(key: string): void;
  // Builds the New-Tab page into a fresh New-Tab tab's pane.
  newTabPage?(key: string, pane: HTMLElement): NewTabPage | null;
  // The vault menu under the active Vaults tab's chevron.
  vaultMenu?(button: HTMLButtonElement): void;
}

export interface TabFrameOptions {
  shell: HTMLElement;
  lead: HTMLElement | null;
  trail: HTMLElement | null;
  picker: SplitPicker;
  tracker: ActivityTracker;
  bindings: TabFrameBindings;
  status: StatusFn;
  toggleMaximise(): void;
  hooks?: TabFrameHooks;
}

type TerminalItem = TabItem & { value: TerminalTab };

const isTerminal = (t: TabItem | undefined): t is TerminalItem => t?.value.kind === "terminal";

export class TabFrame {
  readonly registry = new TabRegistry();
  readonly strip: TabStrip;
  grid: string[] | null = null;
  broadcast: Broadcast | null = null;
  // The New-Tab tab created or activated last.
  lastNewTabKey = "";
  hooks: TabFrameHooks;

  constructor(private readonly options: TabFrameOptions) {
    this.hooks = options.hooks ?? {};
    this.strip = new TabStrip(
      options.shell,
      {
        onActivate: (key) => this.activate(key),
        onClose: (key) => this.close(key),
        onNew: () => void this.openNewTab(),
        onMenu: (_key, button) => this.hooks.vaultMenu?.(button),
      },
      options.lead,
      options.trail,
      () => options.toggleMaximise(),
    );
    this.registry.add({ label: "Vaults", target: "", closable: false, value: { kind: "vault" } });
    this.registry.add({ label: "SFTP", target: "", closable: false, value: { kind: "sftp" } });
    this.registry.activate("t1");
  }

  terminals(): TerminalItem[] {
    return this.registry.all().filter(isTerminal);
  }

  newTabs(): TabItem[] {
    return this.registry.all().filter((t) => t.value.kind === "new");
  }

  render(): void {
    this.strip.render(describeTabs(this.registry.all(), this.registry.activeKey), this.registry.activeKey);
  }

  // At most eight New-Tab tabs: beyond that the first untouched one (else
  // the first) comes forward instead.
  openNewTab(): TabItem {
    const open = this.newTabs();
    if (open.length >= maxNewTabs) {
      const reuse = open.find((t) => t.value.kind === "new" && !t.value.page?.touched) ?? open[0]!;
      this.activate(reuse.key);
      return reuse;
    }
    const item = this.registry.add({
      label: newTabLabel(open.length + 1),
      target: "",
      closable: true,
      value: { kind: "new", page: null },
    });
    const page = this.hooks.newTabPage?.(item.key, this.strip.pane(item.key)) ?? null;
    item.value = { kind: "new", page };
    this.hooks.activating?.(item.key);
    this.lastNewTabKey = item.key;
    this.showActive();
    this.render();
    page?.focus?.();
    return item;
  }

  activate(key: string): void {
    this.hooks.activating?.(key);
    if (!this.registry.activate(key)) return;
    if (this.registry.get(key)?.value.kind === "new") this.lastNewTabKey = key;
    this.showActive();
    this.render();
  }

  // Next or previous in strip order, wrapping around.
  cycle(step: 1 | -1): void {
    const all = this.registry.all();
    if (all.length < 2) return;
    const at = all.findIndex((t) => t.key === this.registry.activeKey);
    this.activate(all[(at + step + all.length) % all.length]!.key);
  }

  showActive(): void {
    const active = this.registry.active();
    if (!active) return;
    const value = active.value;
    if (value.kind !== "terminal") {
      this.strip.showOnly(active.key);
      if (value.kind === "sftp") value.view?.setActive(true);
      return;
    }
    this.pruneGrid();
    const grid = this.grid;
    for (const t of this.terminals()) t.value.workspace?.setSplitActive(grid?.includes(t.key) ?? false);
    if (grid?.includes(active.key)) {
      this.strip.showGrid(grid);
      for (const key of grid) {
        const t = this.registry.get(key);
        if (!isTerminal(t)) continue;
        t.value.term.refit();
        t.value.term.redraw();
      }
    } else {
      this.strip.showOnly(active.key);
      value.term.refit();
      value.term.redraw();
    }
    value.term.focus();
    this.hooks.terminalShown?.(active.key);
  }

  close(key: string): void {
    const item = this.registry.close(key);
    if (!item) return;

    if (this.grid) {
      this.grid = this.grid.filter((k) => k !== key);
      if (this.grid.length < 2) this.grid = null;
    }
    const b = this.broadcast;
    if (b && (b.source === key || b.targets.delete(key))) {
      if (b.source === key || b.targets.size === 0) this.broadcast = null;
      this.refreshBroadcastStates();
    }

    const value = item.value;
    if (value.kind === "terminal") {
      this.options.tracker.finish(`terminal:${key}`, "cancelled", "Terminal geschlossen");
      const share = value.hostedShare?.shareId;
      if (share) void this.options.bindings.StopSharedSession?.(share)?.catch(() => {});
      value.workspace?.dispose();
      value.term.dispose();
      value.container.remove();
      void this.options.bindings.Disconnect(value.sessionId).catch(() => {});
    } else if (value.kind === "agent") {
      value.workspace?.dispose();
      value.element.remove();
    } else if (value.kind === "new") {
      value.page?.dispose();
    }

    this.strip.dropPane(key);
    if (!this.registry.all().some((t) => t.closable)) {
      const vaults = this.registry.all().find((t) => t.value.kind === "vault");
      if (vaults) this.registry.activate(vaults.key);
    }
    this.hooks.closed?.(item);
    this.showActive();
    this.render();
  }

  // Shows the terminal with others side by side, or back alone.
  toggleGrid(key: string): void {
    const tab = this.registry.get(key);
    if (!isTerminal(tab)) return;
    if (this.grid?.includes(key)) {
      this.grid = null;
      this.showActive();
      return;
    }
    const others = this.terminals().filter((t) => t.key !== key);
    if (others.length === 0) {
      this.options.status("Für die Split-Ansicht muss eine zweite Terminal-Sitzung geöffnet sein.", true);
      return;
    }
    this.options.picker.openMultiple(
      {
        title: "Multi-Pane-Ansicht",
        hint: `Welche Sitzungen sollen zusammen mit „${tab.label}“ angezeigt werden?`,
        targets: others.map((t) => ({ key: t.key, label: t.label, target: t.target })),
        selected: [others[0]!.key],
        presets: [{ label: "Alle (max. 8)", keys: others.map((t) => t.key) }],
        max: maxGridPanes - 1,
        applyLabel: "Raster öffnen",
      },
      (keys) => {
        const chosen = keys.filter((k) => isTerminal(this.registry.get(k)) && k !== key);
        if (!this.registry.get(key) || chosen.length === 0) return;
        this.grid = [key, ...chosen].slice(0, maxGridPanes);
        this.activate(key);
      },
      () => this.focusTerminal(key),
    );
  }

  // Sends the terminal's input to chosen others as well, or stops doing so.
  toggleBroadcast(key: string): void {
    const tab = this.registry.get(key);
    if (!isTerminal(tab)) return;
    if (this.broadcast?.source === key) {
      this.broadcast = null;
      this.refreshBroadcastStates();
      this.options.status("Broadcast beendet.");
      return;
    }
    const others = this.terminals().filter((t) => t.key !== key);
    if (others.length === 0) {
      this.options.status("Broadcast braucht mindestens zwei Terminal-Sitzungen.", true);
      return;
    }
    const all = others.map((t) => t.key);
    const group = this.grid?.includes(key) ? this.grid.filter((k) => k !== key && all.includes(k)) : null;
    this.options.picker.openMultiple(
      {
        title: "Broadcast-Ziele",
        hint: `Eingaben aus „${tab.label}“ werden nur an die ausgewählten Sitzungen gesendet.`,
        targets: others.map((t) => ({ key: t.key, label: t.label, target: t.target })),
        selected: group ?? all,
        presets: [
          ...(group ? [{ label: "Aktuelle Pane-Gruppe", keys: group }] : []),
          { label: "Alle offenen Sitzungen", keys: all },
        ],
        applyLabel: "Broadcast starten",
      },
      (keys) => {
        // The picker took the focus; typing goes on in the terminal.
        this.focusTerminal(key);
        // Tabs may have closed while the picker was open.
        const targets = keys.filter((k) => k !== key && isTerminal(this.registry.get(k)));
        if (!isTerminal(this.registry.get(key)) || targets.length === 0) return;
        this.broadcast = { source: key, targets: new Set(targets) };
        this.refreshBroadcastStates();
        const n = targets.length;
        this.options.status(`Broadcast aktiv: ${n} ${n === 1 ? "Ziel" : "Ziele"} ausgewählt.`);
      },
      () => this.focusTerminal(key),
    );
  }

  private focusTerminal(key: string): void {
    const tab = this.registry.get(key);
    if (isTerminal(tab)) tab.value.term.focus();
  }

  // Input typed into `key`: copied to the broadcast targets when `key` is
  // the source, to nobody otherwise.
  broadcastInput(key: string, text: string): void {
    const b = this.broadcast;
    if (!b || b.source !== key) return;
    for (const target of b.targets) {
      const t = this.registry.get(target);
      if (isTerminal(t)) t.value.term.broadcastInput(text);
    }
  }

  refreshBroadcastStates(): void {
    const b = this.broadcast;
    const count = b?.targets.size ?? 0;
    for (const t of this.terminals()) {
      const state = !b ? "off" : b.source === t.key ? "source" : b.targets.has(t.key) ? "target" : "off";
      t.value.workspace?.setBroadcastState(state, state === "off" ? 0 : count);
    }
  }

  dispose(): void {
    this.options.picker.close();
    this.strip.dispose();
  }

  // Only terminals stay in the grid; a grid of one is no grid.
  private pruneGrid(): void {
    if (!this.grid) return;
    this.grid = this.grid.filter((k) => isTerminal(this.registry.get(k)));
    if (this.grid.length < 2) this.grid = null;
  }
}
