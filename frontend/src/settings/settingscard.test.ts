// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_APPEARANCE } from "../terminal/appearance";
import { SettingsCard, type SettingsBindings } from "./settingscard";

const base = (): SettingsBindings => ({
  TerminalAppearance: () => DEFAULT_APPEARANCE,
  SetTerminalAppearance: () => {},
});
const flush = () => new Promise((r) => setTimeout(r, 0));
const panelNames = () => Array.from(document.querySelectorAll<HTMLElement>(".settings-nav-item"), (b) => b.dataset.settingsPanel);

describe("SettingsCard", () => {
  afterEach(() => {
    document.body.replaceChildren();
    localStorage.clear();
  });

  it("reopens on the panel shown last and lists WireGuard only with its bindings", () => {
    const card = new SettingsCard(document.body, base(), () => {});
    card.open("shortcuts");
    expect(panelNames()).not.toContain("wireguard");
    card.close();
    expect(document.querySelector(".settingscard")).toBeNull();
    card.open();
    expect(document.querySelector(".settings-nav-item.active")?.getAttribute("data-settings-panel")).toBe("shortcuts");
    expect(document.querySelector<HTMLElement>('.settings-panel[data-settings-panel="shortcuts"]')!.hidden).toBe(false);
    card.close();

    const mount = vi.fn();
    const withWG = new SettingsCard(document.body, { ...base(), wireguard: { mount } }, () => {});
    withWG.open();
    expect(panelNames()).toContain("wireguard");
    withWG.showPanel("wireguard");
    withWG.showPanel("account");
    withWG.showPanel("wireguard");
    expect(mount).toHaveBeenCalledTimes(1);
  });

  it.each([
    [120, ["60", "300", "900", "3600", "0", "120"], "120 seconds"],
    [900, ["60", "300", "900", "3600", "0"], "15 minutes"],
  ])("shows a stored lock time of %i, in the card's own translation", async (stored, values, shown) => {
    const card = new SettingsCard(document.body, { ...base(), LockAfterSeconds: async () => stored }, () => {});
    card.open();
    await flush();
    const select = document.querySelector<HTMLSelectElement>("select.lock-policy")!;
    expect(Array.from(select.options, (o) => o.value)).toEqual(values);
    expect(select.selectedOptions[0]!.textContent).toBe(shown);
  });

  it("reports a lock time that was not taken and shows the stored one again", async () => {
    const status = vi.fn();
    const card = new SettingsCard(
      document.body,
      { ...base(), LockAfterSeconds: async () => 300, SetLockAfterSeconds: async () => Promise.reject(new Error("gesperrt")) },
      status,
    );
    card.open();
    await flush();
    const select = document.querySelector<HTMLSelectElement>("select.lock-policy")!;
    select.value = "60";
    select.dispatchEvent(new Event("change"));
    await flush();
    await flush();
    expect(status).toHaveBeenCalledWith("Sperrfrist nicht übernommen: gesperrt", true);
    expect(select.value).toBe("300");
  });

  it.each([
    ["a missing binding", undefined, true],
    ["a stored false", async () => false, false],
    ["a failing read", async () => Promise.reject(new Error("x")), true],
  ])("shows server probing ticked or not after %s", async (_, ProbeRemote, ticked) => {
    const card = new SettingsCard(document.body, { ...base(), ...(ProbeRemote ? { ProbeRemote } : {}) }, () => {});
    card.open("terminal");
    await flush();
    expect(document.querySelector<HTMLInputElement>("input.probe-remote")!.checked).toBe(ticked);
  });

  it("sets server probing back when it was not saved", async () => {
    const status = vi.fn();
    const card = new SettingsCard(document.body, { ...base(), ProbeRemote: async () => true, SetProbeRemote: async () => Promise.reject(new Error("nein")) }, status);
    card.open("terminal");
    await flush();
    const box = document.querySelector<HTMLInputElement>("input.probe-remote")!;
    box.click();
    await flush();
    expect(box.checked).toBe(true);
    expect(status).toHaveBeenCalledWith("Einstellung nicht gespeichert: nein", true);
  });

  it("re-labels itself and rebuilds the appearance panel on a language change", () => {
    const card = new SettingsCard(document.body, base(), () => {});
    card.open("appearance");
    expect(document.querySelector(".settingscard-title")!.textContent).toBe("Settings");
    const select = document.querySelector<HTMLSelectElement>(".settings-language-select")!;
    select.value = "de";
    select.dispatchEvent(new Event("change"));
    expect(document.querySelector(".settingscard-title")!.textContent).toBe("Einstellungen");
    expect(document.querySelector(".settings-nav-item.active")!.textContent).toBe("Darstellung");
    expect(document.querySelector(".settings-field-label")!.textContent).toBe("Sprache");
  });

  it("lists each unlocked vault's keychain and opens it in the vault tab", async () => {
    const open = vi.fn();
    const key = { uuid: "k", vaultId: "a", name: "deploy", keyType: "ssh-ed25519", publicKey: "", pairedPublic: true };
    const card = new SettingsCard(
      document.body,
      {
        ...base(),
        SSHAgentStatus: async () => ({ available: false, keyCount: 0, message: "" }) as never,
        Vaults: async () => [
          { id: "a", name: "Labor", unlocked: true, masterBacked: false },
          { id: "b", name: "Zu", unlocked: false, masterBacked: false },
        ],
        Keys: async (id) => (id === "a" ? [key] : []),
        Identities: async () => [],
        OpenVaultArea: open,
      },
      () => {},
    );
    card.open("ssh");
    await vi.waitFor(() => expect(document.querySelectorAll(".settings-keychain")).toHaveLength(1));
    const cardEl = document.querySelector(".settings-keychain")!;
    expect(cardEl.querySelector("strong")!.textContent).toBe("Labor");
    expect(cardEl.textContent).toContain("deploy (ssh-ed25519");
    cardEl.querySelector("button")!.click();
    expect(open).toHaveBeenCalledWith("keychain", "a");
    expect(card.isOpen).toBe(false);
  });
});
