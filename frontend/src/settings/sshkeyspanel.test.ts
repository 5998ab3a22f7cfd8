// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SSHAgentState } from "../core/bindings.gen";
import { translateNode } from "../core/translator";
import { agentLoginEnabled } from "../vault/agentpreference";
import { MemoryStorage } from "../vault/portable";
import { SSHKeysPanel, type SSHKeysBindings } from "./sshkeyspanel";

afterEach(() => document.body.replaceChildren());

const agent = (available: boolean, keyCount = 0): SSHAgentState => ({ available, keyCount, keys: [], message: available ? "" : "no agent" });

function panel(b: SSHKeysBindings, stored?: string) {
  const section = document.createElement("section");
  document.body.append(section);
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem("velmorane.ssh-agent.enabled.v1", stored);
  const close = vi.fn();
  const p = new SSHKeysPanel(section, b, storage, close);
  const text = (sel: string) => section.querySelector(sel)?.textContent ?? null;
  const agentText = () => Array.from(section.querySelectorAll(".settings-agent :is(.settings-agent-badge, p, li)"), (e) => e.textContent);
  return { p, section, storage, close, text, agentText };
}

describe("SSH keys panel", () => {
  it("switches agent logins off and on, asking the agent only while on", async () => {
    const status = vi.fn(async () => agent(true, 2));
    const { p, section, storage, text, agentText } = panel({ SSHAgentStatus: status }, "false");
    await p.load();
    expect(text(".settings-switch span")).toBe("Deaktiviert");
    expect(agentText()).toEqual(["Die Agent-Anmeldung wird in neuen Host-Konfigurationen ausgeblendet."]);
    expect(status).not.toHaveBeenCalled();

    const box = section.querySelector<HTMLInputElement>(".settings-agent-switch")!;
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    await vi.waitFor(() => expect(text(".settings-agent-badge")).toBe("Bereit"));
    expect([storage.getItem("velmorane.ssh-agent.enabled.v1"), agentLoginEnabled(storage), text(".settings-switch span")]).toEqual(["true", true, "Aktiviert"]);

    section.querySelector<HTMLInputElement>(".settings-agent-switch")!.click();
    await vi.waitFor(() => expect(text(".settings-switch span")).toBe("Deaktiviert"));
    expect(agentLoginEnabled(storage)).toBe(false);
    expect(status).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Promise<SSHAgentState>, string, string[]]>([
    ["one key", async () => agent(true, 1), "linux", ["Bereit", "1 Schlüssel ist verfügbar. Die Auswahl erfolgt beim Host."]],
    ["three keys", async () => agent(true, 3), "linux", ["Bereit", "3 Schlüssel sind verfügbar. Die Auswahl erfolgt beim Host."]],
    [
      "no agent on Linux",
      async () => agent(false),
      "linux",
      [
        "Nicht verfügbar",
        "Velmorane erreicht den lokalen Agent noch nicht.",
        "Bitwarden Desktop installieren, starten und entsperren.",
        "Unter Einstellungen den SSH-Agent aktivieren.",
        "SSH_AUTH_SOCK auf den Socket des Bitwarden-Agents zeigen lassen (~/.bitwarden-ssh-agent.sock) und Velmorane neu starten.",
      ],
    ],
    ["a failed check", async () => Promise.reject(new Error("socket gone")), "linux", ["SSH-Agent konnte nicht geprüft werden: socket gone"]],
  ])("shows the agent's state after %s", async (_, SSHAgentStatus, platform, shown) => {
    const { p, section } = panel({ SSHAgentStatus, PlatformName: () => platform });
    await p.load();
    const lines = section.querySelectorAll(".settings-agent-state :is(.settings-agent-badge, p, li)");
    expect(Array.from(lines, (e) => e.textContent)).toEqual(shown);
    const badge = section.querySelector(".settings-agent-badge");
    if (badge) expect(badge.classList.contains(shown[0] === "Bereit" ? "available" : "unavailable")).toBe(true);
  });

  it("lists each unlocked vault's keychain apart from its name, counted in words, and opens it", async () => {
    const { p, section, close } = panel({
      SSHAgentStatus: async () => agent(true, 0),
      Vaults: async () => [
        { id: "a", name: "Personal", unlocked: true, masterBacked: true },
        { id: "b", name: "Locked", unlocked: false, masterBacked: true },
      ],
      Keys: async () => [
        { uuid: "k1", vaultId: "a", name: "Schlüsselpaar", keyType: "ssh-ed25519", publicKey: "", pairedPublic: true },
      ],
      Identities: async () => [{ uuid: "i1", vaultId: "a", name: "deploy", user: "deploy", authType: "key", keyUuid: "k1", hasSecret: true }],
      OpenVaultArea: vi.fn(),
    });
    await p.load();
    const cards = section.querySelectorAll(".settings-keychain");
    expect(cards).toHaveLength(1);
    const card = cards[0]!;
    expect(Array.from(card.children, (c) => c.textContent)).toEqual([
      "Personal",
      "1 Schlüssel · 1 Identität",
      "Schlüsselpaar (ssh-ed25519, Schlüsselpaar)",
      "Keychain öffnen",
    ]);
    // In English the key's own name stays as it was typed.
    document.documentElement.lang = "en";
    translateNode(card, "en");
    expect(Array.from(card.children, (c) => c.textContent)).toEqual(["Personal", "1 key · 1 identity", "Schlüsselpaar (ssh-ed25519, key pair)", "Open keychain"]);
    card.querySelector<HTMLButtonElement>("button")!.click();
    expect(close).toHaveBeenCalled();
  });
});
