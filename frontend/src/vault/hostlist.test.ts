import { describe, expect, it } from "vitest";
import type { HistoryEntry, VaultStatus } from "../core/bindings.gen";
import { translateText } from "../core/translator";
import { groupCounts, hostListModel, tagNames, vaultSummary, type HostListInput } from "./hostlist";
import { savedHost } from "./testhosts";

const vault = (id: string, unlocked: boolean, pendingAccess = false): VaultStatus => ({ id, name: id, unlocked, pendingAccess, masterBacked: false });

describe("vault summary", () => {
  // Counted in words in both languages: one vault, two vaults.
  it.each([
    [[], "Noch kein Vault angelegt.", "No vault created yet."],
    [[vault("a", false, true)], "1 geteilter Vault, Zugriff wird vorbereitet.", "1 shared vault, access being prepared."],
    [[vault("a", false, true), vault("b", false, true)], "2 geteilte Vaults, Zugriff wird vorbereitet.", "2 shared vaults, access being prepared."],
    [[vault("a", true), vault("c", false, true)], "1 von 1 Vault entsperrt · 1 Zugriff wird vorbereitet.", "1 of 1 vault unlocked · 1 access being prepared."],
    [[vault("a", true), vault("b", false), vault("c", false, true)], "1 von 2 Vaults entsperrt · 1 Zugriff wird vorbereitet.", "1 of 2 vaults unlocked · 1 access being prepared."],
    [[vault("a", false)], "1 Vault, gesperrt.", "1 vault, locked."],
    [[vault("a", false), vault("b", false)], "2 Vaults, alle gesperrt.", "2 vaults, all locked."],
    [[vault("a", true)], "1 Vault, entsperrt.", "1 vault, unlocked."],
    [[vault("a", true), vault("b", true)], "2 Vaults, alle entsperrt.", "2 vaults, all unlocked."],
    [[vault("a", true), vault("b", false)], "1 von 2 Vaults entsperrt.", "1 of 2 vaults unlocked."],
  ])("%j", (vaults, german, english) => {
    const text = vaultSummary(vaults);
    expect([text, translateText(text, "en"), translateText(english, "de")]).toEqual([german, english, german]);
  });
});

const h = (uuid: string, label: string, over: Parameters<typeof savedHost>[0] extends infer T ? Partial<T> : never = {}) =>
  savedHost({ uuid, label, host: `${uuid}.example`, ...over });
const entry = (host: string, lastUsed = "", user = "root", port = 22): HistoryEntry => ({ host, port, user, authType: "password", lastUsed });

describe("groups and tags", () => {
  it("lists distinct names in German collation with numbers by value", () => {
    const hosts = [h("1", "a", { group: "Zürich" }), h("2", "b", { group: " ärzte" }), h("3", "c", { group: "Ärzte" }), h("4", "d", { group: "rack 10" }), h("5", "e", { group: "rack 2" }), h("6", "f", { group: "" })];
    expect(groupCounts(hosts)).toEqual([
      { name: "ärzte", count: 2 },
      { name: "rack 2", count: 1 },
      { name: "rack 10", count: 1 },
      { name: "Zürich", count: 1 },
    ]);
    expect(tagNames([h("1", "a", { tags: ["Web", "db"] }), h("2", "b", { tags: ["web", " ", "Äpfel"] })])).toEqual(["Äpfel", "db", "Web"]);
  });
});

describe("host list model", () => {
  const base: HostListInput = { vaults: [vault("v", true)], selected: "v", hosts: [], history: [], group: "", tag: "", query: "" };

  it.each([
    [{ vaults: [] }, "no-vault"],
    [{ selected: "" }, "locked"],
    [{ vaults: [vault("v", false)] }, "locked"],
    [{}, "empty"],
    [{ hosts: [h("1", "a")], query: "nothing" }, "no-match"],
    [{ history: [entry("x")], group: "g" }, "no-match"],
  ] as Array<[Partial<HostListInput>, string]>)("%j is %s", (over, state) => {
    expect(hostListModel({ ...base, ...over }).state).toBe(state);
  });

  it("drops history that is saved, filters and sorts the rest", () => {
    const hosts = [
      h("1", "host 10", { group: "Prod", tags: ["web"] }),
      h("2", "host 2", { group: "prod" }),
      h("3", "old", { lastUsed: "2024-01-01T00:00:00Z" }),
      h("4", "new", { lastUsed: "2025-01-01T00:00:00Z", host: "DB.example" }),
    ];
    const history = [entry("db.example"), entry("10.0.0.1", "2024-06-01T00:00:00Z"), entry("10.0.0.2", "", "admin", 2222)];
    const labels = (over: Partial<HostListInput>) =>
      hostListModel({ ...base, hosts, history, ...over }).rows.map((r) => (r.kind === "host" ? r.host.label : `${r.entry.user}@${r.entry.host}`));
    expect(labels({})).toEqual(["new", "root@10.0.0.1", "old", "admin@10.0.0.2", "host 2", "host 10"]);
    expect(labels({ group: " PROD " })).toEqual(["host 2", "host 10"]);
    // A tag filter narrows the hosts only; history entries carry no tags.
    expect(labels({ tag: "WEB" })).toEqual(["root@10.0.0.1", "admin@10.0.0.2", "host 10"]);
    expect(labels({ query: "10.0 admin" })).toEqual(["admin@10.0.0.2"]);
  });
});
