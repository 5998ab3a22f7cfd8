// The vault tab's smaller pages: trusted host keys, the local session log,
// snippets and workspaces. Host names, commands and names may come from a
// synced vault or a server and go in as text only.

import type { KnownHostEntry, SessionLog } from "../core/bindings.gen";
import { confirmBox, registerDialog } from "../core/dialogs";
import { button, dataText, input, labelled, make } from "../core/dom";
import { errorText } from "../core/status";
import { cardSection, emptyState, type RubricCard } from "./cards";
import { tile } from "./hostview";
import type { HostReference, Snippet, Workspace } from "./portable";
import { confirmClearLogs, logTarget } from "./sessionlogs";
import { defaultWorkspaceName } from "./workspacedialog";

// --- known hosts ---

export class KnownHostsRubric {
  constructor(
    readonly root: HTMLElement,
    private readonly onForget: (host: string) => void,
  ) {}

  // `file` is where the trusted keys live on this device.
  update(entries: KnownHostEntry[] | null, error: string, file = ""): void {
    const doc = this.root.ownerDocument;
    if (entries === null) {
      this.root.replaceChildren(
        emptyState(doc, {
          icon: "knownhosts",
          title: "Host-Keys nicht lesbar",
          text: `Die Datei mit den bekannten Host-Keys ließ sich nicht lesen: ${error || "unbekannter Fehler"}`,
        }),
      );
      return;
    }
    if (entries.length === 0) {
      this.root.replaceChildren(
        emptyState(doc, {
          icon: "knownhosts",
          title: "Noch keine Host-Keys",
          text: "Beim ersten Verbinden wird der Fingerprint des Servers abgefragt und danach hier abgelegt.",
        }),
      );
      return;
    }
    const cards = entries.map(
      (e, i): RubricCard => ({
        key: `known:${i}`,
        title: { data: (e.marker ? `${e.marker} ` : "") + e.hosts.join(", ") },
        subtitle: { data: `${e.keyType} · ${e.fingerprint}` },
        glyph: "knownhosts",
        actions: [
          {
            label: "Vergessen",
            title: e.hashed ? `Gehashter Eintrag — bitte in ${file || "known_hosts"} entfernen` : "Beim nächsten Verbinden wird der Fingerprint erneut abgefragt",
            disabled: e.hashed,
            onClick: () => this.onForget(e.hosts[0] ?? ""),
          },
        ],
      }),
    );
    this.root.replaceChildren(cardSection(doc, "Known Hosts", cards));
  }
}

// --- logs ---

export function logDuration(startedAt: string, endedAt: string | undefined, now: number): string {
  const start = Date.parse(startedAt);
  if (!startedAt || Number.isNaN(start)) return "—";
  const end = endedAt ? Date.parse(endedAt) : now;
  const seconds = Math.max(0, Math.round(((Number.isNaN(end) ? now : end) - start) / 1000));
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

export function logStatus(result: string): string {
  if (result === "connected") return "Verbunden";
  if (result === "connection-lost") return "Verbindung verloren";
  return "Beendet";
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "medium" });

export interface LogsBindings {
  list(): Promise<SessionLog[] | null>;
  clear(): Promise<void>;
  onStatus(text: string, error: boolean): void;
}

export class LogsRubric {
  constructor(
    readonly root: HTMLElement,
    private readonly b: LogsBindings,
  ) {
    // Running sessions count up while the page is shown.
    root.ownerDocument.defaultView?.setInterval(() => {
      if (root.hidden) return;
      const now = Date.now();
      for (const cell of root.querySelectorAll<HTMLElement>(".logs-running")) cell.textContent = logDuration(cell.dataset.start ?? "", undefined, now);
    }, 1000);
  }

  async refresh(): Promise<void> {
    let rows: SessionLog[];
    try {
      rows = (await this.b.list()) ?? [];
    } catch (err) {
      this.b.onStatus(`Logs konnten nicht geladen werden: ${errorText(err)}`, true);
      return;
    }
    const doc = this.root.ownerDocument;
    const head = make(doc, "div", "rubric-toolbar");
    head.append(
      make(doc, "h3", "rubric-section-title", "Logs"),
      button(doc, "Logs leeren", "logs-clear", () => void this.clear()),
    );
    const table = make(doc, "table", "logs-table");
    const hr = make(doc, "tr");
    for (const c of ["Ziel", "Gestartet", "Dauer", "Status"]) hr.append(make(doc, "th", "", c));
    table.append(hr);
    const now = Date.now();
    for (const r of rows) {
      const tr = make(doc, "tr");
      const start = Date.parse(r.startedAt);
      const duration = make(doc, "td", r.endedAt ? "" : "logs-running", logDuration(r.startedAt, r.endedAt, now));
      duration.dataset.start = r.startedAt;
      const status = make(doc, "td", `logs-status logs-${r.result.replace(/[^a-z0-9-]/gi, "")}`, logStatus(r.result));
      tr.append(
        dataText(doc, "td", "", logTarget(r)),
        make(doc, "td", "", Number.isNaN(start) ? "—" : dateTime.format(start)),
        duration,
        status,
      );
      table.append(tr);
    }
    const body: HTMLElement[] = [head, table];
    if (rows.length === 0) body.push(make(doc, "p", "logs-empty", "Noch keine SSH-Sitzungen protokolliert."));
    this.root.replaceChildren(...body);
  }

