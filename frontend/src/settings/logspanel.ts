// The state part of the settings card's Logs panel: how many sessions the
// local log holds and the last one, the way to the vault tab's logs page,
// and emptying the log.

import type { SessionLog } from "../core/bindings.gen";
import { button, dataText, make } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";
import { confirmClearLogs, logTarget } from "../vault/sessionlogs";

export interface LogsPanelBindings {
  SessionLogs?(): Promise<SessionLog[] | null>;
  ClearSessionLogs?(): Promise<void>;
  // Selects the vault, shows that area of the vault tab and brings the tab up.
  OpenVaultArea?(area: string, vaultId?: string): void;
}

function newest(rows: readonly SessionLog[]): SessionLog | null {
  let best: SessionLog | null = null;
  for (const r of rows) if (!best || r.startedAt > best.startedAt) best = r;
  return best;
}

export class LogsPanel {
  // A newer load drops what an older one still reads.
  private generation = 0;

  constructor(
    private readonly root: HTMLElement,
    private readonly b: LogsPanelBindings,
    private readonly status: StatusFn,
    private readonly closeCard: () => void,
  ) {}

  async load(): Promise<void> {
    const gen = ++this.generation;
    const doc = this.root.ownerDocument;
    let rows: SessionLog[];
    try {
      if (!this.b.SessionLogs) throw new Error("In dieser Version nicht verfügbar.");
      rows = (await this.b.SessionLogs()) ?? [];
    } catch (err) {
      if (gen === this.generation) this.root.replaceChildren(make(doc, "p", "settings-error", errorText(err)));
      return;
    }
    if (gen !== this.generation) return;
    const last = newest(rows);
    const fact = (label: string, value: HTMLElement) => {
      const el = make(doc, "div", "settings-fact");
      el.append(make(doc, "strong", "", label), value);
      return el;
    };
    const actions = make(doc, "div", "settings-logs-actions");
    const open = button(doc, "Logs öffnen", "settings-logs-open", () => {
      this.closeCard();
      this.b.OpenVaultArea?.("logs");
    });
    open.disabled = !this.b.OpenVaultArea;
    const clear = button(doc, "Lokale Logs leeren", "settings-logs-clear", () => void this.clear());
    clear.disabled = rows.length === 0 || !this.b.ClearSessionLogs;
    actions.append(open, clear);
    this.root.replaceChildren(
      make(doc, "p", "hint", "Sitzungsmetadaten werden lokal gespeichert. Terminalinhalt, Passwörter und private Schlüssel werden nicht protokolliert."),
      fact("Gespeicherte Sitzungen", make(doc, "span", "", String(rows.length))),
      fact("Letzte Sitzung", last ? dataText(doc, "span", "", logTarget(last)) : make(doc, "span", "", "Noch keine")),
      actions,
    );
  }

  private async clear(): Promise<void> {
    if (!(await confirmClearLogs(this.root.ownerDocument.body))) return;
    try {
      await this.b.ClearSessionLogs!();
    } catch (err) {
      this.status(`Logs konnten nicht geleert werden: ${errorText(err)}`, true);
    }
    await this.load();
  }
}
