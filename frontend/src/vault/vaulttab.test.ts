// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import type { SavedHost, VaultStatus } from "../core/bindings.gen";
import { MemoryStorage } from "./portable";
import { localeStorageKey } from "../core/i18n";
import { chooseVault, lastSelectedKey, VaultTab, type VaultTabBindings, type VaultTabHandlers } from "./vaulttab";
import { VaultMenu } from "./vaultmenu";
import { savedHost } from "./testhosts";

const vault = (id: string, unlocked = true, pendingAccess = false): VaultStatus => ({ id, name: `Vault ${id}`, unlocked, pendingAccess, masterBacked: false });

describe("choosing the vault", () => {
  it.each([
    [[vault("a", false), vault("b")], "", "", "a"],
    [[vault("a"), vault("b")], "", "b", "b"],
    [[vault("a"), vault("b", true, true)], "", "b", "a"],
    [[vault("a"), vault("b")], "b", "a", "b"],
    [[vault("a", true, true)], "", "", ""],
  ])("%j current %j stored %j → %j", (list, current, stored, chosen) => {
    expect(chooseVault(list, current, stored)).toBe(chosen);
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function tabWith(b: Partial<VaultTabBindings>, over: Partial<VaultTabHandlers> = {}) {
  const pane = document.createElement("div");
  document.body.append(pane);
  const status: string[] = [];
  const hostsSeen: SavedHost[][] = [];
  const bindings = new Proxy(b, {
    get: (t, name: string) => (t as Record<string, unknown>)[name] ?? (async () => []),
  }) as VaultTabBindings;
  const handlers = new Proxy({} as VaultTabHandlers, {
    get: (_t, name: string) => {
      if (name in over) return (over as Record<string, unknown>)[name];
      if (name === "onStatus") return (t: string) => status.push(t);
      if (name === "onHostsChanged") return (h: SavedHost[]) => hostsSeen.push(h);
      if (name === "snippets" || name === "workspaces") return { list: () => [], lastSession: () => [], current: () => [] };
      return () => {};
    },
  });
  const storage = new MemoryStorage();
  const tab = new VaultTab(pane, bindings, handlers, storage);
  return { tab, pane, status, hostsSeen, storage };
}

describe("vault tab", () => {
  it("drops a slow answer for a vault that is no longer selected", async () => {
    const slow = deferred<SavedHost[]>();
    const { tab, pane, storage } = tabWith({
      Vaults: async () => [vault("a"), vault("b")],
      Hosts: (id: string) => (id === "a" ? slow.promise : Promise.resolve([savedHost({ uuid: "2", label: "from b", host: "b", vaultId: "b" })])),
    });
    const first = tab.refresh();
    await Promise.resolve();
    tab.selectVault("b");
    await new Promise((r) => setTimeout(r, 0));
    slow.resolve([savedHost({ uuid: "1", label: "from a", host: "a", vaultId: "a" })]);
    await first;
    const titles = [...pane.querySelectorAll(".rubric-card-title")].map((e) => e.textContent);
    expect(titles).toEqual(["from b"]);
    expect(storage.getItem(lastSelectedKey)).toBe("b");
    expect(pane.querySelector(".vault-context-name")!.textContent).toBe("Vault b");
  });

  it("says what a vault without its key waits for, and offers the recovery kit after a while", async () => {
    vi.useFakeTimers();
    // A hidden page waits for no frame between the vault's two listings,
    // which the faked clock would never let come.
    Object.defineProperty(document, "hidden", { value: true, configurable: true });
    try {
      const onRecoveryKitWanted = vi.fn();
      let list = [vault("a", false, true)];
      const { tab, pane } = tabWith({ Vaults: async () => list }, { onRecoveryKitWanted });
      await tab.refresh();
      const shown = () => [pane.querySelector(".empty-title")?.textContent, [...pane.querySelectorAll(".empty-action")].map((b) => b.textContent)];
      // No unlock button that cannot unlock anything.
      expect(shown()).toEqual(["Zugriff wird vorbereitet", []]);
      vi.advanceTimersByTime(59_000);
      expect(shown()).toEqual(["Zugriff wird vorbereitet", []]);
      vi.advanceTimersByTime(1_000);
      expect(shown()).toEqual(["Zugriff wird vorbereitet", ["Recovery-Kit einlesen"]]);
      pane.querySelector<HTMLButtonElement>(".empty-action")!.click();
      expect(onRecoveryKitWanted).toHaveBeenCalledOnce();

      // The key arrives: the vault opens as any other.
      list = [vault("a")];
      await tab.refresh();
      expect(shown()).toEqual(["Noch keine Verbindung", ["+ Neuer Host"]]);
    } finally {
      delete (document as { hidden?: boolean }).hidden;
      vi.useRealTimers();
    }
  });

  it("shows the no-vault state and reports a failed vault list", async () => {
    const { tab, pane, status } = tabWith({ Vaults: async () => Promise.reject(new Error("no master")) });
    await tab.refresh();
    expect(status).toEqual(["Vault nicht verfügbar: no master"]);
    expect(pane.querySelector(".empty-title")!.textContent).toBe("Noch kein Vault");
    expect(pane.querySelector(".vault-context")!.classList.contains("vault-context-empty")).toBe(true);
  });

  it("names a vault made from a blank name in the interface language", async () => {
    const made: string[] = [];
    const { tab } = tabWith({ CreateVault: async (n: string) => (made.push(n), vault("n")) });
    await tab.createVault("   ");
    localStorage.setItem(localeStorageKey, "de");
    try {
      await tab.createVault("");
    } finally {
      localStorage.removeItem(localeStorageKey);
    }
    expect(made).toEqual(["Personal", "Persönlich"]);
  });

  // The first start's check reads the list right after its own refresh:
  // an earlier answer must not leave it empty once a newer one is under way.
  it("resolves a refresh overtaken by a newer one only with the newer list in place", async () => {
    const answers = [deferred<VaultStatus[]>(), deferred<VaultStatus[]>()];
    let asked = 0;
    const { tab } = tabWith({ Vaults: () => answers[asked++]!.promise });
    const older = tab.refresh();
    const newer = tab.refresh();
    answers[0]!.resolve([]);
    let done = false;
    void older.then(() => (done = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(done).toBe(false);
    answers[1]!.resolve([vault("a")]);
    await older;
    expect(tab.vaults().map((v) => v.id)).toEqual(["a"]);
    await newer;
  });

  it("shows the keychain again after leaving it", async () => {
    const { tab, pane } = tabWith({ Vaults: async () => [vault("a", false)] });
    await tab.refresh();
    tab.show("keychain");
    expect(pane.querySelector(".rubric-keychain .empty-title")!.textContent).toBe("Vault gesperrt");
    tab.show("hosts");
    tab.show("keychain");
    expect(pane.querySelector(".rubric-keychain .empty-title")!.textContent).toBe("Vault gesperrt");
  });
});

describe("vault menu", () => {
  it("orders, limits and summarises the rows", () => {
    const anchor = document.createElement("button");
    document.body.append(anchor);
    const list = [vault("a"), vault("b", false), vault("c", false, true)];
    const menu = new VaultMenu(document, {
      onSelect: () => {},
      onCreate: () => {},
      onMove: (id, step) => {
        const i = list.findIndex((v) => v.id === id);
        [list[i], list[i + step]] = [list[i + step]!, list[i]!];
        return [...list];
      },
      onRename: () => {},
      onDelete: () => {},
      onLockAll: () => {},
    });
    menu.openAt(anchor, [...list], "a");
    const rows = () => [...document.querySelectorAll(".vaultmenu-row")];
    expect(rows()[0]!.querySelector<HTMLButtonElement>(".vaultmenu-up")!.disabled).toBe(true);
    expect(rows()[2]!.querySelector<HTMLButtonElement>(".vaultmenu-down")!.disabled).toBe(true);
    expect(rows()[2]!.querySelector(".vaultmenu-action-danger")).toBeNull();
    expect(rows()[2]!.querySelector(".vaultmenu-item")!.textContent).toBe("Vault c · Zugriff wird vorbereitet");
    expect(document.querySelector(".vaultmenu-state")!.textContent).toBe("1 von 2 Vaults entsperrt · 1 Zugriff wird vorbereitet.");
    rows()[2]!.querySelector<HTMLButtonElement>(".vaultmenu-up")!.click();
    expect(rows().map((r) => r.querySelector(".vaultmenu-item")!.textContent)).toEqual(["Vault a", "Vault c · Zugriff wird vorbereitet", "Vault b"]);
    expect(menu.isOpen).toBe(true);
  });
});
