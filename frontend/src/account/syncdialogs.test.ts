// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TextPart } from "../core/dom";
import { translateText } from "../core/translator";
import { changedAtText, deviceText, openConflictDialog, openPackageDialog, openRecoveryDialog, sideHeadline, withoutErrorPrefix, type DialogContext } from "./syncdialogs";
import type { SyncBindings, SyncConflictDetail, SyncConflictVersion } from "./accounttypes";

const side = (over: Partial<SyncConflictVersion> = {}): SyncConflictVersion => ({
  available: true,
  deleted: false,
  objectType: "",
  version: 3,
  deviceId: "",
  changedAt: "",
  summary: "",
  ...over,
});
const text = (parts: TextPart[]) => parts.map((p) => (typeof p === "string" ? p : `[${p.data}]`)).join("");
const flush = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
};
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const byText = (label: string) => Array.from(document.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === label)!;

describe("conflict texts", () => {
  it.each([
    [side({ available: false }), "host", "Auf dieser Seite nicht vorhanden"],
    [side({ deleted: true, objectType: "deleted", version: 4 }), "host", "Gelöscht · Version 4"],
    [side({ objectType: "velmorane.host.v1" }), "other", "[velmorane.host.v1] · Version 3"],
    [side(), "velmorane.snippet.v1", "[velmorane.snippet.v1] · Version 3"],
    [side(), "", "Datensatz · Version 3"],
  ])("headline of %j (conflict type %j)", (s, type, headline) => {
    expect(text(sideHeadline(s, type))).toBe(headline);
  });

  it.each([
    ["", "Zeitpunkt unbekannt"],
    ["0001-01-01T00:00:00Z", "Zeitpunkt unbekannt"],
    ["nonsense", "Zeitpunkt unbekannt"],
  ])("changed at %j reads %j", (value, shown) => {
    expect(changedAtText(value)).toBe(shown);
  });

  it("writes a real time in the German format and a device by its first eight characters", () => {
    expect(changedAtText("2026-03-04T05:06:07Z")).toMatch(/4\.3\.2026/);
    expect([deviceText("abcdef0123456789"), deviceText("")]).toEqual(["Gerät abcdef01", "Gerät unbekannt"]);
  });

  it.each([
    ["Error: vault: conflict predates version snapshots", "vault: conflict predates version snapshots"],
    ["error:   x", "x"],
    ["sync: Error: inside stays", "sync: Error: inside stays"],
  ])("%j loses only its leading error word", (raw, shown) => {
    expect(withoutErrorPrefix(raw)).toBe(shown);
  });
});

const detail = (legacy: boolean): SyncConflictDetail => ({
  changeId: "c1",
  objectId: "o1",
  objectType: "velmorane.host.v1",
  serverRevision: 9,
  seenAt: "",
  legacy,
  local: legacy ? side({ available: false, summary: "Nicht vorhanden" }) : side({ summary: "label: db · host: 10.0.0.5", deviceId: "dev-local-1234" }),
  remote: legacy ? side({ available: false, summary: "Nicht vorhanden" }) : side({ deleted: true, objectType: "deleted", version: 5, summary: "Gelöscht" }),
});

function context(b: SyncBindings) {
  const ctx: DialogContext & { status: ReturnType<typeof vi.fn>; reload: ReturnType<typeof vi.fn> } = {
    root: document.body,
    b,
    status: vi.fn(),
    reload: vi.fn(async () => {}),
  };
  return ctx;
}

