// The small team manager of the settings card's Team panel: the actions
// that hand vault keys out or replace them (teams, the active vault's
// share, members and e-mail grants with their roles) and the server audit
// log. Everyday team administration lives on the account website. Every
// call runs in the service session of the vault picked here. Team names,
// e-mails and audit details are the service's: they go in as text only.

import type { AuditEvent, Team, TeamMember, VaultStatus } from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { appendParts, dataText, make, type TextPart } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";
import type { TeamBindings } from "./teamtypes";

export type { TeamBindings } from "./teamtypes";


export function roleLabel(role: string): string {
  switch (role) {
    case "owner":
      return "Owner";
    case "admin":
      return "Admin";
    case "editor":
      return "Bearbeiten";
    default:
      return "Lesen";
  }
}

const auditLabels: Record<string, string> = {
  "device.registered": "Gerät registriert",
  "device.enrolled": "Gerät vorgemerkt",
  "device.approved": "Gerät freigegeben",
  "device.revoked": "Gerät widerrufen",
  "vault.key_rotated": "Vault-Schlüssel rotiert",
  "team.member_removed": "Teammitglied entfernt",
  "team.email_revoked": "E-Mail-Zugriff entzogen",
};

// A known action is interface text; any other is the service's own word.
export function auditAction(action: string): TextPart {
  return auditLabels[action] ?? { data: action.split(".").join(" · ") };
}

export function shortId(id: string | undefined): TextPart {
  return id ? { data: id.slice(0, 8) } : "unbekannt";
}

// The line under an audit event's action.
export function auditLine(e: AuditEvent): TextPart[] {
  const who: TextPart[] = e.deviceId ? ["Gerät ", shortId(e.deviceId)] : ["Server"];
  const fingerprint = e.metadata && typeof e.metadata.fingerprint === "string" ? e.metadata.fingerprint : "";
  const created = Date.parse(e.createdAt);
  const when = Number.isNaN(created) ? e.createdAt : new Date(created).toLocaleString();
  return [...who, " · Ziel ", shortId(e.targetId), ...(fingerprint ? [" · ", { data: fingerprint }] : []), " · ", { data: when }];
}

const expiredSession = "Die Account-Sitzung ist abgelaufen. Bitte unter Account erneut anmelden.";

export function loadFailureReason(err: unknown): string {
  const text = errorText(err);
  return /invalid_refresh|already used|recover session/i.test(text) ? expiredSession : text;
}

const withoutErrorPrefix = (text: string) => text.replace(/^error:\s*/i, "");
const mayManage = (role: string) => role === "owner" || role === "admin";
const initials = (name: string) => name.slice(0, 2).toUpperCase();

export class TeamPanel {
  selectedVaultId = "";
  // Told of every vault the panel settles on, so a reload keeps it.
  onSelect: (vaultId: string) => void = () => {};
  private vaults: VaultStatus[] = [];
  // A newer render drops what an older one still loads.
  private generation = 0;
  private readonly doc: Document;

  constructor(
    private readonly root: HTMLElement,
    private readonly dialogRoot: HTMLElement,
    private readonly b: TeamBindings,
    private readonly status: StatusFn,
  ) {
    this.doc = root.ownerDocument;
  }

  update(vaults: readonly VaultStatus[], connected: boolean): void {
    this.vaults = vaults.filter((v) => v.unlocked);
    const gen = ++this.generation;
    const title = make(this.doc, "h3", "section-title", "Team");
    const first = this.vaults[0];
    if (!connected || !first) {
      this.root.replaceChildren(title, make(this.doc, "p", "hint", "Entsperre einen Vault, um Teams zu verwalten."));
      return;
    }
    if (!this.vaults.some((v) => v.id === this.selectedVaultId)) this.selectedVaultId = first.id;
    this.onSelect(this.selectedVaultId);
    const picker = make(this.doc, "select", "team-vault-picker");
    picker.setAttribute("aria-label", "Vault für Teamverwaltung");
    for (const v of this.vaults) {
      const o = dataText(this.doc, "option", "", v.name);
      o.value = v.id;
      picker.append(o);
    }
    picker.value = this.selectedVaultId;
    picker.addEventListener("change", () => {
      this.selectedVaultId = picker.value;
      this.rerender();
    });
    const pickerLabel = make(this.doc, "label", "settings-control team-vault-field");
    pickerLabel.append(make(this.doc, "span", "", "Aktiver Vault"), picker);
    const create = this.button("Team erstellen", "primary team-create", () =>
      this.openSingleFieldDialog("Team erstellen", "Teamname", "Erstellen", async (name) => {
        await this.b.CreateServerTeam(this.selectedVaultId, name);
        this.rerender();
      }),
    );
    const toolbar = make(this.doc, "div", "team-toolbar");
    toolbar.append(pickerLabel, create);
    const list = make(this.doc, "div", "team-list");
    list.append(make(this.doc, "p", "hint", "Teams werden geladen …"));
    this.root.replaceChildren(
      title,
      make(this.doc, "p", "hint", "Teile Vaults direkt mit einer E-Mail-Adresse. Bestehende Accounts erhalten den Zugriff sofort; neue Accounts automatisch bei ihrer ersten Anmeldung."),
      toolbar,
      list,
    );
    void this.loadTeams(list, gen);
  }