  private async clear(): Promise<void> {
    if (!(await confirmClearLogs(this.root.ownerDocument.body))) return;
    try {
      await this.b.clear();
    } catch (err) {
      this.b.onStatus(`Logs konnten nicht geleert werden: ${errorText(err)}`, true);
    }
    await this.refresh();
  }
}

// --- a small modal form shared by the snippet and workspace editors ---

function modal(root: HTMLElement, title: string, onClose: () => void): { overlay: HTMLElement; panel: HTMLElement; close: () => void } {
  const doc = root.ownerDocument;
  const overlay = make(doc, "div", "dialog-overlay");
  const panel = make(doc, "form", "dialog");
  panel.setAttribute("role", "dialog");
  panel.append(make(doc, "h2", "dialog-title", title));
  overlay.append(panel);
  root.append(overlay);
  let dismiss: (() => void) | null = null;
  const close = () => {
    overlay.remove();
    const d = dismiss;
    dismiss = null;
    d?.();
  };
  dismiss = registerDialog(overlay, panel, () => {
    dismiss = null;
    overlay.remove();
    onClose();
  });
  return { overlay, panel, close };
}

function showError(panel: HTMLElement, text: string): void {
  let line = panel.querySelector<HTMLElement>(".dialog-error");
  if (!line) {
    line = make(panel.ownerDocument, "p", "dialog-error");
    panel.append(line);
  }
  line.textContent = text;
}

// --- snippets ---

export interface SnippetBindings {
  list(): Snippet[];
  save(input: { id?: string; name: string; command: string }): Snippet;
  remove(id: string): void;
}

export class SnippetsRubric {
  private query = "";
  private readonly search: HTMLInputElement;
  private readonly grid: HTMLElement;

  constructor(
    readonly root: HTMLElement,
    private readonly b: SnippetBindings,
  ) {
    const doc = root.ownerDocument;
    const bar = make(doc, "div", "rubric-toolbar");
    const search = (this.search = input(doc, "search", "Snippets durchsuchen …"));
    search.addEventListener("input", () => {
      this.query = search.value;
      this.refresh();
    });
    bar.append(search, button(doc, "+ Neues Snippet", "primary snippets-new", () => this.edit(null)));
    this.grid = make(doc, "div", "snippets-body");
    root.append(bar, this.grid);
  }

  refresh(): void {
    const doc = this.root.ownerDocument;
    const q = this.query.trim().toLowerCase();
    const list = this.b.list().filter((s) => !q || s.name.toLowerCase().includes(q) || s.command.toLowerCase().includes(q));
    if (list.length === 0) {
      this.grid.replaceChildren(make(doc, "p", "rubric-none", q ? "Keine passenden Snippets." : "Noch keine Snippets angelegt."));
      return;
    }
    const grid = make(doc, "div", "rubric-grid");
    for (const s of list) {
      const card = make(doc, "div", "snippet-card");
      card.append(
        dataText(doc, "h4", "snippet-name", s.name),
        make(doc, "pre", "snippet-command", s.command),
        button(doc, "Bearbeiten", "snippet-edit", () => this.edit(s)),
        button(doc, "Entfernen", "snippet-remove danger", () => {
          this.b.remove(s.id);
          this.refresh();
        }),
      );
      grid.append(card);
    }
    this.grid.replaceChildren(grid);
  }

  private edit(snippet: Snippet | null): void {
    const doc = this.root.ownerDocument;
    const { panel, close } = modal(this.root, snippet ? "Snippet bearbeiten" : "Snippet anlegen", () => {});
    const name = input(doc, "text", "", snippet?.name ?? "");
    const command = make(doc, "textarea", "snippet-command-field");
    command.rows = 8;
    command.spellcheck = false;
    command.value = snippet?.command ?? "";
    const save = make(doc, "button", "dialog-save primary", "Speichern");
    save.type = "submit";
    const actions = make(doc, "div", "dialog-buttons");
    actions.append(button(doc, "Abbrechen", "dialog-cancel", close), save);
    panel.append(labelled(doc, "Name", name), labelled(doc, "Befehl oder Skript", command), actions);
    panel.addEventListener("submit", (ev) => {
      ev.preventDefault();
      try {
        this.b.save({ ...(snippet ? { id: snippet.id } : {}), name: name.value, command: command.value });
      } catch (err) {
        showError(panel, errorText(err));
        return;
      }
      close();
      this.refresh();
    });
    name.focus();
  }
}

// --- workspaces ---

