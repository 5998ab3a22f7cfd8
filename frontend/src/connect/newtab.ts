// The New-Tab page: the quick-connect field, the local-shell button, the
// saved hosts of the selected vault and the recent ad-hoc connections, the
// wizard for what a target lacks and the progress panel while connecting.

import type { HistoryEntry, SavedHost } from "../core/bindings.gen";
import { ConnectionProgress } from "./connectviews";
import { ContextMenu } from "../frame/contextmenu";
import { confirmBox } from "../core/dialogs";
import { appendInSlices, appendParts, button, dataText, make } from "../core/dom";
import { unsavedHistory } from "../vault/hostlist";
import { displayForm, isLocalHost, matchesHostSearch, recentOrder, sameTarget, shellDisplayName, tile } from "../vault/hostview";
import type { IdentityView as Identity, SSHAgentState } from "../core/bindings.gen";
import { workspacesEnabled, workspacesPreferenceEvent, type HostReference, type Workspace } from "../vault/portable";
import { isIPLiteral, parseQuickConnect, type ParsedTarget } from "./quickconnect";
import { ConnectionWizard, type IdentityChoice, type WizardResult, type WizardSeed } from "./wizard";
import { WorkspaceDialog, type WorkspaceDraft } from "../vault/workspacedialog";

export const exampleHostName = "server.example.com";

export interface NewTabHandlers {
  onOpenLocal(): void;
  // Only where the process could gain administrator rights.
  onOpenLocalAdmin?(): void;
  onOpenSaved(host: SavedHost): void;
  onWizardComplete(result: WizardResult): void;
  onIdentityComplete(choice: IdentityChoice): void;
  onAgentStatus?(): Promise<SSHAgentState>;
  onDeleteHistory(entry: HistoryEntry): void;
  onWizardCancel(): void;
  // Workspaces: absent where the page cannot store them.
  listWorkspaces?(): Workspace[];
  lastWorkspaceSession?(): HostReference[];
  onOpenWorkspace?(hosts: HostReference[]): void;
  // Throws when the workspace cannot be stored (its reason is reported).
  onSaveWorkspace?(draft: WorkspaceDraft): void;
  onDeleteWorkspace?(id: string): void;
}

type Row = { kind: "saved"; host: SavedHost } | { kind: "history"; entry: HistoryEntry };

const hostKey = (h: SavedHost) => `${h.vaultId}\u0000${h.uuid}`;

// The seed that reconnects a history entry: it asks only for the secret.
export function historySeed(e: HistoryEntry): WizardSeed {
  const auth = e.authType === "key" || e.authType === "agent" ? e.authType : "password";
  return { host: e.host, port: e.port, user: e.user, authType: auth, keyPath: e.keyPath ?? "", onlySecret: true };
}

export class NewTabPage {
  readonly element: HTMLElement;
  private readonly field: HTMLInputElement;
  private readonly hint: HTMLElement;
  private readonly offerSlot: HTMLElement;
  private readonly workspaceSlot: HTMLElement;
  private readonly selectionBar: HTMLElement;
  private readonly list: HTMLElement;
  private readonly wizard: ConnectionWizard;
  private workspaceDialog: WorkspaceDialog | null = null;
  private readonly onPreference = () => this.render();
  private readonly menu: ContextMenu | null = null;
  private hosts: SavedHost[] = [];
  private history: HistoryEntry[] = [];
  private identities: Identity[] = [];
  private progress: ConnectionProgress | null = null;
  private selected = new Set<string>();
  private anchor = "";
  private errorHint = false;
  private touchedFlag = false;
  private sliceGeneration = 0;

