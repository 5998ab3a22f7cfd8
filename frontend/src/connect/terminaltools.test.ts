// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { appearanceStorageKey, DEFAULT_APPEARANCE, FONT_STACKS, type TerminalAppearance } from "../terminal/appearance";
import { commandBlocksStorageKey } from "../terminal/commandblocks";
import type { TabFrame } from "../frame/tabframe";
import { TerminalTools, type ToolBindings, type ToolTab } from "./terminaltools";

let frame: { toggleBroadcast: ReturnType<typeof vi.fn>; toggleGrid: ReturnType<typeof vi.fn> };
let status: Array<[string, boolean]>;
let calls: string[];
let keys: ToolBindings["Keys"];
let install: ToolBindings["InstallPublicKey"];

function tools(): TerminalTools {
  return new TerminalTools({
    frame: frame as unknown as TabFrame,
    status: (text, error = false) => void status.push([text, error]),
    overlayRoot: document.body,
    bindings: {
      ClipboardReadText: async () => "",
      ClipboardWriteText: async () => {},
      Keys: (v) => keys(v),
      InstallPublicKey: (s, v, k) => install(s, v, k),
    },
  });
}

// A tab with a view that records what it was asked to draw.
function tab(over: Partial<ToolTab> = {}): ToolTab & { drawn: TerminalAppearance[]; surfaces: string[]; blocks: boolean[] } {
  const drawn: TerminalAppearance[] = [];
  const surfaces: string[] = [];
  const blocks: boolean[] = [];
  const container = document.createElement("div");
  container.innerHTML = '<button class="terminal-install-key"></button>';
  return {
    key: "t3",
    view: { applyAppearance: (a) => void drawn.push(a), setCommandBlocks: (on) => void blocks.push(on) },
    workspace: { applyThemeSurface: (a) => void surfaces.push(a.theme), refreshHistory: () => void calls.push("refresh") },
    container,
    target: () => "root@web",
    sessionId: () => "s9",
    drawn,
    surfaces,
    blocks,
    ...over,
  };
}

beforeEach(() => {
  document.body.replaceChildren();
  localStorage.clear();
  frame = { toggleBroadcast: vi.fn(), toggleGrid: vi.fn() };
  status = [];
  calls = [];
  keys = async () => [];
  install = async () => "installed";
});

describe("appearance layers", () => {
  it("keeps a host's theme when the global theme changes, while the global font still applies", () => {
    const t = tools();
    const host = tab({ hostTheme: "dracula" });
    const plain = tab({ key: "t4" });
    t.add(host);
    t.add(plain);
    expect(t.effective(host)).toEqual({ ...DEFAULT_APPEARANCE, theme: "dracula" });
    expect(t.workspaceBindings(host).appearanceBaseLabel()).toBe("Host-Standard · Dracula");
    expect(t.workspaceBindings(plain).appearanceBaseLabel()).toBe("Globale Darstellung · Velm Dark");

    t.setTerminalAppearance({ theme: "nord", fontFamily: FONT_STACKS[1], fontSize: 18, cursorBlink: true });
    expect(host.drawn).toEqual([{ theme: "dracula", fontFamily: FONT_STACKS[1], fontSize: 18, cursorBlink: true }]);
    expect(plain.drawn).toEqual([{ theme: "nord", fontFamily: FONT_STACKS[1], fontSize: 18, cursorBlink: true }]);
    expect([host.surfaces, plain.surfaces]).toEqual([["dracula"], ["nord"]]);
    expect(t.workspaceBindings(plain).appearanceBaseLabel()).toBe("Globale Darstellung · Nord");
    // Stored normalised, and read back by the next start.
    expect(JSON.parse(localStorage.getItem(appearanceStorageKey)!)).toMatchObject({ theme: "nord", fontSize: 18 });
    expect(tools().terminalAppearance()).toMatchObject({ theme: "nord", fontSize: 18 });
  });

  it("keeps a tab's own appearance through global changes until it is reset", () => {
    const t = tools();
    const own = tab({ hostTheme: "unknown-theme" });
    t.add(own);
    const b = t.workspaceBindings(own);
    expect([b.hasAppearanceOverride(), b.appearanceBaseLabel()]).toEqual([false, "Globale Darstellung · Velm Dark"]);
    b.onAppearance({ ...b.appearance(), fontSize: 99, theme: "aura" });
    expect([b.hasAppearanceOverride(), own.drawn.at(-1)]).toEqual([true, { ...DEFAULT_APPEARANCE, theme: "aura", fontSize: 24 }]);
    t.setTerminalAppearance({ ...DEFAULT_APPEARANCE, theme: "nord" });
    expect([own.drawn.at(-1)!.theme, b.appearance().theme]).toEqual(["aura", "aura"]);
    b.onAppearanceReset();
    expect([b.hasAppearanceOverride(), own.drawn.at(-1)!.theme]).toEqual([false, "nord"]);
    // A closed tab follows nothing any more.
    t.remove("t3");
    t.setTerminalAppearance(DEFAULT_APPEARANCE);
    expect(own.drawn.at(-1)!.theme).toBe("nord");
  });
});

