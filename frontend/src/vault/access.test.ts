// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { TeamMember } from "../core/bindings.gen";
import { loadAccess, sortAccess, type AccessBindings } from "./access";
import { HostsRubric } from "./hostsrubric";

const member = (email: string, role: string, status = "active"): TeamMember => ({ email, role, status, joined: "" });

describe("vault access", () => {
  it("puts the user first from the team's list, keeps the user alone when the team calls fail, and nothing without an account", async () => {
    const b: AccessBindings = {
      CurrentAccountIdentity: async () => ({ email: "Ada@Example.org", name: "Ada", avatarUrl: "https://a/ada", connected: true }),
      ServerVaultTeam: async () => "t1",
      ServerTeamMembers: async () => [member("zed@example.org", "viewer", "pending"), member("ada@example.org", "owner"), member("bob@example.org", "editor")],
    };
    const list = sortAccess(await loadAccess(b, "v1", "owner"));
    expect(list.map((e) => [e.email, e.role, e.current])).toEqual([
      ["ada@example.org", "owner", true],
      ["bob@example.org", "editor", false],
      ["zed@example.org", "viewer", false],
    ]);
    expect(list[0]!.avatarUrl).toBe("https://a/ada");

    const failing = { ...b, ServerTeamMembers: () => Promise.reject(new Error("offline")) };
    expect((await loadAccess(failing, "v1", "admin")).map((e) => [e.email, e.role])).toEqual([["Ada@Example.org", "admin"]]);
    expect(await loadAccess({ ...b, CurrentAccountIdentity: () => Promise.reject(new Error("no")) }, "v1", "")).toEqual([]);
  });

  it("shows four members, counts the others on the invite button, and lists every one", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    let invited = 0;
    const noop = () => {};
    const rubric = new HostsRubric(root, {
      onOpen: noop, onOpenHistory: noop, onConnectTarget: noop, onCreateTarget: noop, onCreateHistory: noop, onDeleteHistory: noop,
      onNew: noop, onEdit: noop, onDelete: noop, onLocalTerminal: noop, onImportSSHConfig: noop, onExportSSHConfig: noop,
      onOpenGit: noop, onInvite: () => invited++, onUnlock: noop, onConnectGroup: noop,
    });
    const entry = (email: string, role: string, status = "active", current = false) => ({ email, name: "", role, status, current, avatarUrl: "" });
    const base = { vaults: [], selected: "", hosts: [], history: [], canImport: false, canExport: false, gitRepository: "" };
    rubric.update({ ...base, access: [] });
    root.querySelector<HTMLButtonElement>(".vault-access-invite")!.click();
    expect(root.querySelector(".vault-access-popover")!.textContent).toContain("Für diesen Vault sind noch keine Zugriffe verfügbar.");

    rubric.update({
      ...base,
      access: [entry("e@x", "viewer"), entry("a@x", "owner", "active", true), entry("p@x", "editor", "pending"), entry("b@x", "admin"), entry("c@x", "custom"), entry("d@x", "")],
    });
    expect(root.querySelectorAll(".vault-access-avatar").length).toBe(4);
    expect(root.querySelector(".vault-access-invite")!.textContent).toBe("+2");
    const rows = Array.from(root.querySelectorAll(".vault-access-row"), (r) => r.textContent);
    expect(rows).toEqual(["a@xDu · Eigentümer", "b@xAdministrator", "c@xcustom", "d@xZugriff", "e@xLesen", "p@xEinladung ausstehend"]);
    root.querySelector<HTMLButtonElement>(".vault-access-invite-action")!.click();
    expect(invited).toBe(1);
  });
});
