// The team manager's bound calls, apart from the panel so that the window
// can tell whether the back end binds them without loading the panel.

import type { AuditEvent, EmailGrant, Team, TeamMember } from "../core/bindings.gen";

export interface TeamBindings {
  ServerTeams(vaultId: string): Promise<Team[] | null>;
  CreateServerTeam(vaultId: string, name: string): Promise<Team>;
  RenameServerTeam(vaultId: string, teamId: string, name: string): Promise<void>;
  DeleteServerTeam(vaultId: string, teamId: string): Promise<void>;
  ServerVaultTeam(vaultId: string): Promise<string>;
  ServerTeamMembers(vaultId: string, teamId: string): Promise<TeamMember[] | null>;
  GrantServerTeamEmail(vaultId: string, teamId: string, email: string, role: string): Promise<EmailGrant>;
  UpdateServerTeamEmailGrant(vaultId: string, teamId: string, grantId: string, role: string): Promise<void>;
  RemoveServerTeamEmailGrant(vaultId: string, teamId: string, grantId: string): Promise<void>;
  UpdateServerTeamMember(vaultId: string, teamId: string, userId: string, role: string): Promise<void>;
  RemoveServerTeamMember(vaultId: string, teamId: string, userId: string): Promise<void>;
  ShareServerVaultWithTeam(vaultId: string, teamId: string): Promise<void>;
  UnshareServerVaultFromTeam(vaultId: string, teamId: string): Promise<void>;
  ServerAuditEvents(vaultId: string, limit: number): Promise<AuditEvent[] | null>;
}

export const teamMethods: ReadonlyArray<keyof TeamBindings> = [
  "ServerTeams",
  "CreateServerTeam",
  "RenameServerTeam",
  "DeleteServerTeam",
  "ServerVaultTeam",
  "ServerTeamMembers",
  "GrantServerTeamEmail",
  "UpdateServerTeamEmailGrant",
  "RemoveServerTeamEmailGrant",
  "UpdateServerTeamMember",
  "RemoveServerTeamMember",
  "ShareServerVaultWithTeam",
  "UnshareServerVaultFromTeam",
  "ServerAuditEvents",
];