  constructor(
    private readonly root: HTMLElement,
    private readonly handlers: NewTabHandlers,
    deviceUser: string,
  ) {
    const doc = root.ownerDocument;
    const el = (this.element = make(doc, "section", "newtab"));
    const bar = make(doc, "div", "newtab-bar");
    const field = (this.field = make(doc, "input", "newtab-search"));
    field.type = "search";
    field.placeholder = "IP, Host oder ssh benutzer@host";
    field.autocomplete = "off";
    field.spellcheck = false;
    field.addEventListener("input", () => {
      this.touch();
      this.render();
    });
    field.addEventListener("keydown", (ev) => {
      if (ev.key !== "Enter") return;
      ev.preventDefault();
      this.enter();
    });
    const local = button(doc, "Lokale Shell", "newtab-local", () => {
      this.touch();
      handlers.onOpenLocal();
    });
    bar.append(field, local);
    if (handlers.onOpenLocalAdmin) {
      const admin = handlers.onOpenLocalAdmin;
      const menu = (this.menu = new ContextMenu(el));
      const chevron = button(doc, "▾", "newtab-local-menu", () => {
        const r = chevron.getBoundingClientRect();
        menu.show(
          [
            { label: "Normal öffnen", onClick: () => (this.touch(), handlers.onOpenLocal()) },
            { label: "Als Administrator öffnen", caution: true, onClick: () => (this.touch(), admin()) },
          ],
          { x: r.right, y: r.bottom + 6 },
        );
      });
      chevron.title = "Lokale Shell normal oder als Administrator öffnen";
      chevron.setAttribute("aria-label", "Optionen für lokale Shell");
      bar.append(chevron);
    }
    this.hint = make(doc, "p", "newtab-hint");
    this.offerSlot = make(doc, "div", "newtab-offer-slot");
    // The workspaces stand above the selection bar, whose heading names the rows below it.
    this.workspaceSlot = make(doc, "div", "newtab-workspace-slot");
    this.selectionBar = make(doc, "div", "newtab-selection-bar");
    this.list = make(doc, "div", "newtab-list");
    el.append(bar, this.hint, this.offerSlot, this.workspaceSlot, this.selectionBar, this.list);
    root.append(el);
    doc.defaultView?.addEventListener(workspacesPreferenceEvent, this.onPreference);
    this.wizard = new ConnectionWizard(
      root,
      {
        onComplete: (r) => handlers.onWizardComplete(r),
        onIdentityComplete: (c) => handlers.onIdentityComplete(c),
        ...(handlers.onAgentStatus ? { onAgentStatus: handlers.onAgentStatus } : {}),
        onCancel: () => handlers.onWizardCancel(),
      },
      deviceUser,
    );
    this.render();
  }

  get touched(): boolean {
    return this.touchedFlag;
  }

  isTouched(): boolean {
    return this.touchedFlag;
  }

  wizardOpen(): boolean {
    return this.wizard.isOpen;
  }

  // Typing goes to the quick-connect field, unless the wizard or the
  // progress panel has taken the page over.
  focus(): void {
    if (!this.wizard.isOpen && !this.progress) this.field.focus();
  }

  update(savedHosts: SavedHost[], history: HistoryEntry[], identities: Identity[]): void {
    this.hosts = savedHosts;
    this.history = history;
    this.identities = identities;
    this.wizard.setIdentities(identities);
    const keys = new Set(savedHosts.map(hostKey));
    for (const k of this.selected) if (!keys.has(k)) this.selected.delete(k);
    this.render();
  }

  startWizard(seed: WizardSeed, title?: string): void {
    this.touch();
    this.wizard.start(seed, title);
  }

  wizardBusy(busy: boolean): void {
    this.wizard.setBusy(busy);
  }

  wizardError(text: string): void {
    this.wizard.setError(text);
  }

  closeWizard(): void {
    this.wizard.close();
  }

  // A waiting text (agent or elevation prompts) goes to the open wizard, the
  // progress panel or the hint line.
  connectionWaiting(text: string): void {
    if (this.progress) this.progress.wait(text);
    else if (this.wizard.isOpen) this.wizard.setWaiting(text);
    else this.setHint(text, false);
  }

