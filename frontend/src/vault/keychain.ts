// The Keychain page of the vault tab and its two dialogs: keys (generate,
// import, rename, delete, copy the public line) and identities.

import type { IdentityView, KeyImportSelection, KeyView, VaultStatus } from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { button, dataText, input, labelled, make, select } from "../core/dom";
import { errorText } from "../core/status";
import { cardSection, emptyState, type RubricCard } from "./cards";
import { waitingForKey, waitsForKey } from "./pendingaccess";

export interface KeychainRubricInput {
  vaults: VaultStatus[];
  selected: string;
  keys: KeyView[];
  identities: IdentityView[];
  // The vault has waited for its key long enough to offer the recovery kit.
  recoveryOffered?: boolean;
}

export interface KeychainRubricHandlers {
  onGenerateKey(): void;
  onImportKey(): void;
  onNewIdentity(): void;
  onImportBitwarden(): void;
  onOpenKey(key: KeyView): void;
  onOpenIdentity(identity: IdentityView): void;
  onUnlock(): void;
  // The recovery-kit road for a vault whose key does not come.
  onRecoveryKit?(): void;
}

export class KeychainRubric {
  private renderedKey = "";

  constructor(
    readonly root: HTMLElement,
    private readonly h: KeychainRubricHandlers,
  ) {}

  // Leaving the page empties it; coming back draws it again.
  reset(): void {
    this.renderedKey = "";
    this.root.replaceChildren();
  }

  update(i: KeychainRubricInput): void {
    const key = JSON.stringify([i.vaults.map((v) => [v.id, v.name, v.unlocked, v.pendingAccess ?? false]), i.selected, i.recoveryOffered ?? false, i.keys, i.identities]);
    if (key === this.renderedKey) return;
    this.renderedKey = key;
    const doc = this.root.ownerDocument;
    this.root.replaceChildren();
    if (i.vaults.length === 0) {
      this.root.append(emptyState(doc, { icon: "keychain", title: "Noch kein Vault", text: "Lege zuerst einen Vault an, damit Schlüssel sicher gespeichert werden." }));
      return;
    }
    if (waitsForKey(i.vaults, i.selected)) {
      this.root.append(waitingForKey(doc, i.recoveryOffered && this.h.onRecoveryKit ? () => this.h.onRecoveryKit!() : null));
      return;
    }
    const vault = i.vaults.find((v) => v.id === i.selected);
    if (!vault || !vault.unlocked) {
      this.root.append(
        emptyState(doc, {
          icon: "keychain",
          title: "Vault gesperrt",
          text: "Entsperre den Vault, um Schlüssel und Identities zu sehen.",
          action: { label: "Entsperren", onClick: () => this.h.onUnlock() },
        }),
      );
      return;
    }
    const bar = make(doc, "div", "rubric-toolbar");
    bar.append(
      button(doc, "+ Schlüssel erzeugen", "primary keychain-generate", () => this.h.onGenerateKey()),
      button(doc, "Schlüssel importieren", "keychain-import", () => this.h.onImportKey()),
      button(doc, "+ Neue Identity", "keychain-identity", () => this.h.onNewIdentity()),
      button(doc, "Aus Bitwarden importieren", "keychain-bitwarden", () => this.h.onImportBitwarden()),
    );
    this.root.append(bar);
    if (i.keys.length === 0 && i.identities.length === 0) {
      this.root.append(emptyState(doc, { icon: "keychain", title: "Leere Keychain", text: "Erzeuge einen ed25519-Schlüssel, importiere einen bestehenden oder lege eine Identity an." }));
      return;
    }
    const keys = i.keys.map(
      (k): RubricCard => ({
        key: `key:${k.uuid}`,
        title: { data: k.name },
        subtitle: `Typ ${k.keyType}`,
        glyph: "keychain",
        ...(k.pairedPublic ? { flag: "Privater + öffentlicher Schlüssel" } : {}),
        onOpen: () => this.h.onOpenKey(k),
      }),
    );
    const identities = i.identities.map(
      (id): RubricCard => ({
        key: `identity:${id.uuid}`,
        title: { data: id.name },
        subtitle: [{ data: id.user }, " · ", id.authType === "key" ? (id.keyName ? { data: id.keyName } : "Schlüssel fehlt") : "Passwort"],
        glyph: "hosts",
        ...(!id.hasSecret ? { flag: "Kein Geheimnis hinterlegt" } : {}),
        onOpen: () => this.h.onOpenIdentity(id),
      }),
    );
    this.root.append(cardSection(doc, "Schlüssel", keys), cardSection(doc, "Identities", identities));
  }
}

// The frame every keychain dialog is drawn in: one action at a time, its
// error shown inside.
export class FormDialog {
  private overlay: HTMLElement | null = null;
  private panel: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;
  private busy = false;

  constructor(private readonly host: HTMLElement) {}

