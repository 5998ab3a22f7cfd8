// Snippets, workspaces, the last-session list and the user's vault order.
// Snippets and workspaces travel with the selected vault; the page keeps
// them in memory through the same get/set/remove surface as local storage,
// so one store class serves both the live lists and the older lists that
// once lived in local storage.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The in-memory storage of the live lists.
export class MemoryStorage implements KeyValueStorage {
  private readonly values = new Map<string, string>();
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, String(value));
  }
  removeItem(key: string): void {
    this.values.delete(key);
  }
}

export const snippetsStorageKey = "velmorane.terminal.snippets.v1";
export const workspacesStorageKey = "velmorane.workspaces.v1";
export const workspacesEnabledKey = "velmorane.workspaces.enabled.v1";
export const lastSessionKey = "velmorane.last-session.v1";
export const vaultOrderKey = "velmorane.vault-order.v1";
export const workspacesPreferenceEvent = "velmorane:workspaces-preference";

const maxSnippets = 200;
const maxWorkspaces = 50;
const maxHostReferences = 20;

export interface Snippet {
  id: string;
  name: string;
  command: string;
}

export interface HostReference {
  vaultId: string;
  uuid: string;
  label: string;
}

export interface Workspace {
  id: string;
  name: string;
  hosts: HostReference[];
  updatedAt: string;
}

// Cut by characters, not UTF-16 units, so a cut never splits a letter.
function cut(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join("") : text;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function readList(storage: KeyValueStorage, key: string): unknown[] {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(key) ?? "[]");
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

function newID(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function normaliseSnippet(value: unknown): Snippet | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const snippet = {
    id: cut(text(v.id), 100),
    name: cut(text(v.name).trim(), 80),
    command: cut(text(v.command).replaceAll("\0", ""), 16384),
  };
  return snippet.name === "" || snippet.command.trim() === "" ? null : snippet;
}

export function normaliseHostReference(value: unknown): HostReference | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const vaultId = text(v.vaultId).trim();
  const uuid = text(v.uuid).trim();
  if (vaultId === "" || uuid === "") return null;
  return { vaultId, uuid, label: cut(text(v.label).trim(), 120) || uuid };
}

// Unique by vault and uuid: a later duplicate gives its content to the
// earlier one's place.
export function normaliseHostReferences(values: unknown): HostReference[] {
  const out: HostReference[] = [];
  const at = new Map<string, number>();
  for (const value of Array.isArray(values) ? values : []) {
    const ref = normaliseHostReference(value);
    if (!ref) continue;
    const key = `${ref.vaultId}\n${ref.uuid}`;
    const index = at.get(key);
    if (index !== undefined) {
      out[index] = ref;
    } else {
      at.set(key, out.length);
      out.push(ref);
    }
  }
  return out.slice(0, maxHostReferences);
}

export function normaliseWorkspace(value: unknown): Workspace | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const workspace = {
    id: text(v.id).trim(),
    name: cut(text(v.name).trim(), 120),
    hosts: normaliseHostReferences(v.hosts),
    updatedAt: text(v.updatedAt),
  };
  return workspace.id === "" || workspace.name === "" || workspace.hosts.length === 0 ? null : workspace;
}

function normaliseAll<T>(values: unknown[], normalise: (v: unknown) => T | null, max: number): T[] {
  return values
    .map(normalise)
    .filter((v): v is T => v !== null)
    .slice(0, max);
}

export class SnippetStore {
  constructor(
    private readonly storage: KeyValueStorage,
    private readonly key = snippetsStorageKey,
  ) {}

  list(): Snippet[] {
    return normaliseAll(readList(this.storage, this.key), normaliseSnippet, maxSnippets);
  }

  save(input: Partial<Snippet>): Snippet {
    const snippet = normaliseSnippet({ ...input, id: text(input.id) || newID() });
    if (!snippet) throw new Error("Name und Befehl werden benötigt.");
    this.write([snippet, ...this.list().filter((s) => s.id !== snippet.id)]);
    return snippet;
  }

