// The vault-wide host helpers: the vault summary, group and tag lists and
// the hosts rubric's list model. Pure, so the rubric and the New-Tab page
// read the same answers.

import type { HistoryEntry, SavedHost, VaultStatus } from "../core/bindings.gen";
import { waitsForKey } from "./pendingaccess";
import { compareLabels, displayForm, matchesHostSearch, normalizedTags, recentOrder } from "./hostview";

type VaultRow = Pick<VaultStatus, "id" | "unlocked" | "pendingAccess">;

export function vaultSummary(vaults: readonly VaultRow[]): string {
  const all = vaults.length;
  if (all === 0) return "Noch kein Vault angelegt.";
  const pending = vaults.filter((v) => v.pendingAccess).length;
  const others = all - pending;
  const unlocked = vaults.filter((v) => !v.pendingAccess && v.unlocked).length;
  const vaultsWord = (n: number) => (n === 1 ? "Vault" : "Vaults");
  if (others === 0) return pending === 1 ? "1 geteilter Vault, Zugriff wird vorbereitet." : `${pending} geteilte Vaults, Zugriff wird vorbereitet.`;
  if (pending > 0) return `${unlocked} von ${others} ${vaultsWord(others)} entsperrt · ${pending} Zugriff wird vorbereitet.`;
  if (unlocked === 0) return all === 1 ? "1 Vault, gesperrt." : `${all} Vaults, alle gesperrt.`;
  if (unlocked === all) return all === 1 ? "1 Vault, entsperrt." : `${all} Vaults, alle entsperrt.`;
  return `${unlocked} von ${all} Vaults entsperrt.`;
}

// Distinct names, the first spelling of each, in German collation.
function distinct(names: Iterable<string>): string[] {
  const seen = new Map<string, string>();
  for (const raw of names) {
    const name = raw.trim();
    const key = name.toLowerCase();
    if (name !== "" && !seen.has(key)) seen.set(key, name);
  }
  return [...seen.values()].sort(compareLabels);
}

export function groupNames(hosts: readonly Pick<SavedHost, "group">[]): string[] {
  return distinct(hosts.map((h) => h.group ?? ""));
}

export function tagNames(hosts: readonly Pick<SavedHost, "tags">[]): string[] {
  return distinct(hosts.flatMap((h) => normalizedTags(h.tags)));
}

export interface GroupCount {
  name: string;
  count: number;
}

export function groupCounts(hosts: readonly Pick<SavedHost, "group">[]): GroupCount[] {
  const counts = new Map<string, number>();
  for (const h of hosts) {
    const key = (h.group ?? "").trim().toLowerCase();
    if (key !== "") counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return groupNames(hosts).map((name) => ({ name, count: counts.get(name.toLowerCase()) ?? 0 }));
}

export function sameGroup(a: string | undefined, b: string): boolean {
  return (a ?? "").trim().toLowerCase() === b.trim().toLowerCase();
}

export function hasTag(h: Pick<SavedHost, "tags">, tag: string): boolean {
  const key = tag.trim().toLowerCase();
  return normalizedTags(h.tags).some((t) => t.toLowerCase() === key);
}

export type HostRow = { kind: "host"; host: SavedHost } | { kind: "history"; entry: HistoryEntry };

export type HostListModel =
  | { state: "no-vault" | "pending" | "locked" | "empty" | "no-match"; rows: [] }
  | { state: "list"; rows: HostRow[] };

export interface HostListInput {
  vaults: readonly VaultRow[];
  selected: string;
  hosts: readonly SavedHost[];
  history: readonly HistoryEntry[];
  group: string;
  tag: string;
  query: string;
}

const sshTarget = (h: SavedHost) => ({ host: h.host, port: h.port || 22, user: h.user, connectionType: h.connectionType ?? "ssh" });

// The targets of the saved hosts, as sameTarget compares them.
function targetKey(t: { host: string; port: number; user: string }): string {
  return `${t.host.trim().toLowerCase()}\u0000${t.user}\u0000${t.port}`;
}

export function unsavedHistory(hosts: readonly SavedHost[], history: readonly HistoryEntry[]): HistoryEntry[] {
  if (history.length === 0) return [];
  const saved = new Set(hosts.filter((h) => (h.connectionType ?? "ssh") !== "local").map((h) => targetKey(sshTarget(h))));
  return history.filter((e) => !saved.has(targetKey(e)));
}

function historyMatches(e: HistoryEntry, query: string): boolean {
  const text = `${e.host} ${e.user}`.toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== "")
    .every((w) => text.includes(w));
}

const rowLabel = (r: HostRow) => (r.kind === "host" ? r.host.label : displayForm(r.entry));
const rowUsed = (r: HostRow) => (r.kind === "host" ? r.host.lastUsed : r.entry.lastUsed) ?? "";

function compareRows(a: HostRow, b: HostRow): number {
  const ua = rowUsed(a);
  const ub = rowUsed(b);
  if (ua && ub) return ua < ub ? 1 : ua > ub ? -1 : 0;
  if (ua || ub) return ua ? -1 : 1;
  return compareLabels(rowLabel(a), rowLabel(b));
}

// The rows of one host and history list in their order, kept for the
// lists last asked about: filters keep the order, so typing in the search
// field never sorts thousands of hosts again.
let ordered: { hosts: readonly SavedHost[]; history: readonly HistoryEntry[]; rows: HostRow[] } | null = null;

function orderedRows(hosts: readonly SavedHost[], history: readonly HistoryEntry[]): HostRow[] {
  if (ordered?.hosts === hosts && ordered.history === history) return ordered.rows;
  // The hosts in the order the New-Tab pages share; the few history
  // entries each go in after the rows that do not come after them.
  const rows = recentOrder(hosts).map((host): HostRow => ({ kind: "host", host }));
  for (const entry of unsavedHistory(hosts, history)) {
    const row: HostRow = { kind: "history", entry };
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compareRows(row, rows[mid]!) < 0) hi = mid;
      else lo = mid + 1;
    }
    rows.splice(lo, 0, row);
  }
  ordered = { hosts, history, rows };
  return rows;
}

export function hostListModel(input: HostListInput): HostListModel {
  if (input.vaults.length === 0) return { state: "no-vault", rows: [] };
  if (waitsForKey(input.vaults, input.selected)) return { state: "pending", rows: [] };
  const vault = input.vaults.find((v) => v.id === input.selected);
  if (!vault || !vault.unlocked) return { state: "locked", rows: [] };
  let rows = orderedRows(input.hosts, input.history);
  if (rows.length === 0) return { state: "empty", rows: [] };
  const query = input.query.trim();
  rows = rows.filter((r) => {
    if (r.kind === "history") return !input.group && (!query || historyMatches(r.entry, query));
    const h = r.host;
    return (!input.group || sameGroup(h.group, input.group)) && (!input.tag || hasTag(h, input.tag)) && (!query || matchesHostSearch(h, query));
  });
  if (rows.length === 0) return { state: "no-match", rows: [] };
  return { state: "list", rows };
}
