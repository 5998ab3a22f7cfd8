// Keys exchanged with the password manager's command-line tool: the
// keychain rubric's import and the key dialog's export.

import { ExportBitwardenKey, ImportBitwardenKey, type KeyView } from "../core/bindings.gen";
import { confirmBox, promptBox } from "../core/dialogs";
import { errorText, type StatusFn } from "../core/status";

export interface PasswordManagerImport {
  // The vault the keychain rubric shows.
  vaultId: string;
  status: StatusFn;
  // Reloads the keychain after a key came in.
  reloadKeychain(): Promise<void> | void;
  host?: HTMLElement;
}

// "Aus Bitwarden importieren": asks for the item and stores it as a new
// key. Resolves to the new key, or null when nothing was imported.
export async function importKeyFromPasswordManager(o: PasswordManagerImport): Promise<KeyView | null> {
  const answer = await promptBox(
    {
      title: "SSH-Key aus Bitwarden importieren",
      message: "Bitwarden-CLI muss installiert und entsperrt sein. Gib die Item-ID oder einen eindeutigen Namen ein.",
      placeholder: "Bitwarden-Item-ID oder Name",
      confirmText: "Importieren",
    },
    o.host,
  );
  const reference = answer?.trim() ?? "";
  if (!reference) return null;
  try {
    const key = await ImportBitwardenKey(o.vaultId, reference);
    await o.reloadKeychain();
    o.status("SSH-Key aus Bitwarden importiert.");
    return key;
  } catch (err) {
    o.status(`Bitwarden-Import fehlgeschlagen: ${errorText(err)}`, true);
    return null;
  }
}

export interface PasswordManagerExport {
  key: Pick<KeyView, "vaultId" | "uuid" | "name">;
  // Runs the export as the key dialog's busy action; a rejection is shown
  // inside the dialog.
  busy(action: () => Promise<void>): Promise<void>;
  status: StatusFn;
  closeDialog(): void;
  host?: HTMLElement;
}

// "Nach Bitwarden exportieren" of the key dialog of an existing key.
// Resolves to true when the item was created.
export async function exportKeyToPasswordManager(o: PasswordManagerExport): Promise<boolean> {
  const confirmed = await confirmBox(
    {
      title: "Privaten Key nach Bitwarden exportieren",
      message: `${o.key.name} wird als neuer SSH-Key-Eintrag im entsperrten Bitwarden-CLI-Tresor gespeichert.`,
      confirmText: "Nach Bitwarden exportieren",
    },
    o.host,
  );
  if (!confirmed) return false;
  let done = false;
  await o.busy(async () => {
    await ExportBitwardenKey(o.key.vaultId, o.key.uuid);
    done = true;
  });
  if (done) {
    o.status("SSH-Key in Bitwarden angelegt.");
    o.closeDialog();
  }
  return done;
}