  private rerender(): void {
    this.update(this.vaults, true);
  }

  private vaultName(id: string): string {
    return this.vaults.find((v) => v.id === id)?.name || "Vault";
  }

  private async loadTeams(list: HTMLElement, gen: number): Promise<void> {
    const vaultId = this.selectedVaultId;
    let teams: Team[];
    let shared: string;
    try {
      [teams, shared] = await Promise.all([this.b.ServerTeams(vaultId).then((t) => t ?? []), this.b.ServerVaultTeam(vaultId)]);
    } catch (err) {
      if (gen !== this.generation) return;
      const retry = this.button("Erneut laden", "team-retry", () => this.rerender());
      const line = make(this.doc, "p", "settings-error", `Teams konnten nicht geladen werden: ${loadFailureReason(err)}`);
      list.replaceChildren(line, retry);
      return;
    }
    if (gen !== this.generation) return;
    if (!teams.length) {
      list.replaceChildren(make(this.doc, "p", "hint", "Noch kein Team angelegt."));
      return;
    }
    list.replaceChildren(...teams.map((t) => this.teamCard(t, shared, vaultId)));
    list.append(this.button("Server-Audit anzeigen", "team-audit", () => this.openAudit()));
  }

  private teamCard(t: Team, shared: string, vaultId: string): HTMLElement {
    const card = make(this.doc, "div", "team-card");
    card.dataset.teamId = t.id;
    const isShared = shared !== "" && shared === t.id;
    const head = make(this.doc, "div", "team-card-head");
    const text = make(this.doc, "div", "team-card-text");
    const role = make(this.doc, "span", "hint team-role");
    appendParts(role, [roleLabel(t.role), isShared ? " · Dieser Vault ist freigegeben" : ""]);
    text.append(dataText(this.doc, "strong", "team-name", t.name), role);
    head.append(dataText(this.doc, "span", "team-mark", initials(t.name)), text);

    const actions = make(this.doc, "div", "team-card-actions");
    const members = this.button("Mitglieder", "team-members", () => this.openMembers(t.id, t.name, t.role, this.vaultName(vaultId)));
    const rename = this.button("Umbenennen", "team-rename", () =>
      this.openSingleFieldDialog("Team umbenennen", t.name, "Speichern", async (name) => {
        await this.b.RenameServerTeam(vaultId, t.id, name);
        this.rerender();
      }, true),
    );
    rename.disabled = !mayManage(t.role);
    const remove = this.button("Team löschen", "team-delete", () =>
      this.openConfirmationDialog(
        `Team „${t.name}“ löschen?`,
        "Alle Mitglieder verlieren den Zugriff auf die freigegebenen Vaults. Die Vault-Daten des Owners bleiben erhalten.",
        "Team löschen",
        async () => {
          await this.b.DeleteServerTeam(vaultId, t.id);
          this.status(`Team „${t.name}“ wurde gelöscht.`);
          this.rerender();
        },
      ),
    );
    remove.disabled = t.role !== "owner";
    const toggle = this.button(isShared ? "Freigabe aufheben" : "Vault im Team freigeben", isShared ? "team-share" : "primary team-share", () => void share());
    toggle.disabled = !mayManage(t.role) || (shared !== "" && !isShared);
    const share = async () => {
      toggle.disabled = true;
      try {
        if (isShared) {
          await this.b.UnshareServerVaultFromTeam(vaultId, t.id);
          this.status(`Vault-Freigabe für „${t.name}“ aufgehoben.`);
        } else {
          await this.b.ShareServerVaultWithTeam(vaultId, t.id);
          this.status(`Vault mit „${t.name}“ geteilt.`);
        }
        this.rerender();
      } catch (err) {
        toggle.disabled = false;
        this.status(`Vault-Freigabe konnte nicht geändert werden: ${errorText(err)}`, true);
      }
    };
    actions.append(members, rename, remove, toggle);
    card.append(head, actions);
    return card;
  }

  // A sub-dialog over the settings card; `ownClose` leaves the stack's
  // close button out for a dialog that carries its own.
  private frame(dialog: HTMLElement, ownClose = false): () => void {
    const overlay = make(this.doc, "div", "settings-subdialog-overlay");
    overlay.append(dialog);
    this.dialogRoot.append(overlay);
    return registerDialog(overlay, dialog, () => overlay.remove(), ownClose ? { closeButton: false } : {});
  }

