import { describe, expect, it } from "vitest";
import {
  MemoryStorage,
  SnippetStore,
  VaultOrder,
  WorkspaceStore,
  lastSessionKey,
  normaliseHostReferences,
  setWorkspacesEnabled,
  snippetsStorageKey,
  vaultOrderKey,
  workspacesEnabled,
  workspacesPreferenceEvent,
} from "./portable";

describe("SnippetStore", () => {
  it.each([
    ["a long name is cut to 80 characters", { name: "n".repeat(100), command: "ls" }, { name: "n".repeat(80), command: "ls" }],
    ["NUL characters leave the command", { name: " Liste ", command: "l\0s -l" }, { name: "Liste", command: "ls -l" }],
    ["the command is cut to 16384 characters", { name: "lang", command: "ä".repeat(16400) }, { name: "lang", command: "ä".repeat(16384) }],
  ])("%s", (_, input, want) => {
    const store = new SnippetStore(new MemoryStorage());
    const saved = store.save(input);
    expect(saved).toMatchObject(want);
    expect(saved.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(store.list()).toEqual([saved]);
  });

  it.each([
    ["no name", { name: "  ", command: "ls" }],
    ["a blank command", { name: "x", command: " \n" }],
  ])("refuses %s", (_, input) => {
    expect(() => new SnippetStore(new MemoryStorage()).save(input)).toThrow("Name und Befehl werden benötigt.");
  });

  it("puts the newest save first, replaces by id and keeps 200", () => {
    const storage = new MemoryStorage();
    const store = new SnippetStore(storage);
    store.replace(Array.from({ length: 210 }, (_, i) => ({ id: `s${i}`, name: `n${i}`, command: "c" })));
    expect(store.list()).toHaveLength(200);
    store.save({ id: "s5", name: "neu", command: "c" });
    const list = store.list();
    expect(list[0]).toEqual({ id: "s5", name: "neu", command: "c" });
    expect(list.filter((s) => s.id === "s5")).toHaveLength(1);
    store.remove("s5");
    expect(store.list().some((s) => s.id === "s5")).toBe(false);

    storage.setItem(snippetsStorageKey, "{broken");
    expect(store.list()).toEqual([]);
    storage.setItem(snippetsStorageKey, JSON.stringify([null, { name: "x" }, { id: "ok", name: "x", command: "y" }]));
    expect(store.list()).toEqual([{ id: "ok", name: "x", command: "y" }]);
  });
});

describe("host references", () => {
  it("are trimmed, labelled, unique by vault and host, and at most 20", () => {
    const refs = normaliseHostReferences([
      { vaultId: " v1 ", uuid: " h1 ", label: "" },
      { vaultId: "v1", uuid: "h2", label: " zwei " },
      { vaultId: "", uuid: "h3" },
      { vaultId: "v1", uuid: "h1", label: "eins" },
      ...Array.from({ length: 30 }, (_, i) => ({ vaultId: "v2", uuid: `x${i}` })),
    ]);
    expect(refs.slice(0, 2)).toEqual([
      { vaultId: "v1", uuid: "h1", label: "eins" },
      { vaultId: "v1", uuid: "h2", label: "zwei" },
    ]);
    expect(refs[2]).toEqual({ vaultId: "v2", uuid: "x0", label: "x0" });
    expect(refs).toHaveLength(20);
  });
});

describe("WorkspaceStore", () => {
  const now = () => new Date("2026-12-17T05:00:00Z");
  const host = { vaultId: "v", uuid: "h" };

  it("saves with a trimmed name, an id and the time, newest first", () => {
    const store = new WorkspaceStore(new MemoryStorage(), new MemoryStorage(), undefined, now);
    const first = store.save({ name: " Betrieb ", hosts: [host] });
    expect(first).toMatchObject({ name: "Betrieb", updatedAt: "2026-12-17T05:00:00.000Z" });
    expect(first.id).not.toBe("");
    const second = store.save({ id: " w2 ", name: "x".repeat(130), hosts: [host] });
    expect(second.id).toBe("w2");
    expect(second.name).toHaveLength(120);
    store.save({ id: first.id, name: "Betrieb 2", hosts: [host] });
    expect(store.list().map((w) => w.name)).toEqual(["Betrieb 2", "x".repeat(120)]);
    store.remove("w2");
    expect(store.list()).toHaveLength(1);
  });

  it.each([
    ["no name", { name: " ", hosts: [host] }, "Bitte einen Workspace-Namen eingeben."],
    ["no valid host", { name: "a", hosts: [{ vaultId: "v" }] }, "Ein Workspace braucht mindestens einen gespeicherten Host."],
  ])("refuses %s", (_, input, message) => {
    expect(() => new WorkspaceStore(new MemoryStorage(), new MemoryStorage()).save(input)).toThrow(message);
  });

  it("keeps the last session apart and removes it when empty", () => {
    const sessions = new MemoryStorage();
    const store = new WorkspaceStore(new MemoryStorage(), sessions);
    store.setLastSession([host, { vaultId: "v", uuid: "h", label: "neu" }]);
    expect(store.lastSession()).toEqual([{ vaultId: "v", uuid: "h", label: "neu" }]);
    store.setLastSession([]);
    expect(sessions.getItem(lastSessionKey)).toBeNull();
    expect(store.list()).toEqual([]);
  });
});

describe("workspaces preference", () => {
  it("is on only for the text true and announces changes", () => {
    const storage = new MemoryStorage();
    const target = new EventTarget();
    const seen: unknown[] = [];
    target.addEventListener(workspacesPreferenceEvent, (e) => seen.push((e as CustomEvent).detail));
    expect(workspacesEnabled(storage)).toBe(false);
    setWorkspacesEnabled(storage, true, target);
    expect(workspacesEnabled(storage)).toBe(true);
    setWorkspacesEnabled(storage, false, target);
    expect(workspacesEnabled(storage)).toBe(false);
    expect(seen).toEqual([{ enabled: true }, { enabled: false }]);
  });
});

describe("VaultOrder", () => {
  const vaults = [{ id: "a" }, { id: "b" }, { id: "c" }, { id: "d" }];

  it("puts stored places first and keeps the rest in list order", () => {
    const storage = new MemoryStorage();
    storage.setItem(vaultOrderKey, JSON.stringify(["c", "gone", "a"]));
    expect(new VaultOrder(storage).sort(vaults).map((v) => v.id)).toEqual(["c", "a", "b", "d"]);
    storage.setItem(vaultOrderKey, "not json");
    expect(new VaultOrder(storage).sort(vaults).map((v) => v.id)).toEqual(["a", "b", "c", "d"]);
  });

  it.each([
    ["down", "b", 1, ["a", "c", "b", "d"]],
    ["up", "b", -1, ["b", "a", "c", "d"]],
    ["past the top", "a", -1, ["a", "b", "c", "d"]],
    ["past the end", "d", 1, ["a", "b", "c", "d"]],
  ] as const)("moves %s and stores the order", (_, id, step, want) => {
    const storage = new MemoryStorage();
    const moved = new VaultOrder(storage).move(vaults, id, step).map((v) => v.id);
    expect(moved).toEqual(want);
    expect(JSON.parse(storage.getItem(vaultOrderKey)!)).toEqual(want);
  });

  it("answers the new order even when storage refuses it", () => {
    const storage = new MemoryStorage();
    storage.setItem = () => {
      throw new Error("quota");
    };
    expect(new VaultOrder(storage).move(vaults, "a", 1).map((v) => v.id)).toEqual(["b", "a", "c", "d"]);
  });
});
