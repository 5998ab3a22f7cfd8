// A vault of the account whose key has not reached this device yet (a
// second device, or a vault shared with the user). Nothing here can unlock
// it: another device of the user that holds the key hands it over on its
// next sync. When none does for a while, the vault's recovery kit is the
// other road.

import { emptyState } from "./cards";
import type { VaultStatus } from "../core/bindings.gen";

// How long the wait is shown before the recovery kit is offered.
export const recoveryOfferDelayMs = 60_000;

type Row = Pick<VaultStatus, "id" | "pendingAccess">;

// The selected vault waits for its key, or no vault is selected because
// every vault there is waits.
export function waitsForKey(vaults: readonly Row[], selected: string): boolean {
  const v = vaults.find((row) => row.id === selected);
  return v ? Boolean(v.pendingAccess) : vaults.some((row) => row.pendingAccess);
}

export function waitingForKey(doc: Document, offerRecovery: (() => void) | null): HTMLElement {
  const wait =
    "Der Schlüssel dieses Vaults fehlt auf diesem Gerät noch. Ein anderes deiner Geräte, auf dem der Vault entsperrt ist, stellt ihn bei seiner nächsten Synchronisierung bereit.";
  if (!offerRecovery) return emptyState(doc, { icon: "vault", title: "Zugriff wird vorbereitet", text: wait });
  return emptyState(doc, {
    icon: "vault",
    title: "Zugriff wird vorbereitet",
    text: "Noch hat kein anderes Gerät den Schlüssel bereitgestellt. Ist keines erreichbar, öffnet das Recovery-Kit des Vaults ihn auch hier.",
    action: { label: "Recovery-Kit einlesen", onClick: offerRecovery },
  });
}