  // `named` says the title is the name of a stored key or identity.
  frame(title: string, named = false): { overlay: HTMLElement; dialog: HTMLElement } {
    this.close();
    const doc = this.host.ownerDocument;
    const overlay = make(doc, "div", "dialog-overlay");
    const dialog = make(doc, "div", "dialog");
    dialog.setAttribute("role", "dialog");
    dialog.append(named ? dataText(doc, "h2", "dialog-title", title) : make(doc, "h2", "dialog-title", title));
    overlay.append(dialog);
    this.host.append(overlay);
    this.overlay = overlay;
    this.panel = dialog;
    this.busy = false;
    this.dismiss = registerDialog(overlay, dialog, () => {
      if (this.overlay === overlay) {
        this.dismiss = null;
        this.close();
      }
    });
    dialog.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") this.close();
    });
    return { overlay, dialog };
  }

  buttons(save: () => Promise<void>, remove?: () => Promise<void>, saveLabel = "Speichern"): HTMLElement {
    const doc = this.host.ownerDocument;
    const row = make(doc, "div", "dialog-buttons");
    row.append(button(doc, "Abbrechen", "dialog-cancel", () => this.close()));
    if (remove) row.append(button(doc, "Löschen", "dialog-delete danger", () => void this.run(remove)));
    row.append(button(doc, saveLabel, "dialog-save primary", () => void this.run(save)));
    return row;
  }

  isOpen(): boolean {
    return this.overlay !== null;
  }

  async run(action: () => Promise<void>): Promise<void> {
    if (this.busy || !this.panel) return;
    const panel = this.panel;
    this.busy = true;
    const buttons = [...panel.querySelectorAll<HTMLButtonElement>("button:not(.dialog-cancel):not(.overlay-dismiss)")];
    for (const b of buttons) b.disabled = true;
    try {
      await action();
      if (this.panel === panel) this.close();
    } catch (err) {
      if (this.panel !== panel) return;
      this.busy = false;
      let line = panel.querySelector<HTMLElement>(".dialog-error");
      if (!line) {
        line = make(panel.ownerDocument, "p", "dialog-error");
        panel.append(line);
      }
      line.textContent = errorText(err);
      for (const b of buttons) b.disabled = false;
    }
  }

  read(name: string): string {
    return this.panel?.querySelector<HTMLInputElement | HTMLSelectElement>(`[name="${name}"]`)?.value ?? "";
  }

  close(): void {
    if (!this.overlay) return;
    const overlay = this.overlay;
    const d = this.dismiss;
    this.overlay = null;
    this.panel = null;
    this.dismiss = null;
    this.busy = false;
    overlay.remove();
    d?.();
  }
}

export interface KeyDialogHandlers {
  onGenerate(name: string): Promise<void>;
  onImport(req: { name: string; path: string; passphrase: string }): Promise<void>;
  onImportClipboard(req: { name: string; passphrase: string }): Promise<void>;
  onChooseFile(): Promise<KeyImportSelection>;
  onChooseDirectory(): Promise<KeyImportSelection>;
  onCopyPublic(line: string): void;
  onExportBitwarden(key: KeyView): void;
  onRename(key: KeyView, name: string): Promise<void>;
  onDelete(key: KeyView): Promise<void>;
}

export type KeyDialogMode = "generate" | "import" | "clipboard";

export class KeyDialog {
  readonly form: FormDialog;

  constructor(
    private readonly host: HTMLElement,
    private readonly h: KeyDialogHandlers,
  ) {
    this.form = new FormDialog(host);
  }

