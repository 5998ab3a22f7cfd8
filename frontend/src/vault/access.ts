// Who can open the selected vault, for the hosts rubric's access control:
// the signed-in user and, for a vault shared with a team, the team's
// members and pending e-mail grants.

import type { AccountIdentity, TeamMember } from "../core/bindings.gen";
import type { TextPart } from "../core/dom";

export interface AccessEntry {
  email: string;
  name: string;
  role: string;
  status: string;
  current: boolean;
  avatarUrl: string;
}

export interface AccessBindings {
  CurrentAccountIdentity?(): Promise<AccountIdentity>;
  ServerVaultTeam?(vaultId: string): Promise<string>;
  ServerTeamMembers?(vaultId: string, teamId: string): Promise<TeamMember[] | null>;
}

// The user first, pending grants last, the others by e-mail.
export function sortAccess(list: readonly AccessEntry[]): AccessEntry[] {
  const rank = (e: AccessEntry) => (e.current ? 0 : e.status === "pending" ? 2 : 1);
  return [...list].sort((a, b) => rank(a) - rank(b) || a.email.localeCompare(b.email));
}

// A failure of the account call leaves the list empty; one of the team
// calls keeps what was gathered.
export async function loadAccess(b: AccessBindings, vaultId: string, ownRole: string): Promise<AccessEntry[]> {
  if (!b.CurrentAccountIdentity) return [];
  let me: AccountIdentity;
  try {
    me = await b.CurrentAccountIdentity();
  } catch {
    return [];
  }
  const email = (me.email ?? "").trim();
  if (!email) return [];
  const own = email.toLowerCase();
  const entries = new Map<string, AccessEntry>([
    [own, { email, name: me.name ?? "", role: ownRole, status: "active", current: true, avatarUrl: me.avatarUrl ?? "" }],
  ]);
  if (!me.connected || !b.ServerVaultTeam || !b.ServerTeamMembers) return [...entries.values()];
  try {
    const team = await b.ServerVaultTeam(vaultId);
    if (team) {
      for (const m of (await b.ServerTeamMembers(vaultId, team)) ?? []) {
        const key = m.email.trim().toLowerCase();
        if (!key) continue;
        const mine = key === own;
        entries.set(key, {
          email: m.email,
          name: mine ? (me.name ?? "") : "",
          role: m.role,
          status: m.status,
          current: mine,
          avatarUrl: m.avatarUrl || (mine ? (me.avatarUrl ?? "") : ""),
        });
      }
    }
  } catch {
    // What was gathered stays.
  }
  return [...entries.values()];
}

// A role the program does not know is shown as the service wrote it.
export function accessRoleLabel(role: string): TextPart {
  switch (role) {
    case "owner":
      return "Eigentümer";
    case "admin":
      return "Administrator";
    case "editor":
      return "Bearbeiten";
    case "viewer":
      return "Lesen";
    case "":
      return "Zugriff";
    default:
      return { data: role };
  }
}