describe("conflict dialog", () => {
  afterEach(() => document.body.replaceChildren());

  it.each([
    [false, "Lokale Version behalten", "local", false],
    [true, "Aktuellen Stand behalten", "current", true],
  ])("legacy %s: the keep button reads %j and sends %j", async (legacy, keepLabel, choice, serverDisabled) => {
    const Resolve = vi.fn(async () => {});
    const Run = vi.fn(async () => ({ pushed: 1, applied: 0 }));
    const ctx = context({ ServerSyncConflict: async () => detail(legacy), ResolveServerSyncConflict: Resolve, RunServerSync: Run });
    await openConflictDialog(ctx, "v1", "<i>Prod</i>", "c1");
    expect($(".settings-conflict-dialog [data-i18n-skip]").textContent).toBe("<i>Prod</i>");
    expect(byText("Server-Version übernehmen").disabled).toBe(serverDisabled);
    byText(keepLabel).click();
    await flush();
    expect(Resolve).toHaveBeenCalledWith("v1", "c1", choice);
    expect(Run).toHaveBeenCalledWith("v1");
    expect(document.querySelector(".settings-subdialog-overlay")).toBeNull();
    expect(ctx.status).toHaveBeenCalledWith("Konflikt wurde aufgelöst und synchronisiert.");
    expect(ctx.reload).toHaveBeenCalled();
  });

  it("stays open with the sync's error when the run after a resolved conflict fails", async () => {
    const ctx = context({
      ServerSyncConflict: async () => detail(false),
      ResolveServerSyncConflict: async () => {},
      RunServerSync: () => Promise.reject(new Error("Error: sync: service unreachable")),
    });
    await openConflictDialog(ctx, "v1", "Prod", "c1");
    byText("Server-Version übernehmen").click();
    await flush();
    expect($(".settings-conflict-dialog .settings-error").textContent).toBe("sync: service unreachable");
    expect([byText("Später").disabled, byText("Server-Version übernehmen").disabled]).toEqual([false, false]);
    expect(ctx.status).not.toHaveBeenCalled();
  });

  it("opens nothing when the conflict cannot be loaded", async () => {
    const ctx = context({ ServerSyncConflict: () => Promise.reject(new Error("vault: not found")), ResolveServerSyncConflict: async () => {} });
    await openConflictDialog(ctx, "v1", "Prod", "c1");
    expect(document.querySelector(".settings-subdialog-overlay")).toBeNull();
    expect(ctx.status).toHaveBeenCalledWith("Konflikt konnte nicht geladen werden: vault: not found", true);
  });
});

describe("package and recovery dialogs", () => {
  afterEach(() => document.body.replaceChildren());

  const fill = (name: string, value: string) => ($<HTMLInputElement>(`input[name="${name}"]`).value = value);
  const submit = () => $<HTMLFormElement>(".settings-subdialog-overlay form").requestSubmit();

  it.each([
    ["short", "1234567", "1234567", "Das Paketpasswort braucht mindestens 8 Zeichen."],
    ["different", "12345678", "12345679", "Die Passwörter stimmen nicht überein."],
  ])("export refuses a %s password before sending it", async (_, pw, repeat, error) => {
    const Export = vi.fn(async () => "/tmp/p.velmsync");
    openPackageDialog(context({ ExportSyncPackage: Export }), "v1", "Prod", "export");
    fill("package-password", pw);
    fill("package-repeat", repeat);
    submit();
    await flush();
    expect(Export).not.toHaveBeenCalled();
    expect($(".settings-package-dialog .settings-error").textContent).toBe(error);
  });

  it("a cancelled file dialog leaves the package dialog open, filled and enabled", async () => {
    const Import = vi.fn(async () => ({ applied: 0, skipped: 0, records: 0, tombstones: 0, sourceDevice: "", exportedAt: "" }));
    const ctx = context({ ImportSyncPackage: Import });
    openPackageDialog(ctx, "v1", "Prod", "import");
    expect(document.querySelector('input[name="package-repeat"]')).toBeNull();
    fill("package-password", "12345678");
    submit();
    await flush();
    expect(Import).toHaveBeenCalledWith("v1", "12345678");
    expect($<HTMLInputElement>('input[name="package-password"]').value).toBe("12345678");
    expect(byText("Importieren").disabled).toBe(false);
    expect(ctx.status).not.toHaveBeenCalled();
  });

  it("a recovery kit is made after both checks and closes with its message", async () => {
    const Export = vi.fn().mockResolvedValueOnce("").mockResolvedValueOnce("/home/ada/Prod.velmrecovery");
    const ctx = context({ ExportRecoveryKit: Export });
    openRecoveryDialog(ctx, "v1", "Prod");
    expect($(".settings-recovery-dialog").getAttribute("aria-labelledby")).toBe("recovery-dialog-title-export");
    fill("recovery-password", "elf-zeichen");
    fill("recovery-repeat", "elf-zeichen");
    submit();
    await flush();
    expect($(".settings-recovery-dialog .settings-error").textContent).toBe("Die Recovery-Passphrase braucht mindestens 12 Zeichen.");
    fill("recovery-password", "zwoelf-zeichen");
    fill("recovery-repeat", "zwoelf-zeichen");
    submit(); // the save dialog is cancelled
    await flush();
    expect(byText("Kit erstellen").disabled).toBe(false);
    submit();
    await flush();
    expect(Export).toHaveBeenLastCalledWith("v1", "zwoelf-zeichen");
    expect(document.querySelector(".settings-subdialog-overlay")).toBeNull();
    expect(ctx.status).toHaveBeenCalledWith("Recovery-Kit wurde verschlüsselt gespeichert.");
  });

  it("the show button reveals only its own field", () => {
    openRecoveryDialog(context({ ExportRecoveryKit: async () => "" }), "v1", "Prod");
    const [first, second] = Array.from(document.querySelectorAll<HTMLButtonElement>(".settings-secret-toggle"));
    first!.click();
    expect([$<HTMLInputElement>('input[name="recovery-password"]').type, $<HTMLInputElement>('input[name="recovery-repeat"]').type]).toEqual(["text", "password"]);
    expect([first!.textContent, first!.getAttribute("aria-label"), second!.getAttribute("aria-label")]).toEqual([
      "Verbergen",
      "Recovery-Passphrase verbergen",
      "Passphrase bestätigen anzeigen",
    ]);
  });
});

