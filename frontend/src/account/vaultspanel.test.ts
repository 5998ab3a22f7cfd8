// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { VaultStatus } from "../core/bindings.gen";
import type { TextPart } from "../core/dom";
import { cleanupMessage, conflictLabel, importMessage, syncSummary, VaultsPanel } from "./vaultspanel";
import type { AccountState, ServerSyncStatus, SyncBindings, SyncConflict } from "./accounttypes";

const conflict = (n: number): SyncConflict => ({ changeId: `c${n}`, objectId: `0123456789abcdef-${n}`, objectType: "host", serverRevision: 40 + n, seenAt: "" });
const sync = (over: Partial<ServerSyncStatus> = {}): ServerSyncStatus => ({ connected: true, deviceName: "laptop", pending: 0, cursor: 12, conflicts: null, ...over });
const partsText = (parts: TextPart[]) => parts.map((p) => (typeof p === "string" ? p : `[${p.data}]`)).join("");
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("vault sync texts", () => {
  it.each([
    ["local, signed out", sync({ connected: false }), false, "Nur lokal", [], "Melde dich im Account-Bereich an, um Sync zu aktivieren."],
    ["local, signed in", sync({ connected: false }), true, "Wird automatisch verbunden", [], "Der nächste automatische Lauf richtet diesen Vault ein."],
    ["kept local, signed in", sync({ connected: false, keptLocal: true }), true, "Nur lokal", [], "Bleibt auf diesem Gerät, bis du ihn mit deinem Account verbindest."],
    ["kept local, signed out", sync({ connected: false, keptLocal: true }), false, "Nur lokal", [], "Melde dich im Account-Bereich an, um Sync zu aktivieren."],
    ["set aside", sync({ connected: false, keptAside: true }), true, "Lokal behalten", ["warning"], "Der Account führt diesen Vault nicht mehr. Sobald er ihn wieder führt, wird der Vault erneut verbunden und deine Änderungen werden gesendet."],
    ["in step", sync(), true, "Synchronisiert", ["online"], "[laptop] · Revision 12"],
    ["pending", sync({ pending: 3, deviceName: "" }), true, "3 ausstehend", ["online"], "Dieses Gerät · Revision 12"],
    ["one conflict beats pending", sync({ pending: 3, conflicts: [conflict(1)] }), true, "1 Konflikt", ["online", "warning"], "[laptop] · Revision 12"],
    ["two conflicts", sync({ conflicts: [conflict(1), conflict(2)] }), true, "2 Konflikte", ["online", "warning"], "[laptop] · Revision 12"],
  ])("%s", (_, state, account, status, classes, facts) => {
    const s = syncSummary(state, account);
    expect([s.status, s.classes, partsText(s.facts)]).toEqual([status, classes, facts]);
  });

  it.each([
    [{ removed: 2, imported: [{}], waitingForAccess: 1 }, "2 nicht mehr freigegebene Vaults wurden lokal entfernt."],
    [{ removed: 1 }, "1 nicht mehr freigegebener Vault wurde lokal entfernt."],
    [{ keptAside: 1, relinked: 1, imported: [{}] }, "1 nicht mehr freigegebener Vault bleibt als lokale Kopie erhalten."],
    [{ keptAside: 2 }, "2 nicht mehr freigegebene Vaults bleiben als lokale Kopien erhalten."],
    [{ relinked: 1, imported: [{}] }, "1 Vault wieder verbunden."],
    [{ relinked: 2 }, "2 Vaults wieder verbunden."],
    [{ imported: [{}] }, "1 Vault übernommen."],
    [{ imported: [{}, {}, {}], waitingForAccess: 1 }, "3 Vaults übernommen."],
    [{ waitingForAccess: 1 }, "1 Vault wartet auf die Freigabe eines vorhandenen Geräts."],
    [{ waitingForAccess: 4 }, "4 Vaults warten auf die Freigabe eines vorhandenen Geräts."],
    [{ imported: null }, "Keine neuen freigegebenen Vaults gefunden."],
  ])("import result %j reads %j", (over, text) => {
    expect(importMessage({ imported: null, remoteCount: 0, waitingForAccess: 0, removed: 0, keptAside: 0, relinked: 0, changed: false, ...(over as object) } as never)).toBe(text);
  });

  it.each([
    [1, 1, undefined, "1 alte Konfliktmarkierung entfernt. Der aktuelle Vault-Inhalt blieb unverändert."],
    [3, 3, undefined, "3 alte Konfliktmarkierungen entfernt. Der aktuelle Vault-Inhalt blieb unverändert."],
    [1, 3, "boom", "1 von 3 Konflikten bereinigt: boom"],
    [0, 1, "boom", "0 von 1 Konflikt bereinigt: boom"],
  ])("clean-up of %i of %i (%s)", (done, total, failure, text) => {
    expect(cleanupMessage(done, total, failure)).toBe(text);
  });

  it("labels a conflict by the start of its object id and its revision", () => {
    expect(conflictLabel(conflict(7))).toBe("Objekt 01234567 · Revision 47");
  });
});

