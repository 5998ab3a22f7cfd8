import { describe, expect, it, vi } from "vitest";
import { MemoryStorage, snippetsStorageKey, workspacesEnabledKey, workspacesStorageKey } from "./portable";
import { PortableData, type PortableBindings } from "./portabledata";

// A vault back end in memory, keyed by vault, kind and item id.
function fakeVaults() {
  const items = new Map<string, Map<string, string>>();
  const bucket = (vaultId: string, kind: string) => {
    const key = `${vaultId}/${kind}`;
    if (!items.has(key)) items.set(key, new Map());
    return items.get(key)!;
  };
  const bindings: PortableBindings = {
    list: vi.fn(async (vaultId, kind) => [...bucket(vaultId, kind)].map(([id, data]) => ({ id, data }))),
    save: vi.fn(async (vaultId, kind, id, payload) => void bucket(vaultId, kind).set(id, payload)),
    remove: vi.fn(async (vaultId, kind, id) => void bucket(vaultId, kind).delete(id)),
  };
  return { bindings, bucket };
}

describe("PortableData", () => {
  it("moves the older local lists into the first vault without items, once", async () => {
    const local = new MemoryStorage();
    local.setItem(snippetsStorageKey, JSON.stringify([1, 2, 3].map((i) => ({ id: `s${i}`, name: `n${i}`, command: "ls" }))));
    local.setItem(workspacesStorageKey, JSON.stringify([{ id: "w", name: "W", hosts: [{ vaultId: "v", uuid: "h" }] }]));
    const { bindings, bucket } = fakeVaults();
    const data = new PortableData(bindings, local, vi.fn(), vi.fn(), new EventTarget());

    await data.selectVault("v1");
    expect([...bucket("v1", "snippet").keys()]).toEqual(["s1", "s2", "s3"]);
    expect(bucket("v1", "workspace").size).toBe(1);
    expect(local.getItem(snippetsStorageKey)).toBeNull();
    expect(local.getItem(workspacesStorageKey)).toBeNull();
    expect(local.getItem(workspacesEnabledKey)).toBe("true");
    expect(data.snippets.list()).toHaveLength(3);

    await data.selectVault("v2");
    expect(bucket("v2", "snippet").size).toBe(0);
    expect(data.snippets.list()).toEqual([]);
  });

  it("keeps only the newest vault selection", async () => {
    const { bindings, bucket } = fakeVaults();
    bucket("slow", "snippet").set("a", JSON.stringify({ id: "a", name: "alt", command: "x" }));
    bucket("fast", "snippet").set("b", JSON.stringify({ id: "b", name: "neu", command: "y" }));
    bucket("fast", "snippet").set("c", "{broken");
    const gates: Array<() => void> = [];
    const release = () => gates.forEach((open) => open());
    const list = bindings.list;
    bindings.list = vi.fn(async (vaultId, kind) => {
      if (vaultId === "slow") await new Promise<void>((r) => gates.push(r));
      return list(vaultId, kind);
    });
    const data = new PortableData(bindings, new MemoryStorage(), vi.fn(), vi.fn(), new EventTarget());
    const slow = data.selectVault("slow");
    await data.selectVault("fast");
    release();
    await slow;
    expect(data.snippets.list().map((s) => s.name)).toEqual(["neu"]);
  });

  it("writes changes through in order and reports failures without stopping", async () => {
    const { bindings, bucket } = fakeVaults();
    const status = vi.fn();
    const data = new PortableData(bindings, new MemoryStorage(), status, vi.fn(), new EventTarget());
    await data.selectVault("v");
    const save = bindings.save;
    bindings.save = vi.fn(async (vaultId, kind, id, payload) => {
      if (id === "bad") throw new Error("portable data: save: vault: locked");
      return save(vaultId, kind, id, payload);
    });

    data.saveSnippet({ id: "bad", name: "x", command: "y" });
    const kept = data.saveSnippet({ name: "gut", command: "ls" });
    data.saveWorkspace({ name: "W", hosts: [{ vaultId: "v", uuid: "h" }] });
    data.removeSnippet("bad");
    expect(data.snippets.list().map((s) => s.name)).toEqual(["gut"]);
    await data.idle();

    expect(status).toHaveBeenCalledWith(
      "Synchronisierte Daten konnten nicht gespeichert werden: portable data: save: vault: locked",
      true,
    );
    expect(JSON.parse(bucket("v", "snippet").get(kept.id)!)).toEqual(kept);
    expect(bucket("v", "workspace").size).toBe(1);
    expect(bindings.remove).toHaveBeenCalledWith("v", "snippet", "bad");
  });

  it("reports a vault it cannot load", async () => {
    const { bindings } = fakeVaults();
    bindings.list = vi.fn(async () => {
      throw new Error("vault: locked");
    });
    const status = vi.fn();
    await new PortableData(bindings, new MemoryStorage(), status, vi.fn(), new EventTarget()).selectVault("v");
    expect(status).toHaveBeenCalledWith("Vault-Daten konnten nicht geladen werden: vault: locked", true);
  });
});
