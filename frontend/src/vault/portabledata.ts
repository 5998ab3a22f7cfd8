// The selected vault's snippets and workspaces, kept in memory and written
// through to the vault one change at a time.

import { asList } from "../core/lists";
import {
  MemoryStorage,
  SnippetStore,
  WorkspaceStore,
  setWorkspacesEnabled,
  snippetsStorageKey,
  workspacesEnabledKey,
  workspacesStorageKey,
  type KeyValueStorage,
  type Snippet,
  type Workspace,
} from "./portable";
import { errorText, type StatusFn } from "../core/status";

type Kind = "snippet" | "workspace";

export interface PortableBindings {
  list(vaultId: string, kind: Kind): Promise<Array<{ id: string; data: string }> | null>;
  save(vaultId: string, kind: Kind, itemId: string, payload: string): Promise<void>;
  remove(vaultId: string, kind: Kind, itemId: string): Promise<void>;
}

function parsed(records: Array<{ id: string; data: string }> | null): unknown[] {
  const out: unknown[] = [];
  for (const r of asList<{ data: string }>(records)) {
    try {
      out.push(JSON.parse(r.data));
    } catch {
      // An item another version wrote badly is left out, not the list.
    }
  }
  return out;
}

export class PortableData {
  readonly snippets = new SnippetStore(new MemoryStorage());
  readonly workspaces: WorkspaceStore;
  private vaultId = "";
  private generation = 0;
  private writes: Promise<void> = Promise.resolve();
  // The lists that lived in local storage before they moved into vaults;
  // read once, moved into the first vault that has none.
  private olderSnippets: Snippet[];
  private olderWorkspaces: Workspace[];

  constructor(
    private readonly bindings: PortableBindings,
    private readonly local: KeyValueStorage,
    private readonly status: StatusFn,
    private readonly loaded: () => void = () => {},
    private readonly events: EventTarget = window,
  ) {
    this.workspaces = new WorkspaceStore(new MemoryStorage(), local);
    this.olderSnippets = new SnippetStore(local).list();
    this.olderWorkspaces = new WorkspaceStore(local, local).list();
  }

  get selectedVault(): string {
    return this.vaultId;
  }

  async selectVault(vaultId: string): Promise<void> {
    const generation = ++this.generation;
    this.vaultId = vaultId;
    if (vaultId === "") {
      this.snippets.replace([]);
      this.workspaces.replace([]);
      this.loaded();
      return;
    }
    try {
      const [snippetRecords, workspaceRecords] = await Promise.all([
        this.bindings.list(vaultId, "snippet"),
        this.bindings.list(vaultId, "workspace"),
      ]);
      if (generation !== this.generation) return;
      let snippets = parsed(snippetRecords);
      let workspaces = parsed(workspaceRecords);
      if (snippets.length === 0 && this.olderSnippets.length > 0) {
        const older = this.olderSnippets;
        for (const s of older) await this.bindings.save(vaultId, "snippet", s.id, JSON.stringify(s));
        this.olderSnippets = [];
        this.local.removeItem(snippetsStorageKey);
        snippets = older;
      }
      if (workspaces.length === 0 && this.olderWorkspaces.length > 0) {
        const older = this.olderWorkspaces;
        for (const w of older) await this.bindings.save(vaultId, "workspace", w.id, JSON.stringify(w));
        this.olderWorkspaces = [];
        this.local.removeItem(workspacesStorageKey);
        workspaces = older;
      }
      if (generation !== this.generation) return;
      this.snippets.replace(snippets);
      this.workspaces.replace(workspaces);
      if (this.workspaces.list().length > 0 && this.local.getItem(workspacesEnabledKey) === null) {
        setWorkspacesEnabled(this.local, true, this.events);
      }
      this.loaded();
    } catch (err) {
      this.status(`Vault-Daten konnten nicht geladen werden: ${errorText(err)}`, true);
    }
  }

  saveSnippet(input: Partial<Snippet>): Snippet {
    const snippet = this.snippets.save(input);
    this.write((v) => this.bindings.save(v, "snippet", snippet.id, JSON.stringify(snippet)));
    return snippet;
  }

  removeSnippet(id: string): void {
    this.snippets.remove(id);
    this.write((v) => this.bindings.remove(v, "snippet", id));
  }

  saveWorkspace(input: { id?: string; name?: string; hosts?: unknown }): Workspace {
    const workspace = this.workspaces.save(input);
    this.write((v) => this.bindings.save(v, "workspace", workspace.id, JSON.stringify(workspace)));
    return workspace;
  }

  removeWorkspace(id: string): void {
    this.workspaces.remove(id);
    this.write((v) => this.bindings.remove(v, "workspace", id));
  }

  // Resolves once every queued write has ended.
  idle(): Promise<void> {
    return this.writes;
  }

  // One write at a time, in order, so two writes of one item never overlap;
  // each goes to the vault selected when the change was made.
  private write(op: (vaultId: string) => Promise<void>): void {
    const vaultId = this.vaultId;
    if (vaultId === "") return;
    this.writes = this.writes
      .then(() => op(vaultId))
      .catch((err: unknown) => this.status(`Synchronisierte Daten konnten nicht gespeichert werden: ${errorText(err)}`, true));
  }
}