describe("shared switches", () => {
  it("switches command blocks for every terminal and remembers it", () => {
    localStorage.setItem(commandBlocksStorageKey, "true");
    const t = tools();
    expect(t.commandBlocksEnabled()).toBe(true);
    const [one, two] = [tab(), tab({ key: "t4" })];
    t.add(one);
    t.add(two);
    t.workspaceBindings(one).onCommandBlocks(false);
    expect([one.blocks, two.blocks, localStorage.getItem(commandBlocksStorageKey), tools().commandBlocksEnabled()]).toEqual([[false], [false], "false", false]);
  });

  it("records submitted commands and refreshes every workspace's history", () => {
    const t = tools();
    t.add(tab());
    t.add(tab({ key: "t4" }));
    t.submitted("  ls  ", "root@web");
    expect([t.history.list().map((e) => e.command), calls]).toEqual([["ls"], ["refresh", "refresh"]]);
  });

  it("hands this tab's key to broadcast and split", () => {
    const b = tools().workspaceBindings(tab());
    b.onToggleBroadcast!();
    b.onToggleSplit!();
    expect([frame.toggleBroadcast.mock.calls, frame.toggleGrid.mock.calls]).toEqual([[["t3"]], [["t3"]]]);
  });
});

describe("public-key install offer", () => {
  const key = { uuid: "k1", vaultId: "v1", name: "deploy <b>", keyType: "ed25519", publicKey: "", pairedPublic: true };
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("is offered only for tabs that name a vault", () => {
    expect(tools().workspaceBindings(tab()).onInstallPublicKey).toBeUndefined();
    expect(tools().workspaceBindings(tab({ keyVault: "v1" })).onInstallPublicKey).toBeTypeOf("function");
  });

  it.each([
    ["keys that fail to load", async () => Promise.reject(new Error("gesperrt")), "Vault-Schluessel konnten nicht geladen werden: gesperrt"],
    ["a vault without keys", async () => null, "In diesem Vault ist noch kein SSH-Schluessel vorhanden."],
  ])("reports %s as an error", async (_name, answer, message) => {
    keys = answer as ToolBindings["Keys"];
    tools().workspaceBindings(tab({ keyVault: "v1" })).onInstallPublicKey!();
    await settle();
    expect(status).toEqual([[message, true]]);
  });

  it.each([
    ["already", "Public Key ist auf dem Server bereits hinterlegt.", false],
    ["installed", "Public Key wurde auf dem Server hinterlegt.", false],
    [new Error("permission denied"), "Public Key konnte nicht hinterlegt werden: permission denied", true],
  ])("installs the chosen key after confirmation (%s)", async (answer, message, error) => {
    const seen: string[] = [];
    keys = async (v) => (seen.push(`Keys ${v}`), [key]);
    install = async (s, v, k) => {
      seen.push(`Install ${s} ${v} ${k}`);
      if (answer instanceof Error) throw answer;
      return answer;
    };
    tools().workspaceBindings(tab({ keyVault: "v1" })).onInstallPublicKey!();
    await settle();
    const item = document.querySelector<HTMLButtonElement>(".contextmenu-item")!;
    expect(item.textContent).toBe("deploy <b> (ed25519)");
    item.click();
    const box = document.querySelector(".messagebox")!;
    expect([box.querySelector(".messagebox-title")!.textContent, box.querySelector(".messagebox-copy")!.textContent]).toEqual([
      "Public Key hinterlegen",
      "deploy <b> in authorized_keys auf root@web eintragen?",
    ]);
    Array.from(box.querySelectorAll("button")).find((b) => b.textContent === "Schluessel hinterlegen")!.click();
    await settle();
    expect([seen, status]).toEqual([["Keys v1", "Install s9 v1 k1"], [[message, error]]]);
  });

  it("installs nothing when the user declines", async () => {
    keys = async () => [key];
    install = vi.fn();
    tools().workspaceBindings(tab({ keyVault: "v1", target: () => "" })).onInstallPublicKey!();
    await settle();
    document.querySelector<HTMLButtonElement>(".contextmenu-item")!.click();
    expect(document.querySelector(".messagebox-copy")!.textContent).toBe("deploy <b> in authorized_keys auf diesem Server eintragen?");
    Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox button")).find((b) => b.textContent === "Abbrechen")!.click();
    await settle();
    expect(install).not.toHaveBeenCalled();
    expect(status).toEqual([]);
  });
});
