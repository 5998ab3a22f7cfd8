// The lock poll: the vault master's state decides what covers the window.
// Every decision is taken anew from `Master`, so a sign-in, unlock or
// auto-lock done anywhere shows at the next poll.

import type { DeviceUnlock, LockScreen, LockState } from "./lockscreen";
import { errorText } from "../core/status";
import { currentLocale, type Locale } from "../core/i18n";
import type { AccountState, AccountVaultImportResult } from "./accounttypes";

export interface MasterView {
  configured: boolean;
  unlocked: boolean;
  interfaceLock: boolean;
  deviceUnlockEnabled: boolean;
  deviceUnlockAvailable: boolean;
  deviceUnlockProvider?: string;
  deviceUnlockReason?: string;
  migrationRequired: boolean;
}

export type LockDecision = { view: "hidden" } | { view: Exclude<LockState, "unavailable">; device?: DeviceUnlock };

export function decideLock(m: MasterView): LockDecision {
  if (m.migrationRequired) return { view: "migration" };
  if (m.configured && !m.unlocked && m.interfaceLock) {
    return {
      view: "interface",
      device: {
        enabled: m.deviceUnlockEnabled,
        available: m.deviceUnlockAvailable,
        provider: m.deviceUnlockProvider ?? "",
        reason: m.deviceUnlockReason ?? "",
      },
    };
  }
  if (m.configured && m.unlocked) return { view: "hidden" };
  return { view: "setup" };
}

export interface LockPollBindings {
  Master(): Promise<MasterView>;
  AccountStatus?(): Promise<AccountState>;
  ImportAccountVaults?(): Promise<AccountVaultImportResult>;
}

export interface VaultList {
  // How many vaults the vault tab lists (pending remote rows included).
  vaultCount(): number;
  refresh(): Promise<void>;
  // Made only while the back end holds no vault.
  createFirstVault(name: string): Promise<void>;
}

export const lockPollMs = 20_000;
// The first vault is named once, in the language of the interface it is
// made in; a name is the user's own from then on and never translated.
export function firstVaultName(locale: Locale = currentLocale()): string {
  return locale === "de" ? "Persönlich" : "Personal";
}

export class LockPoll {
  private timer: number | null = null;
  private firstVault: Promise<void> | null = null;
  // Whether the last decision was a lock the back end keeps (the PIN form,
  // a migration, unreadable data): it refuses the window's work until then.
  // The sign-in covers a window the back end does not lock.
  private locked = false;
  // Called when an unlock opens a window that was locked, to do again what
  // the back end refused meanwhile.
  onUnlocked: (() => void) | null = null;

  constructor(
    private readonly screen: Pick<LockScreen, "show" | "showUnavailable" | "hide" | "setSuggestedDeviceName" | "setDefaultServer">,
    private readonly b: LockPollBindings,
    private readonly vaults: VaultList,
    private readonly timers: Pick<Window, "setInterval" | "clearInterval"> = window,
  ) {}

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.timers.setInterval(() => void this.refresh(), lockPollMs);
    void this.refresh();
  }

  stop(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  async refresh(): Promise<void> {
    let master: MasterView;
    try {
      master = await this.b.Master();
    } catch (err) {
      this.locked = true;
      this.screen.showUnavailable(`Lokale Daten momentan nicht lesbar: ${errorText(err)}`);
      return;
    }
    const d = decideLock(master);
    const wasLocked = this.locked;
    this.locked = d.view !== "hidden" && d.view !== "setup";
    if (d.view === "hidden") {
      this.screen.hide();
      if (wasLocked) this.onUnlocked?.();
      await this.ensureFirstVault();
      return;
    }
    if (d.view === "setup") {
      try {
        const account = await this.b.AccountStatus?.();
        if (account) {
          this.screen.setSuggestedDeviceName(account.deviceName ?? "");
          this.screen.setDefaultServer(account.defaultServerUrl ?? "");
        }
      } catch {
        // No answer: the platform's name stays in the field.
      }
    }
    this.screen.show(d.view, d.device);
  }

  // One run at a time: polls that overlap wait for the run that is going.
  ensureFirstVault(): Promise<void> {
    if (this.vaults.vaultCount() > 0) return Promise.resolve();
    if (!this.firstVault) {
      this.firstVault = this.createFirstVault().finally(() => {
        this.firstVault = null;
      });
    }
    return this.firstVault;
  }

  private async createFirstVault(): Promise<void> {
    let connected = false;
    try {
      connected = Boolean((await this.b.AccountStatus?.())?.connected);
    } catch {
      connected = false;
    }
    if (connected && this.b.ImportAccountVaults) {
      let result: AccountVaultImportResult;
      try {
        result = await this.b.ImportAccountVaults();
      } catch {
        // The next poll tries again; a vault made now could duplicate one
        // the account already has.
        return;
      }
      if (result.remoteCount > 0) {
        await this.vaults.refresh();
        return;
      }
    }
    // The list may have filled while the account was asked (a row waiting
    // for access counts too). Whether the store is still empty is the back
    // end's to decide, against every other caller.
    await this.vaults.refresh();
    if (this.vaults.vaultCount() > 0) return;
    await this.vaults.createFirstVault(firstVaultName());
  }
}