const vault = (id: string, name: string, unlocked = true, extra: Partial<VaultStatus> = {}): VaultStatus => ({ id, name, unlocked, masterBacked: true, ...extra });
const account = (connected: boolean) => ({ connected }) as AccountState;

describe("VaultsPanel", () => {
  afterEach(() => document.body.replaceChildren());

  function mount(b: SyncBindings) {
    const panel = document.createElement("section");
    document.body.append(panel);
    const host = { openConflictDialog: vi.fn(), openPackageDialog: vi.fn(), openRecoveryDialog: vi.fn() };
    const status = vi.fn();
    return { panel, host, status, view: new VaultsPanel(panel, b, host, status) };
  }
  const card = (panel: HTMLElement, id: string) => panel.querySelector<HTMLElement>(`.settings-vault-card[data-vault-id="${id}"]`)!;
  const buttons = (el: HTMLElement) => Object.fromEntries(Array.from(el.querySelectorAll("button"), (b) => [b.textContent, b.disabled]));

  it("signed out: no tools, no kit, local vaults read local only, pending rows are paused", async () => {
    const { panel, view } = mount({
      Vaults: async () => [vault("v1", "<b>Prod</b>"), vault("remote:r9", "Geteilt", false, { pendingAccess: true })],
      AccountStatus: async () => account(false),
      ServerSyncState: async () => sync({ connected: false }),
      RunServerSync: async () => ({ pushed: 0, applied: 0 }),
      ImportAccountVaults: async () => ({ imported: null, remoteCount: 0, waitingForAccess: 0, removed: 0, keptAside: 0, relinked: 0, changed: false }),
      ExportRecoveryKit: async () => "",
      ExportSyncPackage: async () => "",
    });
    await view.load();
    await flush();
    expect(panel.querySelector(".settings-vault-tools")).toBeNull();
    const v1 = card(panel, "v1");
    expect(v1.querySelector("strong[data-i18n-skip]")!.textContent).toBe("<b>Prod</b>");
    expect(v1.querySelector("b")).toBeNull();
    expect(v1.querySelector(".settings-sync-status")!.textContent).toBe("Nur lokal");
    expect(buttons(v1)).toEqual({ Synchronisieren: false, "Recovery-Kit sichern": true, "Offline-Export": false, "Offline-Import": true });
    const pending = card(panel, "remote:r9");
    expect(pending.querySelector(".settings-sync-status")!.textContent).toBe("Pausiert");
    expect(Object.values(buttons(pending))).toEqual([true, true, true, true]);
  });

  it("no vault but an account: the empty line, then the tools", async () => {
    const { panel, view } = mount({
      Vaults: async () => null,
      AccountStatus: async () => account(true),
      ServerSyncState: async () => sync(),
      ImportAccountVaults: async () => ({ imported: null, remoteCount: 0, waitingForAccess: 0, removed: 0, keptAside: 0, relinked: 0, changed: false }),
      ImportRecoveryKit: async () => vault("", ""),
    });
    await view.load();
    const tail = Array.from(panel.children).slice(-2).map((e) => e.className);
    expect(tail).toEqual(["settings-empty", "settings-vault-tools"]);
    expect(Array.from(panel.querySelectorAll(".settings-vault-tools button"), (b) => b.textContent)).toEqual(["Freigegebene Vaults abrufen", "Recovery-Kit einlesen"]);
  });

  it.each([
    [1, false],
    [2, true],
  ])("%i conflict(s): keep-all button %s, each row compares", async (n, keepAll) => {
    const conflicts = Array.from({ length: n }, (_, i) => conflict(i + 1));
    const { panel, host, view } = mount({
      Vaults: async () => [vault("v1", "Prod")],
      AccountStatus: async () => account(true),
      ServerSyncState: async () => sync({ conflicts }),
      ServerSyncConflict: async () => ({}) as never,
      ResolveServerSyncConflict: async () => {},
    });
    await view.load();
    await flush();
    expect(panel.querySelector(".settings-vault-keep-current") !== null).toBe(keepAll);
    const rows = panel.querySelectorAll<HTMLElement>(".settings-vault-conflict");
    expect(rows).toHaveLength(n);
    rows[0]!.querySelector("button")!.click();
    expect(host.openConflictDialog).toHaveBeenCalledWith("v1", "Prod", "c1");
  });

  it("keeps the current state conflict by conflict and stops at the first failure", async () => {
    const ResolveServerSyncConflict = vi.fn(async (_v: string, id: string) => {
      if (id === "c2") throw new Error("vault: snapshot damaged");
    });
    const { status, view } = mount({ Vaults: async () => [], ServerSyncState: async () => sync(), ResolveServerSyncConflict });
    const b = document.createElement("button");
    await view.keepCurrentForConflicts("v1", ["c1", "c2", "c3"], b);
    expect(ResolveServerSyncConflict.mock.calls).toEqual([
      ["v1", "c1", "current"],
      ["v1", "c2", "current"],
    ]);
    expect(status).toHaveBeenCalledWith("1 von 3 Konflikten bereinigt: vault: snapshot damaged", true);
  });

  it("a failed manual run restores the button; a good one reports what moved", async () => {
    const RunServerSync = vi.fn().mockRejectedValueOnce(new Error("sync: this vault is already synchronizing")).mockResolvedValueOnce({ pushed: 2, applied: 5 });
    const { status, view } = mount({ Vaults: async () => [], ServerSyncState: async () => sync(), RunServerSync });
    const b = document.createElement("button");
    await view.syncVault("v1", b);
    expect([b.disabled, b.textContent]).toEqual([false, "Synchronisieren"]);
    expect(status).toHaveBeenLastCalledWith("Synchronisierung fehlgeschlagen: sync: this vault is already synchronizing", true);
    await view.syncVault("v1", b);
    expect(status).toHaveBeenLastCalledWith("Sync abgeschlossen: 2 gesendet, 5 übernommen.");
  });

  it("marks only the card whose status failed", async () => {
    const { panel, view } = mount({
      Vaults: async () => [vault("a", "A"), vault("b", "B")],
      ServerSyncState: async (id) => (id === "a" ? Promise.reject(new Error("vault: locked")) : sync()),
    });
    await view.load();
    await flush();
    const a = card(panel, "a").querySelector(".settings-sync-status")!;
    expect([a.textContent, a.classList.contains("error")]).toEqual(["Fehler", true]);
    expect(card(panel, "a").querySelector(".settings-vault-facts")!.textContent).toBe("vault: locked");
    expect(card(panel, "b").querySelector(".settings-sync-status")!.textContent).toBe("Synchronisiert");
  });

  it("a vault kept on this device is connected by the user's run, whose button says so", async () => {
    let connected = false;
    const RunServerSync = vi.fn(async () => {
      connected = true;
      return { pushed: 1, applied: 0 };
    });
    const { panel, status, view } = mount({
      Vaults: async () => [vault("v1", "Persönlich")],
      AccountStatus: async () => account(true),
      ServerSyncState: async () => (connected ? sync() : sync({ connected: false, keptLocal: true })),
      RunServerSync,
    });
    await view.load();
    await flush();
    const b = card(panel, "v1").querySelector<HTMLButtonElement>(".settings-vault-sync-now")!;
    expect(b.textContent).toBe("Mit Account verbinden");
    b.click();
    expect(b.textContent).toBe("Wird verbunden …");
    await flush();
    await flush();
    expect(RunServerSync).toHaveBeenCalledWith("v1");
    expect(status).toHaveBeenCalledWith("Sync abgeschlossen: 1 gesendet, 0 übernommen.");
    expect(card(panel, "v1").querySelector(".settings-vault-sync-now")!.textContent).toBe("Synchronisieren");
  });

  // The settings card makes a panel per load on one element, and a change
  // event can start a load while the one from opening the card still waits.
  it.each([
    ["the older answer first", [0, 1]],
    ["the newer answer first", [1, 0]],
  ])("overlapping loads show one list, the newer one (%s)", async (_, order) => {
    const answers: Array<(list: VaultStatus[]) => void> = [];
    const b: SyncBindings = {
      Vaults: () => new Promise((resolve) => answers.push(resolve)),
      AccountStatus: async () => account(true),
      ServerSyncState: async () => sync(),
    };
    const { panel, host, status, view } = mount(b);
    const loads = [view.load(), new VaultsPanel(panel, b, host, status).load()];
    await flush();
    for (const i of order) {
      answers[i]!([vault("v1", i === 0 ? "Persönlich" : "Persönlich (neu)")]);
      await flush();
    }
    await Promise.all(loads);
    expect(Array.from(panel.querySelectorAll(".settings-vault-card strong"), (e) => e.textContent)).toEqual(["Persönlich (neu)"]);
    expect(panel.querySelectorAll(".settings-vault-list, .section-title")).toHaveLength(2);
  });

  it("lists changed device keys with both fingerprints and confirms only the one shown", async () => {
    const change = { deviceId: "d-2", deviceName: "<i>desktop</i>", fingerprint: "SHA256:new", previousFingerprint: "SHA256:old", vaultIds: ["v1"] };
    let waiting = [change];
    const ConfirmDeviceKey = vi.fn(async () => void (waiting = []));
    const { panel, status, view } = mount({
      Vaults: async () => [vault("v1", "Prod")],
      ServerSyncState: async () => sync(),
      DeviceKeyChanges: async () => waiting,
      ConfirmDeviceKey,
    });
    await view.load();
    const row = panel.querySelector<HTMLElement>('.settings-device-key[data-device-id="d-2"]')!;
    const data = Array.from(row.querySelectorAll("[data-i18n-skip]"), (e) => e.textContent);
    expect(data).toEqual(["<i>desktop</i>", "SHA256:new", "SHA256:old"]);
    expect(row.querySelector("i")).toBeNull();
    row.querySelector<HTMLButtonElement>(".settings-device-key-confirm")!.click();
    await flush();
    await flush();
    expect(ConfirmDeviceKey).toHaveBeenCalledWith("d-2", "SHA256:new");
    expect(status).toHaveBeenCalledWith("Schlüssel von „<i>desktop</i>“ bestätigt.");
    expect(panel.querySelector(".settings-device-keys")).toBeNull();
  });
});
