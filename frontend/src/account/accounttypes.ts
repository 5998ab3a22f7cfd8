// The JSON the account and sync methods answer with, as the views read it.

import type {
  AccountState,
  AccountVaultImportResult,
  DeviceKeyChange,
  ServerSyncStatus,
  SyncConflictDetail,
  SyncReport as FullSyncReport,
  SyncResult,
  VaultStatus,
} from "../core/bindings.gen";

export type {
  AccountState,
  AccountVaultImportResult,
  DeviceKeyChange,
  ServerSyncStatus,
  SyncConflict,
  SyncConflictDetail,
  SyncConflictVersion,
} from "../core/bindings.gen";

// What the views read of a sync run's report.
export type SyncReport = Pick<FullSyncReport, "pushed" | "applied">;

export type SyncPackageResult = SyncResult;

// The account and sync methods the settings card calls; each is absent
// until the back end binds it.
export interface AccountBindings {
  AccountStatus?(): Promise<AccountState>;
  LoginWithOIDC?(serverUrl: string, deviceName: string): Promise<AccountState>;
  CancelLogin?(): Promise<void>;
  ClipboardWriteText?(text: string): Promise<unknown>;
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
  DeviceKeyChanges?(): Promise<DeviceKeyChange[] | null>;
  ConfirmDeviceKey?(deviceId: string, fingerprint: string): Promise<void>;
  WorkspacesEnabled?(): boolean;
  SetWorkspacesEnabled?(enabled: boolean): void;
}