  open(key: KeyView | null, mode: KeyDialogMode = "generate"): void {
    const doc = this.host.ownerDocument;
    if (key) {
      const { dialog } = this.form.frame(key.name, true);
      const name = input(doc, "text", "", key.name);
      name.name = "name";
      const pub = make(doc, "pre", "dialog-key-public", key.publicKey);
      const copy = button(doc, "Öffentlichen Schlüssel kopieren", "dialog-key-copy", () => this.h.onCopyPublic(key.publicKey));
      const bitwarden = button(doc, "Nach Bitwarden exportieren", "dialog-key-bitwarden", () => this.h.onExportBitwarden(key));
      dialog.append(
        labelled(doc, "Name", name),
        pub,
        copy,
        bitwarden,
        this.form.buttons(
          () => this.h.onRename(key, name.value.trim()),
          () => this.h.onDelete(key),
        ),
      );
      name.focus();
      return;
    }
    const { dialog } = this.form.frame("Neuer Schlüssel");
    const name = input(doc, "text");
    name.name = "name";
    let suggested = false;
    name.addEventListener("input", () => (suggested = false));
    const source = select(
      doc,
      [
        ["generate", "Neuen ed25519-Schlüssel erzeugen"],
        ["import", "Vorhandene Schlüsseldatei importieren"],
        ["clipboard", "PEM aus der Zwischenablage importieren"],
      ],
      mode,
    );
    source.name = "mode";
    const path = input(doc, "text");
    path.name = "path";
    const pathRow = make(doc, "div", "dialog-row dialog-key-path");
    const hint = make(doc, "p", "dialog-key-import-hint");
    hint.hidden = true;
    const passphrase = input(doc, "password");
    passphrase.name = "passphrase";
    passphrase.autocomplete = "new-password";
    const passRow = labelled(doc, "Passphrase (falls vorhanden)", passphrase);
    const fileBtn = button(doc, "Datei auswählen", "dialog-key-file", () => void choose(this.h.onChooseFile));
    const dirBtn = button(doc, "Ordner auswählen", "dialog-key-dir", () => void choose(this.h.onChooseDirectory));
    pathRow.append(labelled(doc, "Dateipfad", path), fileBtn, dirBtn);
    const sync = () => {
      const m = source.value;
      pathRow.hidden = m !== "import";
      passRow.hidden = m === "generate";
      hint.hidden = !(m === "import" && path.value.trim() !== "");
    };
    const choose = async (chooser: () => Promise<KeyImportSelection>) => {
      fileBtn.disabled = dirBtn.disabled = true;
      try {
        const sel = await chooser();
        if (!sel.path) return;
        path.value = sel.path;
        if (name.value.trim() === "" || suggested) {
          name.value = sel.suggestedName;
          suggested = true;
        }
        hint.textContent = sel.publicKeyFound ? "✓ .pub-Datei gefunden · Name aus Public-Key-Kommentar übernommen" : "Private Schlüsseldatei ausgewählt";
        hint.classList.toggle("paired", sel.publicKeyFound);
      } catch (err) {
        hint.textContent = errorText(err);
        hint.classList.remove("paired");
        hint.hidden = false;
        return;
      } finally {
        fileBtn.disabled = dirBtn.disabled = false;
      }
      sync();
    };
    source.addEventListener("change", sync);
    path.addEventListener("input", sync);
    dialog.append(
      labelled(doc, "Name", name),
      labelled(doc, "Quelle", source),
      pathRow,
      hint,
      passRow,
      this.form.buttons(async () => {
        const n = name.value.trim();
        if (source.value === "import") await this.h.onImport({ name: n, path: path.value.trim(), passphrase: passphrase.value });
        else if (source.value === "clipboard") await this.h.onImportClipboard({ name: n, passphrase: passphrase.value });
        else await this.h.onGenerate(n);
      }),
    );
    sync();
    name.focus();
  }
}

export interface IdentityValues {
  uuid: string;
  name: string;
  user: string;
  authType: string;
  password: string;
  keyUuid: string;
}

export interface IdentityDialogHandlers {
  onSave(values: IdentityValues): Promise<void>;
  onDelete(identity: IdentityView): Promise<void>;
}

export class IdentityDialog {
  readonly form: FormDialog;

  constructor(
    private readonly host: HTMLElement,
    private readonly h: IdentityDialogHandlers,
  ) {
    this.form = new FormDialog(host);
  }

  open(keys: readonly KeyView[], identity: IdentityView | null): void {
    const doc = this.host.ownerDocument;
    const { dialog } = this.form.frame(identity?.name || "Neue Identity", Boolean(identity?.name));
    const field = (name: string, type: string, value = "") => {
      const f = input(doc, type, "", value);
      f.name = name;
      return f;
    };
    const name = field("name", "text", identity?.name ?? "");
    const user = field("user", "text", identity?.user ?? "");
    const auth = select(doc, [["password", "Passwort"], ["key", "Schlüssel aus dem Vault"]], identity?.authType === "key" ? "key" : "password");
    auth.name = "authType";
    const password = field("password", "password");
    password.autocomplete = "new-password";
    const keyChoice = select(doc, [["", keys.length ? "Schlüssel auswählen" : "Noch kein Schlüssel vorhanden"], ...keys.map((k): [string, string, boolean] => [k.uuid, `${k.name} · ${k.keyType}`, true])], identity?.keyUuid ?? "");
    keyChoice.name = "keyUuid";
    const pwRow = labelled(doc, "Passwort", password);
    const keyRow = labelled(doc, "Schlüssel", keyChoice);
    const sync = () => {
      pwRow.hidden = auth.value !== "password";
      keyRow.hidden = auth.value !== "key";
    };
    auth.addEventListener("change", sync);
    dialog.append(
      labelled(doc, "Name", name),
      labelled(doc, "Benutzer", user),
      labelled(doc, "Anmeldung", auth),
      pwRow,
      keyRow,
      make(doc, "p", "dialog-note", identity ? "Ein leeres Passwort behält das bereits hinterlegte." : "Geheimnisse bleiben verschlüsselt im Vault und werden nie angezeigt."),
      this.form.buttons(
        () =>
          this.h.onSave({
            uuid: identity?.uuid ?? "",
            name: name.value.trim(),
            user: user.value.trim(),
            authType: auth.value === "key" ? "key" : "password",
            password: password.value,
            keyUuid: keyChoice.value,
          }),
        identity ? () => this.h.onDelete(identity) : undefined,
      ),
    );
    sync();
    name.focus();
  }
}
