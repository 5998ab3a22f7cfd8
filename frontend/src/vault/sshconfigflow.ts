// Import of hosts from the user's OpenSSH configuration into a vault, and
// export of a vault's SSH hosts to a generated file under ~/.ssh/config.d,
// as the vault tab runs them: one action at a time, its outcome on the
// status line.

import {
  CreateVault,
  ExportSSHConfig,
  ImportSSHConfig,
  PreviewSSHConfig,
  Vaults,
  type SSHConfigExportResult,
  type SSHConfigImportResult,
  type SavedHost,
  type VaultStatus,
} from "../core/bindings.gen";
import { errorText, type StatusFn } from "../core/status";
import { SSHConfigImportDialog, usableVault } from "./sshconfigdialog";

export const importButtonTitle = "Hosts aus ~/.ssh/config und ~/.ssh/config.d importieren";
export const exportButtonTitle = "Hosts nach ~/.ssh/config.d exportieren";

// What the vault tab lends the flows.
export interface SSHConfigTab {
  // Where the dialog opens.
  root: HTMLElement;
  status: StatusFn;
  vaults(): readonly VaultStatus[];
  selectedVaultId(): string;
  // Selects the vault and remembers it as the last selected one.
  selectVault(id: string): void;
  reload(): Promise<void>;
  // Called when an action starts or ends, so the buttons follow `running`.
  runningChanged?(): void;
}

export function importSummary(vaultName: string, r: SSHConfigImportResult): string {
  const parts = [`${r.imported} importiert`];
  const optional: Array<[number, string]> = [
    [r.skipped, "bereits vorhanden"],
    [r.unsupported, "nicht unterstützt"],
    [r.authenticationSkipped, "lokale Anmeldung(en) im Team-Vault ausgelassen"],
    [r.unresolvedJumps, "ProxyJump-Verknüpfung(en) nicht auflösbar"],
    [r.dependenciesAdded, "benötigte ProxyJump-Host(s) ergänzt"],
  ];
  for (const [n, text] of optional) if (n > 0) parts.push(`${n} ${text}`);
  // Hosts the vault would not store (a host name that is no plain name or
  // address, a control character); their aliases come from the file.
  const refused = r.refused ?? [];
  if (refused.length > 0) parts.push(`${refused.length} nicht übernommen: ${refused.map((a) => `„${printable(a)}“`).join(", ")}`);
  return `SSH-Config nach „${vaultName}“: ${parts.join(" · ")}.`;
}

// Control characters of an outside text shown as the replacement character.
function printable(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f]/g, "\ufffd");
}

export function exportSummary(r: SSHConfigExportResult): string {
  let text = `${r.hosts} Host(s) nach ${r.path} exportiert.`;
  if (r.credentialsOmitted > 0) text += ` ${r.credentialsOmitted} Vault-Anmeldung(en) wurden bewusst nicht exportiert.`;
  // Hosts whose values would break the file or bypass their jump host.
  const skipped = r.skipped ?? [];
  if (skipped.length > 0) text += ` Nicht sicher exportierbar und ausgelassen: ${skipped.map((l) => `„${l}“`).join(", ")}.`;
  if (!r.included) text += " Hinweis: ~/.ssh/config bindet config.d noch nicht mit Include config.d/*.conf ein.";
  return text;
}

export class SSHConfigActions {
  private busy = false;

  constructor(private readonly tab: SSHConfigTab) {}

  // True while an import or export runs; the tab's buttons are disabled then.
  get running(): boolean {
    return this.busy;
  }

  canImport(vault: VaultStatus | undefined): boolean {
    return !this.busy && vault !== undefined && usableVault(vault);
  }

  canExport(vault: VaultStatus | undefined, hosts: readonly SavedHost[]): boolean {
    return this.canImport(vault) && hosts.some((h) => h.connectionType !== "local");
  }

  // The "Import" button of the hosts rubric.
  async importHosts(): Promise<void> {
    await this.run(() => this.importFlow());
  }

  // The "Export" button of the hosts rubric: the selected vault's hosts.
  async exportHosts(): Promise<void> {
    const vault = this.tab.vaults().find((v) => v.id === this.tab.selectedVaultId());
    if (!vault || !usableVault(vault)) return;
    await this.run(async () => {
      try {
        this.tab.status(exportSummary(await ExportSSHConfig(vault.id)));
      } catch (err) {
        this.tab.status(`SSH-Config exportieren fehlgeschlagen: ${errorText(err)}`, true);
      }
    });
  }

  private async run(action: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.tab.runningChanged?.();
    try {
      await action();
    } finally {
      this.busy = false;
      this.tab.runningChanged?.();
    }
  }

  private async importFlow(): Promise<void> {
    let created: VaultStatus | null = null;
    try {
      const preview = await PreviewSSHConfig();
      const files = preview.files ?? [];
      if (preview.sources === 0) {
        this.tab.status("Keine SSH-Konfiguration unter ~/.ssh/config oder ~/.ssh/config.d gefunden.");
        return;
      }
      if (files.length === 0) {
        this.tab.status(`Keine importierbaren konkreten SSH-Hosts gefunden (${preview.unsupported} nicht unterstützt).`);
        return;
      }
      const dialog = new SSHConfigImportDialog(this.tab.root, {
        vaults: this.tab.vaults(),
        selectedVaultId: this.tab.selectedVaultId(),
        files,
      });
      const choice = await dialog.result;
      if (!choice) return;

      let vault: VaultStatus;
      if (choice.kind === "new") {
        vault = created = await CreateVault(choice.name);
      } else {
        // The vault may have been locked while the dialog was open.
        const current = (await Vaults()).find((v) => v.id === choice.vaultId);
        if (!current || !usableVault(current)) throw new Error("Der gewählte Vault ist nicht entsperrt.");
        vault = current;
      }
      const result = await ImportSSHConfig(vault.id, choice.sourceId);
      this.tab.selectVault(vault.id);
      await this.tab.reload();
      this.tab.status(importSummary(vault.name, result));
    } catch (err) {
      if (created) {
        this.tab.selectVault(created.id);
        await this.tab.reload().catch(() => {});
      }
      this.tab.status(`SSH-Config importieren fehlgeschlagen: ${errorText(err)}`, true);
    }
  }
}