  remove(id: string): void {
    this.write(this.list().filter((s) => s.id !== id));
  }

  replace(list: unknown[]): void {
    this.write(normaliseAll(list, normaliseSnippet, maxSnippets));
  }

  private write(list: Snippet[]): void {
    this.storage.setItem(this.key, JSON.stringify(list.slice(0, maxSnippets)));
  }
}

export class WorkspaceStore {
  // `storage` holds the workspace list, `sessions` the last-session list.
  constructor(
    private readonly storage: KeyValueStorage,
    private readonly sessions: KeyValueStorage,
    private readonly key = workspacesStorageKey,
    private readonly now: () => Date = () => new Date(),
  ) {}

  list(): Workspace[] {
    return normaliseAll(readList(this.storage, this.key), normaliseWorkspace, maxWorkspaces);
  }

  save(input: { id?: string; name?: string; hosts?: unknown }): Workspace {
    const name = cut(text(input.name).trim(), 120);
    if (name === "") throw new Error("Bitte einen Workspace-Namen eingeben.");
    const hosts = normaliseHostReferences(input.hosts);
    if (hosts.length === 0) throw new Error("Ein Workspace braucht mindestens einen gespeicherten Host.");
    const workspace: Workspace = {
      id: text(input.id).trim() || newID(),
      name,
      hosts,
      updatedAt: this.now().toISOString(),
    };
    this.write([workspace, ...this.list().filter((w) => w.id !== workspace.id)]);
    return workspace;
  }

  remove(id: string): void {
    this.write(this.list().filter((w) => w.id !== id));
  }

  replace(list: unknown[]): void {
    this.write(normaliseAll(list, normaliseWorkspace, maxWorkspaces));
  }

  lastSession(): HostReference[] {
    return normaliseHostReferences(readList(this.sessions, lastSessionKey));
  }

  setLastSession(list: unknown[]): void {
    const refs = normaliseHostReferences(list);
    if (refs.length === 0) {
      this.sessions.removeItem(lastSessionKey);
    } else {
      this.sessions.setItem(lastSessionKey, JSON.stringify(refs));
    }
  }

  private write(list: Workspace[]): void {
    this.storage.setItem(this.key, JSON.stringify(list.slice(0, maxWorkspaces)));
  }
}

export function workspacesEnabled(storage: KeyValueStorage): boolean {
  return storage.getItem(workspacesEnabledKey) === "true";
}

export function setWorkspacesEnabled(storage: KeyValueStorage, enabled: boolean, target: EventTarget = window): void {
  storage.setItem(workspacesEnabledKey, enabled ? "true" : "false");
  target.dispatchEvent(new CustomEvent(workspacesPreferenceEvent, { detail: { enabled } }));
}

// The user's own order of the vault list.
export class VaultOrder {
  constructor(
    private readonly storage: KeyValueStorage,
    private readonly key = vaultOrderKey,
  ) {}

  // Vaults with a stored place first, in that order; the others after them
  // in the order they came.
  sort<T extends { id: string }>(vaults: readonly T[]): T[] {
    const place = new Map<string, number>();
    readList(this.storage, this.key).forEach((id, i) => {
      if (typeof id === "string" && !place.has(id)) place.set(id, i);
    });
    const known = vaults.filter((v) => place.has(v.id)).sort((a, b) => place.get(a.id)! - place.get(b.id)!);
    return [...known, ...vaults.filter((v) => !place.has(v.id))];
  }

  move<T extends { id: string }>(vaults: readonly T[], vaultId: string, step: 1 | -1): T[] {
    const list = this.sort(vaults);
    const from = list.findIndex((v) => v.id === vaultId);
    const to = from + step;
    if (from >= 0 && to >= 0 && to < list.length) {
      [list[from], list[to]] = [list[to]!, list[from]!];
    }
    try {
      this.storage.setItem(this.key, JSON.stringify(list.map((v) => v.id)));
    } catch {
      // A full or blocked storage only loses the order, never the list.
    }
    return list;
  }
}
