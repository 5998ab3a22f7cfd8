import { describe, expect, it, vi } from "vitest";
import { decideLock, LockPoll, type MasterView } from "./lockpoll";
import type { AccountState, AccountVaultImportResult } from "./accounttypes";

const master = (over: Partial<MasterView> = {}): MasterView => ({
  configured: false,
  unlocked: false,
  interfaceLock: false,
  deviceUnlockEnabled: false,
  deviceUnlockAvailable: false,
  migrationRequired: false,
  ...over,
});

describe("decideLock", () => {
  it.each([
    ["first start", master(), "setup"],
    ["migration wins over everything", master({ configured: true, unlocked: true, migrationRequired: true }), "migration"],
    ["locked behind the PIN", master({ configured: true, interfaceLock: true }), "interface"],
    ["unlocked", master({ configured: true, unlocked: true, interfaceLock: true }), "hidden"],
    ["locked without an interface lock", master({ configured: true }), "setup"],
  ])("%s → %s", (_, m, view) => {
    expect(decideLock(m).view).toBe(view);
  });

  it("hands the device unlock over with empty provider and reason when absent", () => {
    expect(decideLock(master({ configured: true, interfaceLock: true, deviceUnlockEnabled: true }))).toEqual({
      view: "interface",
      device: { enabled: true, available: false, provider: "", reason: "" },
    });
  });
});

function screen() {
  return { show: vi.fn(), showUnavailable: vi.fn(), hide: vi.fn(), setSuggestedDeviceName: vi.fn(), setDefaultServer: vi.fn() };
}

const account = (connected: boolean): AccountState =>
  ({ configured: connected, connected, deviceName: "laptop", interfaceLock: false, pinLock: false, deviceUnlockEnabled: false, deviceUnlockAvailable: false, locked: false, migrationRequired: false }) as AccountState;

const imported = (remoteCount: number): AccountVaultImportResult => ({ imported: null, remoteCount, waitingForAccess: 0, removed: 0, keptAside: 0, relinked: 0, changed: false });

function vaultList(count = 0) {
  const list = { count, refresh: vi.fn(async () => {}), createFirstVault: vi.fn(async () => void (list.count += 1)), vaultCount: () => list.count };
  return list;
}

const noTimers = { setInterval: () => 0, clearInterval: () => {} } as unknown as Window;

describe("LockPoll", () => {
  it("shows the unavailable view when Master fails", async () => {
    const s = screen();
    await new LockPoll(s, { Master: () => Promise.reject(new Error("disk gone")) }, vaultList(), noTimers).refresh();
    expect(s.showUnavailable).toHaveBeenCalledWith("Lokale Daten momentan nicht lesbar: disk gone");
  });

  it.each([
    ["the build's service", "https://id.example", "https://id.example"],
    ["no service of the build's own", undefined, ""],
  ])("suggests the device name and %s before showing the sign-in", async (_, defaultServerUrl, shown) => {
    const s = screen();
    const status = async () => ({ ...account(false), ...(defaultServerUrl ? { defaultServerUrl } : {}) });
    await new LockPoll(s, { Master: async () => master(), AccountStatus: status }, vaultList(), noTimers).refresh();
    expect(s.setSuggestedDeviceName).toHaveBeenCalledWith("laptop");
    expect(s.setDefaultServer).toHaveBeenCalledWith(shown);
    expect(s.show).toHaveBeenCalledWith("setup", undefined);
  });

  it.each([
    ["no account: a personal vault", false, 0, false, 1],
    ["an account with remote vaults: the import, no new vault", true, 2, false, 0],
    ["an account without remote vaults: a personal vault", true, 0, false, 1],
    ["a failing import: nothing", true, 0, true, 0],
  ])("first vault with %s, once across overlapping polls", async (_, connected, remote, failing, created) => {
    const list = vaultList();
    const ImportAccountVaults = vi.fn(async () => (failing ? Promise.reject(new Error("offline")) : imported(remote)));
    const poll = new LockPoll(
      screen(),
      { Master: async () => master({ configured: true, unlocked: true }), AccountStatus: async () => account(connected), ImportAccountVaults },
      list,
      noTimers,
    );
    await Promise.all([poll.refresh(), poll.refresh(), poll.refresh()]);
    await poll.refresh(); // the vault made by the first run counts now
    expect(list.createFirstVault).toHaveBeenCalledTimes(failing ? 0 : created);
    if (created) expect(list.createFirstVault).toHaveBeenCalledWith("Personal");
    expect(ImportAccountVaults).toHaveBeenCalledTimes(connected ? (failing ? 2 : remote > 0 ? 2 : 1) : 0);
  });

  // A name is the user's text once made: the first vault is named in the
  // language the interface has when it is made.
  it.each([
    ["de", "Persönlich"],
    ["en", "Personal"],
    [null, "Personal"],
  ])("names the first vault in the interface language %s", async (locale, name) => {
    vi.stubGlobal("window", { localStorage: { getItem: () => locale } });
    try {
      const list = vaultList();
      await new LockPoll(screen(), { Master: async () => master({ configured: true, unlocked: true }), AccountStatus: async () => account(false) }, list, noTimers).refresh();
      expect(list.createFirstVault).toHaveBeenCalledWith(name);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // What the back end refused while the PIN form showed is done again once,
  // when the unlock opens the window; a window that was never locked, or
  // only behind the sign-in, has nothing to do again.
  it.each([
    ["PIN form, then unlocked", [master({ configured: true, interfaceLock: true }), master({ configured: true, unlocked: true })], 1],
    ["unreadable, then unlocked", [null, master({ configured: true, unlocked: true })], 1],
    ["unlocked twice", [master({ configured: true, unlocked: true }), master({ configured: true, unlocked: true })], 0],
    ["sign-in, then unlocked", [master(), master({ configured: true, unlocked: true })], 0],
  ])("%s: does again %i times", async (_, states, times) => {
    let next = 0;
    const Master = async () => {
      const m = states[next++];
      if (!m) throw new Error("unreadable");
      return m;
    };
    const poll = new LockPoll(screen(), { Master }, vaultList(1), noTimers);
    const onUnlocked = vi.fn();
    poll.onUnlocked = onUnlocked;
    for (let i = 0; i < states.length; i++) await poll.refresh();
    await poll.refresh();
    expect(onUnlocked).toHaveBeenCalledTimes(times);
  });
});
