// The settings card's Vaults panel: what synchronises, each vault's sync
// state, a manual run, conflict clean-up, and the ways into the offline
// package and recovery dialogs. Every load rebuilds it from the back end.

import type { VaultStatus } from "../core/bindings.gen";
import { appendParts, dataText, make, type TextPart } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";
import type { AccountVaultImportResult, DeviceKeyChange, ServerSyncStatus, SyncBindings, SyncConflict } from "./accounttypes";

export interface VaultsPanelHost {
  openConflictDialog(vaultId: string, vaultName: string, changeId: string): void;
  openPackageDialog(vaultId: string, vaultName: string, mode: "export" | "import"): void;
  openRecoveryDialog(vaultId?: string, vaultName?: string): void;
}

// The German text of a count, by its one form and its many form.
export function counted(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function importMessage(r: AccountVaultImportResult): string {
  if (r.removed > 0) return r.removed === 1 ? "1 nicht mehr freigegebener Vault wurde lokal entfernt." : `${r.removed} nicht mehr freigegebene Vaults wurden lokal entfernt.`;
  // Copies the account stopped listing are unlinked, never deleted.
  const keptAside = r.keptAside ?? 0;
  if (keptAside > 0) {
    return keptAside === 1
      ? "1 nicht mehr freigegebener Vault bleibt als lokale Kopie erhalten."
      : `${keptAside} nicht mehr freigegebene Vaults bleiben als lokale Kopien erhalten.`;
  }
  const relinked = r.relinked ?? 0;
  if (relinked > 0) return `${counted(relinked, "Vault", "Vaults")} wieder verbunden.`;
  const imported = r.imported?.length ?? 0;
  if (imported > 0) return `${counted(imported, "Vault", "Vaults")} übernommen.`;
  if (r.waitingForAccess > 0) {
    return r.waitingForAccess === 1
      ? "1 Vault wartet auf die Freigabe eines vorhandenen Geräts."
      : `${r.waitingForAccess} Vaults warten auf die Freigabe eines vorhandenen Geräts.`;
  }
  return "Keine neuen freigegebenen Vaults gefunden.";
}

export interface SyncSummary {
  status: string;
  classes: string[];
  // The device name comes from the service and is shown as written.
  facts: TextPart[];
}

export const connectLabel = "Mit Account verbinden";

// What a vault's card says about its synchronisation.
export function syncSummary(state: ServerSyncStatus, accountConnected: boolean): SyncSummary {
  if (!state.connected && state.keptAside) {
    return {
      status: "Lokal behalten",
      classes: ["warning"],
      facts: ["Der Account führt diesen Vault nicht mehr. Sobald er ihn wieder führt, wird der Vault erneut verbunden und deine Änderungen werden gesendet."],
    };
  }
  if (!state.connected) {
    if (!accountConnected) return { status: "Nur lokal", classes: [], facts: ["Melde dich im Account-Bereich an, um Sync zu aktivieren."] };
    if (state.keptLocal) return { status: "Nur lokal", classes: [], facts: ["Bleibt auf diesem Gerät, bis du ihn mit deinem Account verbindest."] };
    return { status: "Wird automatisch verbunden", classes: [], facts: ["Der nächste automatische Lauf richtet diesen Vault ein."] };
  }
  const conflicts = state.conflicts?.length ?? 0;
  const facts: TextPart[] = [state.deviceName ? { data: state.deviceName } : "Dieses Gerät", ` · Revision ${state.cursor}`];
  if (conflicts > 0) return { status: counted(conflicts, "Konflikt", "Konflikte"), classes: ["online", "warning"], facts };
  return { status: state.pending > 0 ? `${state.pending} ausstehend` : "Synchronisiert", classes: ["online"], facts };
}

export function conflictLabel(c: SyncConflict): string {
  return `Objekt ${c.objectId.slice(0, 8)} · Revision ${c.serverRevision}`;
}

export function cleanupMessage(done: number, total: number, failure?: string): string {
  if (failure !== undefined) return `${done} von ${counted(total, "Konflikt", "Konflikten")} bereinigt: ${failure}`;
  return done === 1
    ? "1 alte Konfliktmarkierung entfernt. Der aktuelle Vault-Inhalt blieb unverändert."
    : `${done} alte Konfliktmarkierungen entfernt. Der aktuelle Vault-Inhalt blieb unverändert.`;
}

// The newest load of each panel element. The settings card makes a panel
// per load on one element, and a change event can start a load while the
// one from opening the card still waits for its answers: an older load
// that filled the element after a newer one had emptied it would add a
// second list of the same vaults.
const latestLoads = new WeakMap<HTMLElement, { n: number; run: Promise<void> }>();
let loadCount = 0;

export class VaultsPanel {
  private readonly doc: Document;

  constructor(
    private readonly panel: HTMLElement,
    private readonly b: SyncBindings,
    private readonly host: VaultsPanelHost,
    private readonly status: StatusFn,
  ) {
    this.doc = panel.ownerDocument;
  }

  // A load overtaken by a newer one ends with it, having shown nothing.
  load(): Promise<void> {
    const n = ++loadCount;
    const run = this.show(n);
    latestLoads.set(this.panel, { n, run });
    return run;
  }

  private async show(n: number): Promise<void> {
    const { Vaults, ServerSyncState, AccountStatus } = this.b;
    if (!Vaults || !ServerSyncState) return;
    const doc = this.doc;
    const p = this.panel;
    // Filled in one step once the answers are in: the cards a user (or a
    // test) has found stay in place until their replacements are whole.
    const head = () =>
      p.replaceChildren(
        make(doc, "h3", "section-title", "Vault-Synchronisierung"),
        make(doc, "p", "settings-copy", "Entsperrte Vaults werden automatisch mit deinem Account synchronisiert."),
        this.scope(),
        this.workspacesToggle(),
      );
    let vaults: VaultStatus[];
    let connected: boolean;
    let keyChanges: DeviceKeyChange[] | null;
    try {
      const [list, account, changes] = await Promise.all([
        Vaults(),
        AccountStatus ? AccountStatus() : Promise.resolve(null),
        // The list of changed keys is a warning beside the vaults; without
        // it the panel is still whole.
        this.b.DeviceKeyChanges ? this.b.DeviceKeyChanges().catch(() => null) : Promise.resolve(null),
      ]);
      vaults = list ?? [];
      connected = Boolean(account?.connected);
      keyChanges = changes;
    } catch (err) {
      if (this.overtaken(n)) return this.newest();
      head();
      p.append(make(doc, "p", "settings-error", errorText(err)));
      return;
    }
    if (this.overtaken(n)) return this.newest();
    head();
    if (keyChanges?.length && this.b.ConfirmDeviceKey) p.append(this.keyChanges(keyChanges));
    const tools = connected && this.b.ImportAccountVaults ? this.tools() : null;
    if (vaults.length === 0) {
      p.append(make(doc, "p", "settings-empty", "Noch kein Vault angelegt."));
      if (tools) p.append(tools);
      return;
    }
    const list = make(doc, "div", "settings-vault-list");
    const cards = vaults.map((v) => this.card(v, connected));
    list.append(...cards.map((c) => c.element));
    p.append(list);
    if (tools) p.append(tools);
    for (const c of cards) c.fill?.();
  }

  private overtaken(n: number): boolean {
    return latestLoads.get(this.panel)?.n !== n;
  }

  private newest(): Promise<void> {
    return latestLoads.get(this.panel)?.run ?? Promise.resolve();
  }

  private scope(): HTMLElement {
    const doc = this.doc;
    const d = make(doc, "details", "settings-vault-scope");
    const fact = (label: string, value: string) => {
      const row = make(doc, "div", "settings-fact");
      row.append(make(doc, "strong", "", label), make(doc, "span", "", value));
      return row;
    };
    d.append(
      make(doc, "summary", "", "Was wird synchronisiert?"),
      fact("Im Vault synchronisiert", "Hosts, Schlüssel, Workspaces und Snippets"),
      fact("Nur auf diesem Gerät", "SFTP-Root, lokale Shell, Darstellung, Known Hosts und Verlauf"),
    );
    return d;
  }

  private workspacesToggle(): HTMLElement {
    const doc = this.doc;
    const box = make(doc, "input");
    box.type = "checkbox";
    box.checked = this.b.WorkspacesEnabled?.() ?? false;
    box.addEventListener("change", () => {
      this.b.SetWorkspacesEnabled?.(box.checked);
      this.status(box.checked ? "Workspaces werden wieder angezeigt." : "Workspaces sind ausgeblendet. Gespeicherte Daten bleiben im Vault.");
    });
    const row = make(doc, "label", "settings-control settings-workspaces-toggle");
    row.append(box, make(doc, "strong", "", "Workspaces anzeigen"), make(doc, "small", "hint", "Standardmäßig aus · wirkt sofort · gespeicherte Workspaces bleiben erhalten"));
    return row;
  }

  // Devices the service lists with another key than before: no vault key
  // goes to them until the user confirms the key shown.
  private keyChanges(list: DeviceKeyChange[]): HTMLElement {
    const doc = this.doc;
    const box = make(doc, "section", "settings-device-keys");
    box.append(
      make(doc, "h4", "", "Geänderte Geräteschlüssel"),
      make(doc, "p", "settings-copy", "Diese Geräte melden einen anderen Schlüssel als bisher. Sie erhalten keine Vault-Schlüssel, bis du bestätigst. Bestätige nur, wenn du das Gerät neu eingerichtet hast."),
    );
    for (const c of list) {
      const name = c.deviceName || c.deviceId;
      const row = make(doc, "div", "settings-device-key");
      row.dataset.deviceId = c.deviceId;
      const facts = make(doc, "div", "settings-device-key-facts");
      const line = (label: string, fingerprint: string, className: string) => {
        const l = make(doc, "span", `hint ${className}`);
        l.append(make(doc, "span", "", label), doc.createTextNode(" "), dataText(doc, "code", "", fingerprint));
        return l;
      };
      facts.append(dataText(doc, "strong", "", name), line("Neuer Schlüssel", c.fingerprint, "settings-device-key-new"), line("Bisheriger Schlüssel", c.previousFingerprint, "settings-device-key-old"));
      const confirm = this.button("Schlüssel bestätigen", "quiet settings-device-key-confirm");
      confirm.addEventListener("click", async () => {
        confirm.disabled = true;
        try {
          await this.b.ConfirmDeviceKey!(c.deviceId, c.fingerprint);
          this.status(`Schlüssel von „${name}“ bestätigt.`);
        } catch (err) {
          this.status(`Schlüssel nicht bestätigt: ${errorText(err)}`, true);
          confirm.disabled = false;
          return;
        }
        await this.load();
      });
      row.append(facts, confirm);
      box.append(row);
    }
    return box;
  }

  private tools(): HTMLElement {
    const doc = this.doc;
    const d = make(doc, "details", "settings-vault-tools");
    d.append(make(doc, "summary", "", "Vault übertragen oder wiederherstellen"));
    const fetchLabel = "Freigegebene Vaults abrufen";
    const fetch = this.button(fetchLabel, "quiet settings-import-vaults");
    fetch.addEventListener("click", async () => {
      fetch.disabled = true;
      fetch.textContent = "Remote-Vaults werden geprüft …";
      try {
        const result = await this.b.ImportAccountVaults!();
        this.status(importMessage(result));
      } catch (err) {
        this.status(`Remote-Vaults konnten nicht übernommen werden: ${errorText(err)}`, true);
        fetch.disabled = false;
        fetch.textContent = fetchLabel;
        return;
      }
      await this.load();
    });
    d.append(fetch);
    if (this.b.ImportRecoveryKit) {
      const restore = this.button("Recovery-Kit einlesen", "quiet settings-import-recovery");
      restore.addEventListener("click", () => this.host.openRecoveryDialog());
      d.append(restore);
    }
    return d;
  }

  private card(v: VaultStatus, accountConnected: boolean): { element: HTMLElement; fill?: () => void } {
    const doc = this.doc;
    const b = this.b;
    const usable = v.unlocked && !v.id.startsWith("remote:");
    const card = make(doc, "article", "settings-vault-card");
    card.dataset.vaultId = v.id;
    const head = make(doc, "div", "settings-vault-head");
    const title = make(doc, "div", "settings-vault-title");
    title.append(dataText(doc, "strong", "", v.name), make(doc, "span", "hint", usable ? "Entsperrt" : "Gesperrt"));
    const status = make(doc, "span", "settings-sync-status", usable ? "Status wird geladen …" : "Pausiert");
    head.append(title, status);
    const facts = make(doc, "p", "settings-vault-facts");
    facts.hidden = true;
    const conflicts = make(doc, "div", "settings-vault-conflicts");
    conflicts.hidden = true;
    const actions = make(doc, "div", "settings-vault-actions");
    const sync = this.button("Synchronisieren", "settings-vault-sync-now");
    sync.disabled = !usable || !b.RunServerSync;
    sync.addEventListener("click", () => void this.syncVault(v.id, sync));
    actions.append(sync);

    const more = make(doc, "details", "settings-vault-more");
    const secondary = make(doc, "div", "settings-vault-secondary-actions");
    const kit = this.button("Recovery-Kit sichern", "quiet");
    kit.disabled = !usable || !accountConnected || !b.ExportRecoveryKit;
    kit.addEventListener("click", () => this.host.openRecoveryDialog(v.id, v.name));
    const exp = this.button("Offline-Export", "quiet");
    exp.disabled = !usable || !b.ExportSyncPackage;
    exp.addEventListener("click", () => this.host.openPackageDialog(v.id, v.name, "export"));
    const imp = this.button("Offline-Import", "quiet");
    imp.disabled = !usable || !b.ImportSyncPackage;
    imp.addEventListener("click", () => this.host.openPackageDialog(v.id, v.name, "import"));
    secondary.append(kit, exp, imp);
    more.append(make(doc, "summary", "", "Weitere Optionen"), secondary);
    card.append(head, facts, conflicts, actions, more);
    if (!usable) return { element: card };

    const setFacts = (parts: TextPart[]) => {
      facts.replaceChildren();
      appendParts(facts, parts);
      facts.hidden = parts.length === 0;
    };
    // Placed first, filled when the answer comes: one slow vault holds up no
    // other card.
    const fill = () =>
      void b.ServerSyncState!(v.id).then(
        (state) => {
          const s = syncSummary(state, accountConnected);
          status.textContent = s.status;
          status.classList.add(...s.classes);
          setFacts(s.facts);
          // Kept on this device: the user's run is what connects it.
          if (!state.connected && state.keptLocal && accountConnected) {
            sync.dataset.connect = "true";
            sync.textContent = connectLabel;
          }
          if (state.connected) this.conflicts(v, state.conflicts ?? [], conflicts, actions);
        },
        (err: unknown) => {
          status.textContent = "Fehler";
          status.classList.add("error");
          setFacts([errorText(err)]);
        },
      );
    return { element: card, fill };
  }

  private conflicts(v: VaultStatus, list: SyncConflict[], box: HTMLElement, actions: HTMLElement): void {
    const doc = this.doc;
    const { ResolveServerSyncConflict, ServerSyncConflict } = this.b;
    if (list.length > 1 && ResolveServerSyncConflict) {
      const keep = this.button("Aktuellen Stand für alle behalten", "settings-vault-keep-current");
      keep.title = "Behält die derzeit sichtbaren Vault-Daten und schließt nur die alten Konfliktmarkierungen.";
      keep.addEventListener("click", () => void this.keepCurrentForConflicts(v.id, list.map((c) => c.changeId), keep));
      actions.append(keep);
    }
    for (const c of list) {
      const row = make(doc, "div", "settings-vault-conflict");
      const compare = this.button("Vergleichen", "quiet");
      compare.disabled = !ServerSyncConflict || !ResolveServerSyncConflict;
      compare.addEventListener("click", () => this.host.openConflictDialog(v.id, v.name, c.changeId));
      row.append(make(doc, "span", "", conflictLabel(c)), compare);
      box.append(row);
    }
    box.hidden = list.length === 0;
  }

  async syncVault(vaultId: string, b: HTMLButtonElement): Promise<void> {
    const run = this.b.RunServerSync;
    if (!run) return;
    // Read from the mark, not the text: the translator may have changed it.
    const connecting = b.dataset.connect === "true";
    const idle = connecting ? connectLabel : "Synchronisieren";
    b.disabled = true;
    b.textContent = connecting ? "Wird verbunden …" : "Synchronisiert …";
    try {
      const report = await run(vaultId);
      this.status(`Sync abgeschlossen: ${report.pushed ?? 0} gesendet, ${report.applied ?? 0} übernommen.`);
    } catch (err) {
      this.status(`Synchronisierung fehlgeschlagen: ${errorText(err)}`, true);
      b.disabled = false;
      b.textContent = idle;
      return;
    }
    await this.load();
  }

  async keepCurrentForConflicts(vaultId: string, changeIds: string[], b: HTMLButtonElement): Promise<void> {
    const resolve = this.b.ResolveServerSyncConflict;
    if (!resolve || changeIds.length === 0) return;
    b.disabled = true;
    b.textContent = "Wird bereinigt …";
    let done = 0;
    let failure: string | undefined;
    for (const id of changeIds) {
      try {
        await resolve(vaultId, id, "current");
        done++;
      } catch (err) {
        failure = errorText(err);
        break;
      }
    }
    this.status(cleanupMessage(done, changeIds.length, failure), failure !== undefined);
    await this.load();
  }

  private button(label: string, className: string): HTMLButtonElement {
    const el = make(this.doc, "button", className, label);
    el.type = "button";
    return el;
  }
}