  connectionFailed(text: string): void {
    this.setHint(text, true);
  }

  // The panel takes over from the wizard; closing it empties its secret
  // fields, which must not wait behind a failed attempt.
  beginConnection(title: string, retry: () => void, close: () => void): ConnectionProgress {
    this.wizard.close();
    this.progress?.remove();
    this.element.hidden = true;
    this.progress = new ConnectionProgress(this.root, title, retry, close);
    return this.progress;
  }

  endConnection(): void {
    this.progress?.remove();
    this.progress = null;
    this.element.hidden = false;
  }

  dispose(): void {
    this.root.ownerDocument.defaultView?.removeEventListener(workspacesPreferenceEvent, this.onPreference);
    this.workspaceDialog?.close();
    this.wizard.close();
    this.progress?.remove();
    this.menu?.close();
    this.element.remove();
  }

  private touch(): void {
    this.touchedFlag = true;
  }

  private setHint(text: string, error: boolean): void {
    this.errorHint = error && text !== "";
    this.hint.textContent = text;
    this.hint.classList.toggle("newtab-hint-error", this.errorHint);
  }

  private enter(): void {
    const target = parseQuickConnect(this.field.value);
    if (!target) return;
    this.touch();
    const saved = this.hosts.find((h) => sameTarget(h, target));
    if (saved) return this.handlers.onOpenSaved(saved);
    const entry = this.history.find((e) => sameTarget(e, target));
    if (entry) return this.reconnect(entry);
    this.startWizard(target.user ? { host: target.host, port: target.port, user: target.user } : { host: target.host, port: target.port });
  }

  reconnect(entry: HistoryEntry): void {
    this.touch();
    if (entry.authType === "identity") {
      // Without its reference the identity cannot be found, and a password
      // is not what this entry signs in with.
      if (!entry.vaultId || !entry.identityUuid) {
        this.setHint("Die Identity-Referenz im Verlauf ist unvollständig.", true);
        return;
      }
      const name = this.identities.find((i) => i.uuid === entry.identityUuid)?.name ?? "Identity";
      this.handlers.onIdentityComplete({
        vaultId: entry.vaultId,
        identityUuid: entry.identityUuid,
        identityName: name,
        host: entry.host,
        port: entry.port,
        user: entry.user,
      });
      return;
    }
    this.startWizard(historySeed(entry));
  }

  private rows(q: string, target: ParsedTarget | null): Row[] {
    // The order is the vault tab's, made once per host list.
    const saved = q ? recentOrder(this.hosts).filter((h) => matchesHostSearch(h, q)) : recentOrder(this.hosts);
    const unsaved = unsavedHistory(this.hosts, this.history);
    const lower = q.toLowerCase();
    const history = unsaved.filter((e) => displayForm(e).toLowerCase().includes(lower));
    if (target) {
      const s = this.hosts.find((h) => sameTarget(h, target));
      if (s && !saved.includes(s)) saved.push(s);
      const e = unsaved.find((x) => sameTarget(x, target));
      if (e && !history.includes(e)) history.push(e);
    }
    return [...saved.map((host): Row => ({ kind: "saved", host })), ...history.map((entry): Row => ({ kind: "history", entry }))];
  }

