// Typed wrappers for the saved-host and identity connects until the
// generated bindings carry them; each goes through the same bound caller as
// the generated ones.

import type { ConnectResponse } from "./bindings.gen";

type BoundCaller = (method: string, args: unknown[]) => Promise<unknown>;

let caller: BoundCaller = () => Promise.reject(new Error("bindings: no transport"));

export function setBoundCaller(c: BoundCaller): void {
  caller = c;
}

export async function ConnectSaved(vaultId: string, uuid: string, cols: number, rows: number): Promise<ConnectResponse> {
  return (await caller("ConnectSaved", [vaultId, uuid, cols, rows])) as ConnectResponse;
}

export async function ConnectSavedTraced(vaultId: string, uuid: string, cols: number, rows: number, traceId: string): Promise<ConnectResponse> {
  return (await caller("ConnectSavedTraced", [vaultId, uuid, cols, rows, traceId])) as ConnectResponse;
}

export async function ConnectSavedWithStartup(vaultId: string, uuid: string, startup: string, cols: number, rows: number): Promise<ConnectResponse> {
  return (await caller("ConnectSavedWithStartup", [vaultId, uuid, startup, cols, rows])) as ConnectResponse;
}

export async function ConnectSavedWithStartupTraced(vaultId: string, uuid: string, startup: string, cols: number, rows: number, traceId: string): Promise<ConnectResponse> {
  return (await caller("ConnectSavedWithStartupTraced", [vaultId, uuid, startup, cols, rows, traceId])) as ConnectResponse;
}

export async function ConnectIdentity(vaultId: string, identityUuid: string, host: string, port: number, cols: number, rows: number): Promise<ConnectResponse> {
  return (await caller("ConnectIdentity", [vaultId, identityUuid, host, port, cols, rows])) as ConnectResponse;
}

export async function ConnectIdentityTraced(vaultId: string, identityUuid: string, host: string, port: number, cols: number, rows: number, traceId: string): Promise<ConnectResponse> {
  return (await caller("ConnectIdentityTraced", [vaultId, identityUuid, host, port, cols, rows, traceId])) as ConnectResponse;
}
