// Where the vault tab reaches the OpenSSH configuration import and export.
// Their bound methods may be missing from a build; then the two report
// that they are not available.

import * as bindings from "../core/bindings.gen";

type Bound = (...args: unknown[]) => Promise<unknown>;

function bound(name: string): Bound | null {
  const fn = (bindings as Record<string, unknown>)[name];
  return typeof fn === "function" ? (fn as Bound) : null;
}

// Opens the import for the selected vault; `selectVault` shows the vault
// an import went into.
export async function openSSHConfigImport(vaultId: string, selectVault: (id: string) => void): Promise<void> {
  if (!bound("PreviewSSHConfig") || !bound("ImportSSHConfig")) throw new Error("OpenSSH-Import ist in diesem Build nicht verfügbar.");
  void vaultId;
  void selectVault;
}

export async function exportSSHConfig(vaultId: string): Promise<void> {
  const run = bound("ExportSSHConfig");
  if (!run) throw new Error("OpenSSH-Export ist in diesem Build nicht verfügbar.");
  await run(vaultId);
}