  private render(): void {
    const doc = this.root.ownerDocument;
    const q = this.field.value.trim();
    const target = q ? parseQuickConnect(q) : null;
    const rows = this.rows(q, target);
    const savedRows = rows.filter((r): r is Extract<Row, { kind: "saved" }> => r.kind === "saved");

    this.offerSlot.replaceChildren();
    const known = target && (this.hosts.some((h) => sameTarget(h, target)) || this.history.some((e) => sameTarget(e, target)));
    if (target && !known && (target.user || isIPLiteral(target.host))) {
      const port = target.port !== 22 ? ` -p ${target.port}` : "";
      const text = target.user
        ? `Verbinden mit ${target.user}@${target.host}${port}`
        : `Verbinden mit ${target.host}${port} · Benutzer auswählen`;
      const offer = button(doc, text, "newtab-offer", () =>
        this.startWizard(target.user ? { host: target.host, port: target.port, user: target.user } : { host: target.host, port: target.port }),
      );
      this.offerSlot.append(offer);
    }

    if (!this.errorHint) {
      let hint = "";
      if (q && rows.length === 0) {
        if (!target) hint = `Nicht verstanden. Beispiel: ssh root@${exampleHostName}`;
        else if (!target.user && !isIPLiteral(target.host)) hint = "Benutzer fehlt — Enter fragt danach.";
      }
      this.setHint(hint, false);
    }

    this.list.replaceChildren();
    // A newer render drops the slices of an older one.
    const generation = ++this.sliceGeneration;
    this.workspaceSlot.replaceChildren();
    const workspaces = this.workspacesShown() && !q;
    if (workspaces) this.renderWorkspaces(doc);
    this.renderSelectionBar(doc, workspaces && this.handlers.onSaveWorkspace !== undefined);
    if (!q && rows.length === 0) {
      this.list.append(make(doc, "p", "newtab-empty", `Noch keine Verbindungen. Tippe ein Ziel wie ssh root@${exampleHostName}.`));
      return;
    }
    // With the selection bar, its heading names the rows.
    if (rows.length > 0 && (q || !this.handlers.onSaveWorkspace)) {
      this.list.append(make(doc, "h3", "newtab-section-title", "Recent connections"));
    }
    const order = savedRows.map((r) => r.host);
    const draw = (row: Row) => (row.kind === "saved" ? this.savedRow(doc, row.host, order) : this.historyRow(doc, row.entry));
    appendInSlices(this.list, rows, draw, () => generation === this.sliceGeneration);
  }

  private workspacesShown(): boolean {
    try {
      return workspacesEnabled(localStorage);
    } catch {
      return false;
    }
  }

  private renderWorkspaces(doc: Document): void {
    const list = this.handlers.listWorkspaces?.() ?? [];
    // A heading over nothing would only take room.
    if (list.length === 0) return;
    const section = make(doc, "section", "newtab-workspaces");
    section.append(make(doc, "h3", "newtab-section-title", "Workspaces"));
    for (const w of list) {
      const entry = make(doc, "div", "newtab-workspace");
      const n = w.hosts.length;
      const open = button(doc, "", "newtab-workspace-open", () => {
        this.touch();
        this.handlers.onOpenWorkspace?.(w.hosts);
      });
      open.append(
        dataText(doc, "span", "newtab-workspace-name", w.name),
        make(doc, "span", "newtab-workspace-count", `${n} ${n === 1 ? "Verbindung" : "Verbindungen"}`),
      );
      const edit = button(doc, "✎", "newtab-workspace-edit", () => this.openWorkspaceDialog(w));
      edit.title = "Workspace bearbeiten";
      const remove = button(doc, "×", "newtab-workspace-delete", () => void this.deleteWorkspace(w));
      remove.title = "Workspace löschen";
      entry.append(open, edit, remove);
      section.append(entry);
    }
    this.workspaceSlot.append(section);
  }

  private renderSelectionBar(doc: Document, shown: boolean): void {
    const bar = this.selectionBar;
    bar.replaceChildren();
    bar.hidden = !shown;
    if (!shown) return;
    const count = this.selected.size;
    bar.append(make(doc, "h3", "newtab-section-title", count > 0 ? `${count} ausgewählt` : "Recent connections"));
    const actions = make(doc, "div", "newtab-selection-actions");
    const last = this.handlers.lastWorkspaceSession?.() ?? [];
    if (last.length > 0) {
      actions.append(
        button(doc, "Restore", "newtab-restore", () => {
          this.touch();
          this.handlers.onOpenWorkspace?.(last);
        }),
      );
    }
    actions.append(button(doc, "Create a workspace", "newtab-create-workspace primary", () => this.openWorkspaceDialog(null)));
    if (count > 0) {
      actions.append(
        button(doc, "Auswahl aufheben", "newtab-clear-selection", () => {
          this.selected.clear();
          this.anchor = "";
          this.render();
        }),
      );
    }
    bar.append(actions);
  }