  private closeButton(close: () => void): HTMLButtonElement {
    const x = this.button("×", "team-dialog-close", close);
    x.title = "Schließen";
    x.setAttribute("aria-label", "Dialog schließen");
    return x;
  }

  // A placeholder that shows user data (a team's current name) stays as it is.
  openSingleFieldDialog(title: string, placeholder: string, buttonLabel: string, action: (value: string) => Promise<void>, placeholderIsData = false): void {
    const form = make(this.doc, "form", "settings-subdialog team-field-dialog");
    const field = make(this.doc, "input", "team-field");
    field.type = "text";
    field.placeholder = placeholder;
    field.autocomplete = "off";
    if (placeholderIsData) field.dataset.i18nSkip = "";
    const error = make(this.doc, "p", "settings-error");
    const cancel = this.button("Abbrechen", "", () => close());
    const submit = make(this.doc, "button", "primary", buttonLabel);
    submit.type = "submit";
    const buttons = make(this.doc, "div", "dialog-actions");
    buttons.append(cancel, submit);
    form.append(make(this.doc, "h3", "", title), field, error, buttons);
    const close = this.frame(form);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const value = field.value.trim();
      if (!value) return;
      submit.disabled = true;
      error.textContent = "";
      action(value).then(close, (err: unknown) => {
        error.textContent = withoutErrorPrefix(errorText(err));
        submit.disabled = false;
      });
    });
    field.focus();
  }

  openConfirmationDialog(title: string, text: string, buttonLabel: string, action: () => Promise<void>): void {
    const dialog = make(this.doc, "div", "settings-subdialog team-confirm-dialog");
    const heading = make(this.doc, "h3", "", title);
    const error = make(this.doc, "p", "settings-error");
    const cancel = this.button("Abbrechen", "", () => close());
    const confirm = this.button(buttonLabel, "danger", () => {
      cancel.disabled = confirm.disabled = true;
      error.textContent = "";
      action().then(close, (err: unknown) => {
        error.textContent = withoutErrorPrefix(errorText(err));
        cancel.disabled = confirm.disabled = false;
      });
    });
    const buttons = make(this.doc, "div", "dialog-actions");
    buttons.append(cancel, confirm);
    dialog.append(make(this.doc, "p", "kicker", "Bestätigung"), heading, make(this.doc, "p", "hint", text), error, buttons);
    const close = this.frame(dialog);
  }

  openMembers(teamId: string, teamName: string, ownRole: string, vaultName: string): void {
    const vaultId = this.selectedVaultId;
    const name = vaultName || "Vault";
    const dialog = make(this.doc, "div", "settings-subdialog team-members-dialog");
    const head = make(this.doc, "div", "team-dialog-head");
    const headText = make(this.doc, "div", "team-card-text");
    const vaultLine = make(this.doc, "p", "hint", `Vault · ${name}`);
    headText.append(make(this.doc, "p", "kicker", "Team verwalten"), dataText(this.doc, "h3", "team-name", teamName), vaultLine);
    head.append(dataText(this.doc, "span", "team-mark", initials(teamName)), headText, this.closeButton(() => close()));

    const form = make(this.doc, "form", "team-grant");
    const email = make(this.doc, "input", "team-grant-email");
    email.type = "email";
    email.placeholder = "E-Mail-Adresse";
    email.autocomplete = "off";
    const role = this.roleSelect([["viewer", "Lesen"], ["editor", "Bearbeiten"], ["admin", "Admin"]], "viewer");
    const give = make(this.doc, "button", "primary", "Zugriff geben");
    give.type = "submit";
    const outcome = make(this.doc, "p", "hint team-grant-outcome");
    const scope = make(this.doc, "p", "hint", `Die Freigabe gilt für ${name}.`);
    form.append(email, role, give);

    const count = make(this.doc, "span", "hint team-member-count", "…");
    const list = make(this.doc, "div", "team-member-list");
    const membersTitle = make(this.doc, "h4");
    membersTitle.append(make(this.doc, "span", "", "Mitglieder"), this.doc.createTextNode(" "), count);
    dialog.append(head, make(this.doc, "h4", "", "Zugriff vergeben"), scope, form, outcome, membersTitle, list);
    const close = this.frame(dialog, true);

    const load = async () => {
      list.replaceChildren(make(this.doc, "p", "hint", "Mitglieder werden geladen …"));
      try {
        const members = (await this.b.ServerTeamMembers(vaultId, teamId)) ?? [];
        count.textContent = String(members.length);
        count.dataset.i18nSkip = "";
        list.replaceChildren(...members.map((m) => this.memberRow(m, vaultId, teamId, ownRole)));
      } catch (err) {
        list.replaceChildren(dataText(this.doc, "p", "settings-error", errorText(err)));
      }
    };
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const address = email.value.trim();
      if (!address) return;
      give.disabled = true;
      this.b.GrantServerTeamEmail(vaultId, teamId, address, role.value).then(
        (grant) => {
          outcome.textContent =
            grant.status === "active" ? `${address} hat jetzt Zugriff.` : `Zugriff für ${address} ist vorgemerkt und wird beim ersten Login automatisch aktiv.`;
          email.value = "";
          give.disabled = false;
          void load();
        },
        (err: unknown) => {
          this.status(`Freigabe fehlgeschlagen: ${errorText(err)}`, true);
          give.disabled = false;
        },
      );
    });
    void load();
  }

  private memberRow(m: TeamMember, vaultId: string, teamId: string, ownRole: string): HTMLElement {
    const pending = m.status === "pending";
    const row = make(this.doc, "div", "team-member");
    const text = make(this.doc, "div", "team-card-text");
    text.append(dataText(this.doc, "strong", "team-member-email", m.email), make(this.doc, "span", "hint", pending ? "Wartet auf ersten Login" : "Aktiv"));
    const roleCell =
      m.role === "owner"
        ? make(this.doc, "span", "team-member-role", "Owner")
        : this.roleSelect([["admin", "Admin"], ["editor", "Bearbeiten"], ["viewer", "Lesen"]], m.role);
    if (roleCell instanceof HTMLSelectElement) {
      roleCell.disabled = !mayManage(ownRole);
      let current = m.role;
      roleCell.addEventListener("change", () => {
        const next = roleCell.value;
        const change = pending
          ? this.b.UpdateServerTeamEmailGrant(vaultId, teamId, m.grantId ?? "", next)
          : this.b.UpdateServerTeamMember(vaultId, teamId, m.userId ?? "", next);
        change.then(
          () => {
            current = next;
          },
          (err: unknown) => {
            roleCell.value = current;
            this.status(`Rolle konnte nicht geändert werden: ${errorText(err)}`, true);
          },
        );
      });
    }
    const remove = this.button("Entfernen", "team-member-remove", () =>
      this.openConfirmationDialog(
        `${m.email} entfernen?`,
        "Der Zugriff auf alle mit diesem Team geteilten Vaults wird entzogen und die Vault-Schlüssel werden rotiert.",
        "Zugriff entziehen",
        async () => {
          if (pending) await this.b.RemoveServerTeamEmailGrant(vaultId, teamId, m.grantId ?? "");
          else await this.b.RemoveServerTeamMember(vaultId, teamId, m.userId ?? "");
          row.remove();
        },
      ),
    );
    remove.disabled = m.role === "owner" || !mayManage(ownRole);
    row.append(dataText(this.doc, "span", "team-avatar", m.email.slice(0, 1).toUpperCase()), text, roleCell, remove);
    return row;
  }

  openAudit(): void {
    const vaultId = this.selectedVaultId;
    const dialog = make(this.doc, "div", "settings-subdialog team-audit-dialog");
    const head = make(this.doc, "div", "team-dialog-head");
    head.append(make(this.doc, "h3", "", "Server-Audit"), this.closeButton(() => close()));
    const list = make(this.doc, "div", "team-audit-list");
    list.append(make(this.doc, "p", "hint", "Audit-Ereignisse werden geladen …"));
    dialog.append(head, list);
    const close = this.frame(dialog, true);
    this.b.ServerAuditEvents(vaultId, 100).then(
      (events) => {
        if (!events?.length) {
          list.replaceChildren(make(this.doc, "p", "hint", "Keine Audit-Ereignisse vorhanden."));
          return;
        }
        list.replaceChildren(
          ...events.map((e) => {
            const row = make(this.doc, "div", "team-audit-event");
            const action = make(this.doc, "strong");
            appendParts(action, auditAction(e.action));
            const line = make(this.doc, "span", "hint");
            appendParts(line, auditLine(e));
            row.append(action, line);
            return row;
          }),
        );
      },
      (err: unknown) => list.replaceChildren(dataText(this.doc, "p", "settings-error", errorText(err))),
    );
  }

  private roleSelect(options: ReadonlyArray<[string, string]>, value: string): HTMLSelectElement {
    const el = make(this.doc, "select", "team-role-select");
    for (const [v, label] of options) {
      const o = make(this.doc, "option", "", label);
      o.value = v;
      el.append(o);
    }
    el.value = value;
    return el;
  }

  private button(label: string, className: string, onClick: () => void): HTMLButtonElement {
    const b = make(this.doc, "button", className, label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }
}
