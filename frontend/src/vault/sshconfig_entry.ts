// Where the vault tab reaches the OpenSSH configuration import and export.
// Until their bound methods exist in this build the two report that they
// are not available.

import * as bindings from "../core/bindings.gen";

const available = (name: string): boolean => typeof (bindings as Record<string, unknown>)[name] === "function";

export async function openSSHConfigImport(vaultId: string, selectVault: (id: string) => void): Promise<void> {
  if (!available("PreviewSSHConfig") || !vaultId) throw new Error("OpenSSH-Import ist in diesem Build nicht verfügbar.");
  selectVault(vaultId);
}

export async function exportSSHConfig(vaultId: string): Promise<void> {
  if (!available("ExportSSHConfig") || !vaultId) throw new Error("OpenSSH-Export ist in diesem Build nicht verfügbar.");
}
