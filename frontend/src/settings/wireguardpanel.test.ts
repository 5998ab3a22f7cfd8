// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { VaultStatus, WireGuardRules } from "../core/bindings.gen";
import { defaultChoices, profileDisplayName, WireGuardSettingsPanel, type WireGuardBindings } from "./wireguardpanel";

const flush = () => new Promise((r) => setTimeout(r, 0));

// A back end that keeps the lists the way the real one does, refusing what
// it refuses.
function backEnd() {
  const state = {
    global: { paths: ["/etc/wg/office.conf", "/home/u/office.conf"], defaultPath: "/etc/wg/office.conf" },
    rules: new Map<string, WireGuardRules>([["v1", { defaultPath: "", defaultDirect: true }]]),
    chosen: [] as string[],
  };
  const vaults = [
    { id: "v1", name: "Team", unlocked: true, pendingAccess: false },
    { id: "v2", name: "Locked", unlocked: false, pendingAccess: false },
  ] as VaultStatus[];
  const b: WireGuardBindings = {
    profiles: async () => structuredClone(state.global),
    vaults: async () => vaults,
    rules: async (id) => structuredClone(state.rules.get(id) ?? { defaultPath: "", defaultDirect: false }),
    choose: async () => state.chosen,
    add: vi.fn(async (id: string, paths: string[]) => {
      const list = id ? (state.rules.get(id)!.profilePaths ??= []) : state.global.paths;
      for (const p of paths) if (!list.includes(p)) list.push(p);
    }),
    remove: vi.fn(async (id: string, path: string) => {
      const list = id ? state.rules.get(id)!.profilePaths ?? [] : state.global.paths;
      list.splice(list.indexOf(path), 1);
    }),
    setDefault: vi.fn(async (id: string, path: string, direct: boolean) => {
      if (path === "/home/u/office.conf") throw new Error("WireGuard: add the configuration to global profiles first");
      if (id) state.rules.set(id, { ...state.rules.get(id)!, defaultPath: path, defaultDirect: direct });
      else state.global.defaultPath = path;
    }),
  };
  return { b, state };
}

const q = <E extends Element = HTMLElement>(sel: string) => document.querySelector<E>(sel)!;
const texts = (sel: string) => Array.from(document.querySelectorAll(sel), (e) => e.textContent);
const options = (sel: HTMLSelectElement) => Array.from(sel.options, (o) => [o.value, o.textContent]);

describe("WireGuard settings panel", () => {
  afterEach(() => document.body.replaceChildren());

  it("names profiles by file, telling apart files of the same name", () => {
    const cases: Array<[string, string]> = [
      ["/etc/wg/office.conf", "office"],
      ["C:\\wg\\Home.CONF", "Home"],
      ["/etc/wg/.conf", "/etc/wg/.conf"],
      ["relative", "relative"],
    ];
    for (const [path, name] of cases) expect(profileDisplayName(path)).toBe(name);
    expect(defaultChoices(["/a/x.conf", "/b/x.conf", "/a/y.conf", "/a/x.conf", ""])).toEqual([
      ["/a/x.conf", "x · /a/x.conf"],
      ["/b/x.conf", "x · /b/x.conf"],
      ["/a/y.conf", "y"],
    ]);
  });

  it("shows each scope's list and default and keeps the default from being removed", async () => {
    const { b } = backEnd();
    const section = document.body.appendChild(document.createElement("section"));
    new WireGuardSettingsPanel(section, b);
    await flush();
    expect(options(q<HTMLSelectElement>('[name="wireGuardProfileScope"]'))).toEqual([["", "Global · This device"], ["v1", "Vault · Team"]]);
    const def = q<HTMLSelectElement>('[name="wireGuardDefault"]');
    expect(def.value).toBe("/etc/wg/office.conf");
    expect(options(def)[0]).toEqual(["", "Connect directly"]);
    expect(texts(".wireguard-profile-name")).toEqual(["office", "office"]);
    expect(texts(".wireguard-profile-default")).toEqual(["Default"]);

    q<HTMLButtonElement>(".wireguard-remove").click();
    await flush();
    expect(b.remove).not.toHaveBeenCalled();
    expect(q(".wireguard-settings-status").textContent).toBe("Choose another default first.");
    expect(q(".wireguard-settings-status").classList.contains("error")).toBe(true);

    // A refused default goes back to the one stored.
    def.value = "/home/u/office.conf";
    def.dispatchEvent(new Event("change"));
    await flush();
    await flush();
    expect(q<HTMLSelectElement>('[name="wireGuardDefault"]').value).toBe("/etc/wg/office.conf");
    expect(q(".wireguard-settings-status").textContent).toBe("WireGuard: add the configuration to global profiles first");

    document.querySelectorAll<HTMLButtonElement>(".wireguard-remove")[1]!.click();
    await flush();
    await flush();
    expect(b.remove).toHaveBeenCalledWith("", "/home/u/office.conf");
    expect(texts(".wireguard-profile-path")).toEqual(["/etc/wg/office.conf"]);
    expect(q(".wireguard-settings-status").textContent).toBe("Profile removed");
  });

  it("adds chosen files to a vault scope, whose default may be direct", async () => {
    const { b, state } = backEnd();
    const section = document.body.appendChild(document.createElement("section"));
    new WireGuardSettingsPanel(section, b);
    await flush();
    const scope = q<HTMLSelectElement>('[name="wireGuardProfileScope"]');
    scope.value = "v1";
    scope.dispatchEvent(new Event("change"));
    await flush();
    await flush();
    const def = q<HTMLSelectElement>('[name="wireGuardDefault"]');
    expect(def.value).toBe("direct");
    expect(options(def).slice(0, 2)).toEqual([["", "Use global default"], ["direct", "Connect directly"]]);
    expect(q(".wireguard-empty").textContent).toContain("There are no saved profiles in this scope.");

    // A cancelled dialog changes nothing.
    q<HTMLButtonElement>(".wireguard-add").click();
    await flush();
    expect(b.add).not.toHaveBeenCalled();
    state.chosen = ["/srv/vpn.conf"];
    q<HTMLButtonElement>(".wireguard-add").click();
    await flush();
    await flush();
    expect(b.add).toHaveBeenCalledWith("v1", ["/srv/vpn.conf"]);
    expect(texts(".wireguard-profile-name")).toEqual(["vpn"]);
    expect(q(".wireguard-settings-status").textContent).toBe("Profiles added");

    const def2 = q<HTMLSelectElement>('[name="wireGuardDefault"]');
    def2.value = "/srv/vpn.conf";
    def2.dispatchEvent(new Event("change"));
    await flush();
    await flush();
    expect(b.setDefault).toHaveBeenCalledWith("v1", "/srv/vpn.conf", false);
    expect(state.rules.get("v1")).toMatchObject({ defaultPath: "/srv/vpn.conf", defaultDirect: false });
    expect(texts(".wireguard-profile-default")).toEqual(["Default"]);
  });
});