// Count texts in both languages: one and many are different words.
describe("translated forms", () => {
  it.each([
    ["1 Vault übernommen.", "1 vault imported."],
    ["2 Vaults übernommen.", "2 vaults imported."],
    ["1 nicht mehr freigegebener Vault wurde lokal entfernt.", "1 vault that is no longer shared was removed locally."],
    ["3 nicht mehr freigegebene Vaults wurden lokal entfernt.", "3 vaults that are no longer shared were removed locally."],
    ["1 Vault wartet auf die Freigabe eines vorhandenen Geräts.", "1 vault is waiting for approval from an existing device."],
    ["2 Vaults warten auf die Freigabe eines vorhandenen Geräts.", "2 vaults are waiting for approval from an existing device."],
    ["1 Konflikt", "1 conflict"],
    ["4 Konflikte", "4 conflicts"],
    ["1 alte Konfliktmarkierung entfernt. Der aktuelle Vault-Inhalt blieb unverändert.", "1 legacy conflict marker removed. The current vault content was left unchanged."],
    ["2 alte Konfliktmarkierungen entfernt. Der aktuelle Vault-Inhalt blieb unverändert.", "2 legacy conflict markers removed. The current vault content was left unchanged."],
    ["0 von 1 Konflikt bereinigt: x", "0 of 1 conflict cleaned up: x"],
    ["1 von 3 Konflikten bereinigt: x", "1 of 3 conflicts cleaned up: x"],
    ["Sync abgeschlossen: 2 gesendet, 5 übernommen.", "Sync completed: 2 sent, 5 applied."],
    ["Objekt 01234567 · Revision 47", "Object 01234567 · revision 47"],
    [" · Revision 12", " · revision 12"],
    [" · Version 3", " · version 3"],
    ["Prod offline exportieren", "Export Prod offline"],
    ["Paket in Prod importieren", "Import package into Prod"],
    ["Gerät abcdef01", "Device abcdef01"],
    ["Mit Polkit entsperren", "Unlock with Polkit"],
    ["Polkit aktiviert.", "Polkit enabled."],
    ["Entsperren fehlgeschlagen: account: invalid interface PIN", "Unlock failed: account: invalid interface PIN"],
    ["Vaults konnten nach der Anmeldung nicht geladen werden: x", "Could not load vaults after sign-in: x"],
  ])("%j ⇄ %j", (de, en) => {
    expect(translateText(de, "en")).toBe(en);
    expect(translateText(en, "de")).toBe(de);
  });
});
