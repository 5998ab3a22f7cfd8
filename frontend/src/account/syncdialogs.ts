// The dialogs of the Vaults panel: a sync conflict compared side by side,
// the password of an offline sync package, and the passphrase of a recovery
// kit. The file dialogs themselves are the back end's.

import { registerDialog } from "../core/dialogs";
import { appendParts, dataText, make, type TextPart } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";
import type { SyncBindings, SyncConflictDetail, SyncConflictVersion } from "./accounttypes";

export interface DialogContext {
  root: HTMLElement;
  b: SyncBindings;
  status: StatusFn;
  // Reloads the Vaults panel.
  reload(): Promise<void> | void;
}

// The conflict and recovery dialogs show back-end errors without the word a
// wrapper may have put in front.
export function withoutErrorPrefix(text: string): string {
  return text.replace(/^error:\s*/i, "");
}

// The record type is the record's own and shown as written.
export function sideHeadline(side: SyncConflictVersion, conflictType: string): TextPart[] {
  if (!side.available) return ["Auf dieser Seite nicht vorhanden"];
  const type = side.objectType || conflictType;
  const what: TextPart = side.deleted ? "Gelöscht" : type ? { data: type } : "Datensatz";
  return [what, ` · Version ${side.version}`];
}

// The zero time stands for "no side": it is as unknown as an empty field.
export function changedAtText(value: string): string {
  const t = value ? Date.parse(value) : NaN;
  if (Number.isNaN(t) || new Date(t).getUTCFullYear() <= 1) return "Zeitpunkt unbekannt";
  return new Date(t).toLocaleString("de-DE");
}

export function deviceText(deviceId: string): string {
  return deviceId ? `Gerät ${deviceId.slice(0, 8)}` : "Gerät unbekannt";
}

interface Frame {
  overlay: HTMLElement;
  close(): void;
}

function frame(root: HTMLElement, dialog: HTMLElement): Frame {
  const doc = root.ownerDocument;
  const overlay = make(doc, "div", "settings-subdialog-overlay");
  overlay.append(dialog);
  root.append(overlay);
  const close = registerDialog(overlay, dialog, () => overlay.remove());
  return { overlay, close };
}

function button(doc: Document, label: string, className: string, type: "button" | "submit" = "button"): HTMLButtonElement {
  const b = make(doc, "button", className, label);
  b.type = type;
  return b;
}

function secretField(doc: Document, name: string, placeholder: string): HTMLInputElement {
  const f = make(doc, "input");
  f.type = "password";
  f.name = name;
  f.placeholder = placeholder;
  f.autocomplete = "off";
  f.spellcheck = false;
  return f;
}

