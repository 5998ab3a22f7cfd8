// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { AccountPanel, avatarLetters, deviceRow } from "./accountpanel";
import type { AccountBindings, AccountState } from "./accounttypes";

const state = (over: Partial<AccountState> = {}): AccountState => ({
  configured: true,
  connected: true,
  serverUrl: "https://accounts.example",
  providerName: "SSO",
  email: "ada@example.test",
  name: "Ada Lovelace",
  deviceName: "laptop",
  interfaceLock: false,
  pinLock: false,
  deviceUnlockEnabled: false,
  deviceUnlockAvailable: false,
  locked: false,
  migrationRequired: false,
  pinRetrySeconds: 0,
  ...over,
});
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("account panel texts", () => {
  it.each([
    [{ name: "ada lovelace", email: "x@y" }, "AD"],
    [{ name: " ", email: "bob@example" }, "BO"],
    [{}, "?"],
    [{ name: "Ö" }, "Ö"],
  ])("avatar of %j is %j", (who, letters) => {
    expect(avatarLetters(who)).toBe(letters);
  });

  it.each([
    ["no provider, off", {}, null],
    ["available with PIN", { deviceUnlockProvider: "Polkit", deviceUnlockAvailable: true, pinLock: true }, ["Polkit", "Mit der Anmeldung deines Systems bestätigen", "Aktivieren", false]],
    ["available without PIN", { deviceUnlockProvider: "Polkit", deviceUnlockAvailable: true }, ["Polkit", "Zuerst eine lokale PIN als Fallback aktivieren", "Aktivieren", true]],
    ["unavailable with its reason", { deviceUnlockProvider: "Polkit", deviceUnlockReason: "Kein Agent", pinLock: true }, ["Polkit", "Kein Agent", "Aktivieren", true]],
    ["on and available", { deviceUnlockProvider: "Polkit", deviceUnlockEnabled: true, deviceUnlockAvailable: true }, ["Polkit", "Für die Interface-Entsperrung aktiviert", "Deaktivieren", false]],
    ["on, provider gone", { deviceUnlockEnabled: true }, ["Geräteentsperrung", "Momentan nicht verfügbar", "Deaktivieren", false]],
  ])("device row: %s", (_, over, expected) => {
    const row = deviceRow(state(over));
    expect(row && [row.title, row.line, row.label, row.disabled]).toEqual(expected);
  });
});

describe("AccountPanel", () => {
  afterEach(() => document.body.replaceChildren());

  function mount(b: AccountBindings) {
    const section = document.createElement("section");
    const policy = document.createElement("section");
    document.body.append(section, policy);
    const host = {
      portalButton: (text: string) => Object.assign(document.createElement("button"), { textContent: `${text} ↗` }),
      flatJokeBreakControl: () => document.createElement("label"),
      refresh: vi.fn(async () => {}),
      reloadLockPolicy: vi.fn(async () => {}),
    };
    const status = vi.fn();
    const panel = new AccountPanel(section, policy, b, host, status, { server: "https://default.example", platformName: "Linux" });
    return { section, policy, host, status, panel };
  }

  it("shows a signed-in account with its names as data and the lock delay only with a lock", async () => {
    const { section, policy, panel } = mount({ AccountStatus: async () => state({ interfaceLock: true, pinLock: true }) });
    await panel.load();
    expect(policy.hidden).toBe(false);
    expect(section.querySelector(".account-avatar")!.textContent).toBe("AD");
    const names = Array.from(section.querySelectorAll("[data-i18n-skip]"), (e) => e.textContent);
    expect(names).toEqual(expect.arrayContaining(["AD", "Ada Lovelace", "ada@example.test", "SSO", "https://accounts.example"]));
    expect(section.querySelector<HTMLInputElement>('input[name="interface-pin"]')!.placeholder).toBe("Neue PIN (optional)");
    expect(section.querySelector(".account-lock-row button")!.textContent).toBe("Deaktivieren");
    expect(section.querySelector(".account-device-lock-row")).toBeNull();
  });

  it.each([
    [false, "Aktivieren", true, "Interface-Sperre aktiviert."],
    [true, "Deaktivieren", false, "Interface-Sperre deaktiviert."],
  ])("PIN lock %s: %s sends the opposite and the field, emptied first", async (pinLock, label, enable, message) => {
    const SetInterfaceLock = vi.fn(async () => {});
    const { section, status, panel, host } = mount({ AccountStatus: async () => state({ pinLock }), SetInterfaceLock });
    await panel.load();
    const field = section.querySelector<HTMLInputElement>('input[name="interface-pin"]')!;
    const b = section.querySelector<HTMLButtonElement>(".account-lock-row button")!;
    expect(b.textContent).toBe(label);
    field.value = "4711";
    b.click();
    expect(field.value).toBe("");
    await flush();
    expect(SetInterfaceLock).toHaveBeenCalledWith(enable, "4711", "");
    expect(status).toHaveBeenCalledWith(message);
    expect(host.reloadLockPolicy).toHaveBeenCalled();
  });

  it("reports a refused PIN and enables the button again", async () => {
    const { section, status, panel } = mount({ AccountStatus: async () => state(), SetInterfaceLock: () => Promise.reject(new Error("account: PIN must have at least 4 characters")) });
    await panel.load();
    const b = section.querySelector<HTMLButtonElement>(".account-lock-row button")!;
    b.click();
    await flush();
    expect(status).toHaveBeenCalledWith("Sperre nicht geändert: account: PIN must have at least 4 characters", true);
    expect(b.disabled).toBe(false);
  });

  it("signs in from the signed-out panel with the fields as they are", async () => {
    const LoginWithOIDC = vi.fn(async () => state());
    const { section, host, status, panel, policy } = mount({ AccountStatus: async () => state({ connected: false, configured: false, serverUrl: "", deviceName: "" }), LoginWithOIDC });
    await panel.load();
    expect(policy.hidden).toBe(true);
    const [server, device] = Array.from(section.querySelectorAll<HTMLInputElement>(".account-advanced input"));
    expect([server!.value, device!.value]).toEqual(["https://default.example", "Linux"]);
    section.querySelector<HTMLButtonElement>("button.account-login")!.click();
    await flush();
    expect(LoginWithOIDC).toHaveBeenCalledWith("https://default.example", "Linux");
    expect(status).toHaveBeenCalledWith("Account verbunden.");
    expect(host.refresh).toHaveBeenCalled();
  });

  it("replaces the section with the error when the status cannot be read", async () => {
    const { section, panel } = mount({ AccountStatus: () => Promise.reject(new Error("account: profile damaged")) });
    await panel.load();
    expect(section.querySelector(".settings-error")!.textContent).toBe("account: profile damaged");
  });
});
