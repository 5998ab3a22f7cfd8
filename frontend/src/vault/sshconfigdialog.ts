// The dialog that picks one file of the user's OpenSSH configuration, shows
// the hosts it brings along, and chooses the vault they go into.

import type { SSHConfigSourcePreview, VaultStatus } from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { button, input, labelled, make, select } from "../core/dom";

export type SSHConfigImportChoice =
  | { kind: "new"; name: string; sourceId: string }
  | { kind: "existing"; vaultId: string; sourceId: string };

export interface SSHConfigImportDialogOptions {
  vaults: readonly VaultStatus[];
  selectedVaultId: string;
  files: readonly SSHConfigSourcePreview[];
}

// A vault hosts can be stored in now.
export function usableVault(v: VaultStatus): boolean {
  return v.unlocked && !v.pendingAccess;
}

function fileLabel(f: SSHConfigSourcePreview): string {
  return `${f.name} · ${f.hosts} ${f.hosts === 1 ? "Host" : "Hosts"}`;
}

function vaultLabel(v: VaultStatus): string {
  if (v.pendingAccess) return `${v.name} · Zugriff ausstehend`;
  if (!v.unlocked) return `${v.name} · gesperrt`;
  return v.name;
}

function dependenciesOf(f: SSHConfigSourcePreview): string[] {
  return f.dependencies ?? [];
}

export class SSHConfigImportDialog {
  // The choice, or null when the dialog was cancelled.
  readonly result: Promise<SSHConfigImportChoice | null>;
  private readonly dismiss: () => void;

  constructor(root: HTMLElement, o: SSHConfigImportDialogOptions) {
    const doc = root.ownerDocument;
    let settle!: (choice: SSHConfigImportChoice | null) => void;
    this.result = new Promise((resolve) => (settle = resolve));

    const overlay = make(doc, "div", "dialog-overlay sshconfig-import-overlay");
    const panel = make(doc, "form", "dialog sshconfig-import-dialog");
    panel.noValidate = true;
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");

    const file = select(doc, o.files.map((f) => [f.id, fileLabel(f)] as [string, string]));
    file.setAttribute("aria-label", "SSH-Konfigurationsdatei");
    // Paths are the user's own: never translated.
    const path = make(doc, "code", "sshconfig-import-path");
    const count = make(doc, "span", "sshconfig-import-count");
    const chips = make(doc, "div", "sshconfig-import-chips");
    chips.dataset.i18nSkip = "";

    const usable = o.vaults.filter(usableVault);
    const target = select(doc, [
      ["new", "Neuen Vault erstellen"],
      ["existing", "Vorhandenen Vault verwenden"],
    ]);
    target.options[1]!.disabled = usable.length === 0;
    const name = input(doc, "text", "Name des neuen Vaults", "SSH Hosts");
    const nameField = labelled(doc, "Vault-Name", name);
    const vault = make(doc, "select");
    vault.setAttribute("aria-label", "Vorhandener Vault");
    for (const v of o.vaults) {
      const option = make(doc, "option", "", vaultLabel(v));
      option.value = v.id;
      option.disabled = !usableVault(v);
      vault.append(option);
    }
    const preselected = usable.find((v) => v.id === o.selectedVaultId) ?? usable[0];
    if (preselected) vault.value = preselected.id;
    else vault.selectedIndex = -1;
    const vaultField = labelled(doc, "Vault auswählen", vault);

    const submit = button(doc, "Importieren", "dialog-save primary", () => {});
    submit.type = "submit";

    const chosenFile = () => o.files.find((f) => f.id === file.value);
    const chosenVault = () => usable.find((v) => v.id === vault.value);
    const refresh = () => {
      const f = chosenFile();
      path.textContent = f?.path ?? "";
      const deps = f ? dependenciesOf(f) : [];
      count.textContent = f ? (deps.length > 0 ? `${f.aliases.length} + ${deps.length} ProxyJump` : `${f.aliases.length}`) : "";
      chips.replaceChildren(
        ...(f?.aliases ?? []).map((a) => make(doc, "span", "sshconfig-import-chip", a)),
        ...deps.map((a) => {
          const chip = make(doc, "span", "sshconfig-import-chip sshconfig-import-dependency", a);
          chip.append(make(doc, "span", "sshconfig-import-mark", "ProxyJump"));
          return chip;
        }),
      );
      const isNew = target.value === "new";
      nameField.hidden = !isNew;
      vaultField.hidden = isNew;
      submit.disabled = !f || (isNew ? name.value.trim() === "" : !chosenVault());
    };
    for (const field of [file, target, vault]) field.addEventListener("change", refresh);
    name.addEventListener("input", refresh);
    refresh();

    const previewHead = make(doc, "div", "dialog-row sshconfig-import-head");
    previewHead.append(make(doc, "span", "", "Enthaltene Hosts"), count);
    const buttons = make(doc, "div", "dialog-buttons");
    buttons.append(button(doc, "Abbrechen", "dialog-cancel", () => this.dismiss()), submit);
    panel.append(
      make(doc, "h2", "dialog-title", "SSH-Config importieren"),
      labelled(doc, "Konfigurationsdatei", file),
      path,
      previewHead,
      chips,
      labelled(doc, "Importziel", target),
      nameField,
      vaultField,
      make(doc, "p", "sshconfig-import-note", "Wildcard-Vorgaben werden berücksichtigt. Benötigte ProxyJump-Hosts werden automatisch mit importiert."),
      buttons,
    );

    let choice: SSHConfigImportChoice | null = null;
    panel.addEventListener("submit", (ev) => {
      ev.preventDefault();
      refresh();
      const f = chosenFile();
      if (submit.disabled || !f) return;
      const v = chosenVault();
      choice =
        target.value === "new"
          ? { kind: "new", name: name.value.trim(), sourceId: f.id }
          : { kind: "existing", vaultId: v!.id, sourceId: f.id };
      this.dismiss();
    });
    overlay.append(panel);
    root.append(overlay);
    this.dismiss = registerDialog(overlay, panel, () => {
      overlay.remove();
      settle(choice);
    });
    file.focus();
  }

  close(): void {
    this.dismiss();
  }
}