export async function openConflictDialog(ctx: DialogContext, vaultId: string, vaultName: string, changeId: string): Promise<void> {
  const { ServerSyncConflict, ResolveServerSyncConflict, RunServerSync } = ctx.b;
  if (!ServerSyncConflict || !ResolveServerSyncConflict) return;
  let detail: SyncConflictDetail;
  try {
    detail = await ServerSyncConflict(vaultId, changeId);
  } catch (err) {
    ctx.status(`Konflikt konnte nicht geladen werden: ${errorText(err)}`, true);
    return;
  }
  const doc = ctx.root.ownerDocument;
  const dialog = make(doc, "section", "snippet-dialog settings-conflict-dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  const head = make(doc, "header", "settings-dialog-head");
  const kicker = make(doc, "small", "settings-dialog-kicker", "Sync-Konflikt · ");
  kicker.append(dataText(doc, "span", "", vaultName));
  head.append(
    kicker,
    make(doc, "h3", "", "Welche Version soll erhalten bleiben?"),
    make(doc, "p", "hint", "Die gewählte Fassung wird als neue Version gespeichert und beim nächsten Lauf auf alle Geräte synchronisiert."),
  );
  const side = (label: string, cls: string, v: SyncConflictVersion) => {
    const card = make(doc, "article", `settings-conflict-side ${cls}`);
    const headline = make(doc, "strong", "");
    appendParts(headline, sideHeadline(v, detail.objectType));
    const meta = make(doc, "p", "hint settings-conflict-meta");
    appendParts(meta, [deviceText(v.deviceId), " · ", changedAtText(v.changedAt)]);
    card.append(
      make(doc, "small", "settings-conflict-label", label),
      headline,
      // A record's summary is its own data; a deletion's or an absent side's
      // is the back end's word for it.
      v.summary && v.available && !v.deleted
        ? dataText(doc, "p", "settings-conflict-summary", v.summary)
        : make(doc, "p", "settings-conflict-summary", v.summary || "Keine Vorschau"),
      meta,
    );
    return card;
  };
  const sides = make(doc, "div", "settings-conflict-sides");
  sides.append(side("Vor dem Sync auf diesem Gerät", "local", detail.local), side("Vom Server empfangen", "remote", detail.remote));
  const error = make(doc, "p", "settings-error", detail.legacy ? "Dieser alte Konflikt enthält noch keine Vergleichsdaten. Du kannst nur den aktuellen Stand behalten." : "");
  const later = button(doc, "Später", "quiet");
  const keep = button(doc, detail.legacy ? "Aktuellen Stand behalten" : "Lokale Version behalten", "quiet");
  const remote = button(doc, "Server-Version übernehmen", "primary");
  remote.disabled = detail.legacy;
  const actions = make(doc, "div", "dialog-actions");
  actions.append(later, keep, remote);
  dialog.append(head, sides, error, actions);
  const f = frame(ctx.root, dialog);
  later.addEventListener("click", () => f.close());

  const choose = async (choice: string) => {
    for (const b of [later, keep, remote]) b.disabled = true;
    try {
      await ResolveServerSyncConflict(vaultId, changeId, choice);
      if (RunServerSync) await RunServerSync(vaultId);
    } catch (err) {
      error.textContent = withoutErrorPrefix(errorText(err));
      later.disabled = false;
      keep.disabled = false;
      remote.disabled = detail.legacy;
      return;
    }
    f.close();
    ctx.status("Konflikt wurde aufgelöst und synchronisiert.");
    await ctx.reload();
  };
  keep.addEventListener("click", () => void choose(detail.legacy ? "current" : "local"));
  remote.addEventListener("click", () => void choose("remote"));
}

export function openPackageDialog(ctx: DialogContext, vaultId: string, vaultName: string, mode: "export" | "import"): void {
  const call = mode === "export" ? ctx.b.ExportSyncPackage : ctx.b.ImportSyncPackage;
  if (!call) return;
  const doc = ctx.root.ownerDocument;
  const form = make(doc, "form", "snippet-dialog settings-package-dialog");
  form.setAttribute("role", "dialog");
  form.setAttribute("aria-modal", "true");
  const title = make(doc, "h3", "");
  // The name sits inside the sentence: the translator sees the sentence whole
  // through its rule, and the name is the vault's own.
  title.textContent = mode === "export" ? `${vaultName} offline exportieren` : `Paket in ${vaultName} importieren`;
  const password = secretField(doc, "package-password", "Paketpasswort");
  const repeat = mode === "export" ? secretField(doc, "package-repeat", "Paketpasswort wiederholen") : null;
  const error = make(doc, "p", "settings-error");
  const cancel = button(doc, "Abbrechen", "quiet");
  const submit = button(doc, mode === "export" ? "Exportieren" : "Importieren", "primary", "submit");
  const actions = make(doc, "div", "dialog-actions");
  actions.append(cancel, submit);
  form.append(title, password, ...(repeat ? [repeat] : []), error, actions);
  const f = frame(ctx.root, form);
  cancel.addEventListener("click", () => f.close());
  password.focus();

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    void (async () => {
      if (password.value.length < 8) {
        error.textContent = "Das Paketpasswort braucht mindestens 8 Zeichen.";
        return;
      }
      if (repeat && repeat.value !== password.value) {
        error.textContent = "Die Passwörter stimmen nicht überein.";
        return;
      }
      error.textContent = "";
      submit.disabled = true;
      let done: boolean;
      try {
        if (mode === "export") done = Boolean(await ctx.b.ExportSyncPackage!(vaultId, password.value));
        else done = Boolean((await ctx.b.ImportSyncPackage!(vaultId, password.value))?.exportedAt);
      } catch (err) {
        error.textContent = errorText(err);
        submit.disabled = false;
        return;
      }
      submit.disabled = false;
      if (!done) return; // the file dialog was cancelled
      password.value = "";
      if (repeat) repeat.value = "";
      f.close();
      ctx.status(mode === "export" ? "Sync-Paket exportiert." : "Sync-Paket importiert.");
      if (mode === "import") await ctx.reload();
    })();
  });
}

