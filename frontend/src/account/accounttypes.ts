// The JSON the account and sync methods answer with, as the views read it.

import type { VaultStatus } from "../core/bindings.gen";

export interface AccountState {
  configured: boolean;
  connected: boolean;
  serverUrl?: string;
  providerName?: string;
  email?: string;
  name?: string;
  avatarUrl?: string;
  deviceName?: string;
  interfaceLock: boolean;
  pinLock: boolean;
  deviceUnlockEnabled: boolean;
  deviceUnlockAvailable: boolean;
  deviceUnlockProvider?: string;
  deviceUnlockReason?: string;
  locked: boolean;
  migrationRequired: boolean;
}

export interface AccountVaultImportResult {
  imported: VaultStatus[] | null;
  remoteCount: number;
  waitingForAccess: number;
  removed: number;
  changed: boolean;
}

export interface SyncConflict {
  changeId: string;
  objectId: string;
  objectType: string;
  serverRevision: number;
  seenAt: string;
}

export interface ServerSyncStatus {
  connected: boolean;
  serverUrl?: string;
  deviceName?: string;
  deviceId?: string;
  remoteVaultId?: string;
  pending: number;
  cursor: number;
  conflicts: SyncConflict[] | null;
}

export interface SyncConflictVersion {
  available: boolean;
  deleted: boolean;
  objectType: string;
  version: number;
  deviceId: string;
  changedAt: string;
  summary: string;
}

export interface SyncConflictDetail extends SyncConflict {
  local: SyncConflictVersion;
  remote: SyncConflictVersion;
  legacy: boolean;
}

// What the views read of a sync run's report.
export interface SyncReport {
  pushed: number;
  applied: number;
}

export interface SyncPackageResult {
  applied: number;
  skipped: number;
  records: number;
  tombstones: number;
  sourceDevice: string;
  exportedAt?: string;
}

// The account and sync methods the settings card calls; each is absent
// until the back end binds it.
export interface AccountBindings {
  AccountStatus?(): Promise<AccountState>;
  LoginWithOIDC?(serverUrl: string, deviceName: string): Promise<AccountState>;
  LogoutAccount?(): Promise<void>;
  // The current PIN is asked for only while the interface is locked: the
  // panel is reached unlocked and sends none.
  SetInterfaceLock?(enabled: boolean, pin: string, currentPin: string): Promise<void>;
  SetDeviceUnlock?(enabled: boolean, currentPin: string): Promise<void>;
  OpenAccountPortal?(view: string): Promise<void>;
}

export interface SyncBindings {
  Vaults?(): Promise<VaultStatus[] | null>;
  AccountStatus?(): Promise<AccountState>;
  ServerSyncState?(vaultId: string): Promise<ServerSyncStatus>;
  ImportAccountVaults?(): Promise<AccountVaultImportResult>;
  RunServerSync?(vaultId: string): Promise<SyncReport>;
  ServerSyncConflict?(vaultId: string, changeId: string): Promise<SyncConflictDetail>;
  ResolveServerSyncConflict?(vaultId: string, changeId: string, choice: string): Promise<void>;
  ExportSyncPackage?(vaultId: string, password: string): Promise<string>;
  ImportSyncPackage?(vaultId: string, password: string): Promise<SyncPackageResult>;
  ExportRecoveryKit?(vaultId: string, passphrase: string): Promise<string>;
  ImportRecoveryKit?(passphrase: string): Promise<VaultStatus>;
  WorkspacesEnabled?(): boolean;
  SetWorkspacesEnabled?(enabled: boolean): void;
}