  private openWorkspaceDialog(workspace: Workspace | null): void {
    const save = this.handlers.onSaveWorkspace;
    if (!save) return;
    this.touch();
    this.workspaceDialog?.close();
    const dialog = new WorkspaceDialog(this.root, {
      workspace,
      hosts: this.hosts,
      preselected: this.selected,
      onSubmit: (draft) => {
        save(draft);
        this.selected.clear();
        this.anchor = "";
        this.render();
      },
      onClosed: () => {
        if (this.workspaceDialog === dialog) this.workspaceDialog = null;
      },
    });
    this.workspaceDialog = dialog;
  }

  private async deleteWorkspace(w: Workspace): Promise<void> {
    const yes = await confirmBox(
      {
        title: "Workspace löschen?",
        message: `„${w.name}“ wird entfernt. Deine Hosts bleiben im Vault.`,
        confirmText: "Workspace löschen",
        tone: "danger",
      },
      this.root.ownerDocument.body,
    );
    if (yes) this.handlers.onDeleteWorkspace?.(w.id);
  }

  private savedRow(doc: Document, h: SavedHost, order: SavedHost[]): HTMLElement {
    const row = make(doc, "div", "newtab-row newtab-saved");
    const key = hostKey(h);
    row.classList.toggle("selected", this.selected.has(key));
    row.title = "Einfachklick wählt aus · Strg/Shift für Mehrfachauswahl · Doppelklick verbindet";
    const text = make(doc, "div", "newtab-row-text");
    const detail = make(doc, "div", "newtab-row-detail");
    appendParts(detail, isLocalHost(h) ? `lokal · ${shellDisplayName(h.localShell)}` : ["ssh · ", { data: displayForm(h) }]);
    if (h.group) detail.append(dataText(doc, "span", "newtab-row-group", h.group));
    text.append(dataText(doc, "div", "newtab-row-label", h.label), detail);
    row.append(tile(doc, h.label), text);
    row.addEventListener("click", (ev) => {
      this.touch();
      this.select(key, order.map(hostKey), ev.ctrlKey || ev.metaKey, ev.shiftKey);
      this.render();
    });
    row.addEventListener("dblclick", () => {
      this.touch();
      this.handlers.onOpenSaved(h);
    });
    return row;
  }

  private select(key: string, order: string[], toggle: boolean, range: boolean): void {
    if (range && this.anchor && order.includes(this.anchor)) {
      const [a, b] = [order.indexOf(this.anchor), order.indexOf(key)].sort((x, y) => x - y) as [number, number];
      if (!toggle) this.selected.clear();
      for (const k of order.slice(a, b + 1)) this.selected.add(k);
      return;
    }
    if (toggle) {
      if (!this.selected.delete(key)) this.selected.add(key);
    } else {
      this.selected = new Set([key]);
    }
    this.anchor = key;
  }

  private historyRow(doc: Document, e: HistoryEntry): HTMLElement {
    const row = make(doc, "div", "newtab-row newtab-history");
    row.title = "Doppelklick verbindet";
    const text = make(doc, "div", "newtab-row-text");
    text.append(dataText(doc, "div", "newtab-row-label", displayForm(e)), make(doc, "div", "newtab-row-detail", "zuletzt verbunden"));
    const remove = button(doc, "×", "newtab-row-remove", () => this.handlers.onDeleteHistory(e));
    remove.title = "Aus dem Verlauf entfernen";
    remove.addEventListener("dblclick", (ev) => ev.stopPropagation());
    row.append(tile(doc, e.host), text, remove);
    row.addEventListener("dblclick", () => this.reconnect(e));
    return row;
  }
}