export function openRecoveryDialog(ctx: DialogContext, vaultId?: string, vaultName?: string): void {
  const mode = vaultId ? "export" : "import";
  if (mode === "export" ? !ctx.b.ExportRecoveryKit : !ctx.b.ImportRecoveryKit) return;
  const doc = ctx.root.ownerDocument;
  const form = make(doc, "form", "snippet-dialog settings-package-dialog settings-recovery-dialog");
  form.setAttribute("role", "dialog");
  form.setAttribute("aria-modal", "true");
  const titleId = `recovery-dialog-title-${mode}`;
  form.setAttribute("aria-labelledby", titleId);

  const head = make(doc, "header", "settings-recovery-head");
  const mark = make(doc, "span", "settings-recovery-mark", "RK");
  mark.setAttribute("aria-hidden", "true");
  const heading = make(doc, "div", "");
  const title = make(doc, "h3", "", mode === "export" ? "Recovery-Kit erstellen" : "Vault wiederherstellen");
  title.id = titleId;
  const sub = mode === "export" ? (vaultName ? dataText(doc, "span", "hint", vaultName) : make(doc, "span", "hint", "Aktiver Vault")) : make(doc, "span", "hint", "Verschlüsseltes Velmorane-Kit");
  heading.append(make(doc, "small", "settings-dialog-kicker", "Notfallzugriff"), title, sub);
  head.append(mark, heading);

  const body = make(
    doc,
    "p",
    "",
    mode === "export"
      ? "Das Kit stellt diesen Vault wieder her, wenn kein eingerichtetes Gerät mehr verfügbar ist."
      : "Wähle ein aktuelles Kit und entsperre es mit der zugehörigen Recovery-Passphrase.",
  );
  const warning = make(doc, "div", "settings-recovery-warning");
  warning.append(
    make(doc, "strong", "", mode === "export" ? "Passphrase getrennt aufbewahren" : "Account und Passphrase erforderlich"),
    make(
      doc,
      "span",
      "",
      mode === "export"
        ? "Ohne diese Passphrase kann das Kit nicht geöffnet werden. Nach jeder Schlüsselrotation bitte ein neues Kit erstellen."
        : "Du musst mit demselben Velm-ID- oder Velmorane-Account angemeldet sein, für den das Kit erstellt wurde.",
    ),
  );
  const secret = (label: string, name: string, placeholder: string) => {
    const field = secretField(doc, name, placeholder);
    const toggle = button(doc, "Anzeigen", "quiet settings-secret-toggle");
    toggle.setAttribute("aria-label", `${label} anzeigen`);
    toggle.addEventListener("click", () => {
      const shown = field.type === "password";
      field.type = shown ? "text" : "password";
      toggle.textContent = shown ? "Verbergen" : "Anzeigen";
      toggle.setAttribute("aria-label", `${label} ${shown ? "verbergen" : "anzeigen"}`);
      field.focus();
    });
    const wrap = make(doc, "div", "settings-secret-field");
    wrap.append(field, toggle);
    const row = make(doc, "label", "dialog-field");
    row.append(make(doc, "span", "", label), wrap);
    return { row, field };
  };
  const pass = secret("Recovery-Passphrase", "recovery-password", "Mindestens 12 Zeichen");
  const confirm = mode === "export" ? secret("Passphrase bestätigen", "recovery-repeat", "Passphrase erneut eingeben") : null;
  const hint = make(doc, "p", "hint", "Mindestens 12 Zeichen. Diese Passphrase wird nicht mit deinem Account synchronisiert.");
  const error = make(doc, "p", "settings-error");
  error.setAttribute("role", "alert");
  const cancel = button(doc, "Abbrechen", "quiet");
  const submitLabel = mode === "export" ? "Kit erstellen" : "Kit auswählen";
  const submit = button(doc, submitLabel, "primary", "submit");
  const actions = make(doc, "div", "dialog-actions");
  actions.append(cancel, submit);
  form.append(head, body, warning, pass.row, ...(confirm ? [confirm.row] : []), hint, error, actions);
  const f = frame(ctx.root, form);
  cancel.addEventListener("click", () => f.close());
  pass.field.focus();

  const restore = () => {
    submit.disabled = false;
    submit.textContent = submitLabel;
  };
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    void (async () => {
      const phrase = pass.field.value;
      if (phrase.length < 12) {
        error.textContent = "Die Recovery-Passphrase braucht mindestens 12 Zeichen.";
        return;
      }
      if (confirm && confirm.field.value !== phrase) {
        error.textContent = "Die Passphrasen stimmen nicht überein.";
        return;
      }
      error.textContent = "";
      submit.disabled = true;
      submit.textContent = mode === "export" ? "Speicherort auswählen …" : "Kit auswählen …";
      let done: boolean;
      try {
        if (mode === "export") done = Boolean(await ctx.b.ExportRecoveryKit!(vaultId!, phrase));
        else done = Boolean((await ctx.b.ImportRecoveryKit!(phrase))?.id);
      } catch (err) {
        error.textContent = withoutErrorPrefix(errorText(err));
        restore();
        return;
      }
      restore();
      if (!done) return; // the file dialog was cancelled
      pass.field.value = "";
      if (confirm) confirm.field.value = "";
      f.close();
      ctx.status(mode === "export" ? "Recovery-Kit wurde verschlüsselt gespeichert." : "Vault wurde aus dem Recovery-Kit wiederhergestellt.");
      if (mode === "import") await ctx.reload();
    })();
  });
}
