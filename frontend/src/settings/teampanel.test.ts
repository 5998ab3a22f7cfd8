// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AuditEvent, Team, VaultStatus } from "../core/bindings.gen";
import { auditLine, TeamPanel } from "./teampanel";
import type { TeamBindings } from "./teamtypes";

const flush = () => new Promise((r) => setTimeout(r, 0));
const vaults = [
  { id: "v1", name: "Betrieb", unlocked: true },
  { id: "v2", name: "Privat", unlocked: false },
] as VaultStatus[];
const team = (id: string, name: string, role: string): Team => ({ id, name, role, createdAt: "" });

function panel(overrides: Partial<TeamBindings>) {
  const b = {
    ServerTeams: async () => [team("ta", "alpha", "owner"), team("tb", "<b>beta</b>", "editor")],
    ServerVaultTeam: async () => "ta",
    ServerTeamMembers: async () => [],
    ServerAuditEvents: async () => [],
    ...overrides,
  } as TeamBindings;
  const root = document.createElement("div");
  document.body.append(root);
  const status = vi.fn();
  const p = new TeamPanel(root, document.body, b, status);
  return { p, root, status };
}

afterEach(() => document.body.replaceChildren());

describe("TeamPanel", () => {
  it("shows only a hint without an unlocked vault", () => {
    const { p, root } = panel({});
    p.update([vaults[1]!], true);
    expect(root.textContent).toBe("TeamEntsperre einen Vault, um Teams zu verwalten.");
  });

  it("gates each action by the role and the vault's share", async () => {
    const { p, root } = panel({});
    p.update(vaults, true);
    await flush();
    const card = (id: string) => root.querySelector<HTMLElement>(`[data-team-id="${id}"]`)!;
    const disabled = (id: string, cls: string) => card(id).querySelector<HTMLButtonElement>(`.${cls}`)!.disabled;
    expect(card("ta").querySelector(".team-role")!.textContent).toBe("Owner · Dieser Vault ist freigegeben");
    expect(card("ta").querySelector(".team-share")!.textContent).toBe("Freigabe aufheben");
    expect([disabled("ta", "team-rename"), disabled("ta", "team-delete"), disabled("ta", "team-share")]).toEqual([false, false, false]);
    // An editor of another team: nothing that changes it, and no second share.
    expect(card("tb").querySelector(".team-role")!.textContent).toBe("Bearbeiten");
    expect([disabled("tb", "team-rename"), disabled("tb", "team-delete"), disabled("tb", "team-share")]).toEqual([true, true, true]);
    expect(card("tb").querySelector(".team-name")!.textContent).toBe("<b>beta</b>");
    expect(card("tb").querySelector("b")).toBeNull();
  });

  it.each([
    ["sync: refresh session: invalid_refresh", "Die Account-Sitzung ist abgelaufen. Bitte unter Account erneut anmelden."],
    ["sync: recover session: nope", "Die Account-Sitzung ist abgelaufen. Bitte unter Account erneut anmelden."],
    ["vault: not found", "vault: not found"],
  ])("names a failed load (%s)", async (error, reason) => {
    const { p, root } = panel({ ServerTeams: async () => Promise.reject(new Error(error)) });
    p.update(vaults, true);
    await flush();
    expect(root.querySelector(".settings-error")!.textContent).toBe(`Teams konnten nicht geladen werden: ${reason}`);
    expect(root.querySelector(".team-retry")).not.toBeNull();
  });

  it("says who and what an audit event touched, as text", () => {
    const line = (e: Partial<AuditEvent>) =>
      auditLine({ id: 1, action: "x", targetType: "", targetId: "", metadata: null, createdAt: "not a time", ...e })
        .map((part) => (typeof part === "string" ? part : part.data))
        .join("");
    expect(line({})).toBe("Server · Ziel unbekannt · not a time");
    expect(line({ deviceId: "0123456789", targetId: "abcdefghij", metadata: { fingerprint: "SHA256:x" } })).toBe(
      "Gerät 01234567 · Ziel abcdefgh · SHA256:x · not a time",
    );
    expect(line({ metadata: { fingerprint: 42 } })).toBe("Server · Ziel unbekannt · not a time");
  });
});