export interface WorkspaceBindings {
  list(): Workspace[];
  lastSession(): HostReference[];
  current(): HostReference[];
  available(): HostReference[];
  save(input: { id?: string; name: string; hosts: HostReference[] }): Workspace;
  remove(id: string): void;
  open(hosts: HostReference[]): void;
  onStatus(text: string): void;
}

const refKey = (r: HostReference) => `${r.vaultId}\u0000${r.uuid}`;
const hostCount = (n: number) => (n === 1 ? "1 Host" : `${n} Hosts`);

export class WorkspacesRubric {
  constructor(
    readonly root: HTMLElement,
    private readonly b: WorkspaceBindings,
  ) {}

  refresh(): void {
    const doc = this.root.ownerDocument;
    const bar = make(doc, "div", "rubric-toolbar");
    const saveCurrent = button(doc, "Aktuelle Sitzung speichern", "primary workspaces-save", () => this.edit(null));
    saveCurrent.disabled = this.b.current().length === 0;
    bar.append(make(doc, "h3", "rubric-section-title", "Workspaces"), saveCurrent);
    const cards: RubricCard[] = [];
    const last = this.b.lastSession();
    if (last.length > 0) {
      cards.push({
        key: "last-session",
        title: "Letzte Sitzung",
        subtitle: [hostCount(last.length), " · ", { data: last.map((r) => r.label).join(" · ") }],
        glyph: "workspaces",
        actions: [{ label: "Wiederherstellen", onClick: () => this.b.open(last) }],
      });
    }
    for (const w of this.b.list()) {
      cards.push({
        key: `workspace:${w.id}`,
        title: { data: w.name },
        subtitle: [hostCount(w.hosts.length), " · ", { data: w.hosts.map((r) => r.label).join(" · ") }],
        glyph: "workspaces",
        actions: [
          { label: "Öffnen", onClick: () => this.b.open(w.hosts) },
          { label: "Bearbeiten", onClick: () => this.edit(w) },
          { label: "Löschen", onClick: () => void this.remove(w) },
        ],
      });
    }
    const body = cards.length
      ? cardSection(doc, "Workspaces", cards)
      : make(doc, "p", "rubric-none", "Öffne gespeicherte Hosts und sichere sie anschließend als Workspace.");
    this.root.replaceChildren(bar, body);
  }

  private async remove(w: Workspace): Promise<void> {
    const ok = await confirmBox(
      { title: "Workspace löschen?", message: `„${w.name}“ wird entfernt. Die Hosts im Vault bleiben erhalten.`, confirmText: "Workspace löschen", tone: "danger" },
      this.root.ownerDocument.body,
    );
    if (!ok) return;
    this.b.remove(w.id);
    this.refresh();
    this.b.onStatus("Workspace gelöscht.");
  }

  private edit(w: Workspace | null): void {
    const doc = this.root.ownerDocument;
    const { panel, close } = modal(this.root, w ? "Workspace bearbeiten" : "Workspace speichern", () => {});
    const current = this.b.current();
    const candidates: HostReference[] = [];
    const seen = new Set<string>();
    for (const r of [...(w?.hosts ?? []), ...this.b.available(), ...current]) {
      if (seen.has(refKey(r))) continue;
      seen.add(refKey(r));
      candidates.push(r);
    }
    const chosen = new Set((w ? w.hosts : current).map(refKey));
    const name = input(doc, "text", "", w?.name ?? defaultWorkspaceName(new Date()));
    const list = make(doc, "div", "workspace-hosts");
    const save = make(doc, "button", "dialog-save primary");
    save.type = "submit";
    const sync = () => {
      save.disabled = chosen.size === 0;
      save.textContent = chosen.size === 0 ? "Host auswählen" : `Speichern · ${chosen.size}`;
    };
    for (const r of candidates) {
      const toggle = button(doc, "", "workspace-host", () => {
        if (!chosen.delete(refKey(r))) chosen.add(refKey(r));
        show();
        sync();
      });
      const mark = make(doc, "span", "workspace-host-mark");
      toggle.append(tile(doc, r.label), dataText(doc, "span", "", r.label), mark);
      const show = () => {
        const on = chosen.has(refKey(r));
        mark.textContent = on ? "✓" : "";
        toggle.setAttribute("aria-pressed", String(on));
      };
      show();
      list.append(toggle);
    }
    sync();
    const actions = make(doc, "div", "dialog-buttons");
    actions.append(button(doc, "Abbrechen", "dialog-cancel", close), save);
    panel.append(name, make(doc, "p", "dialog-note", "Wähle die Verbindungen, die gemeinsam geöffnet werden sollen."), list, actions);
    panel.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (chosen.size === 0) return;
      try {
        this.b.save({ ...(w ? { id: w.id } : {}), name: name.value, hosts: candidates.filter((r) => chosen.has(refKey(r))) });
      } catch (err) {
        showError(panel, errorText(err));
        return;
      }
      close();
      this.refresh();
      this.b.onStatus(w ? "Workspace aktualisiert." : "Workspace gespeichert.");
    });
    name.focus();
    name.select();
  }
}
