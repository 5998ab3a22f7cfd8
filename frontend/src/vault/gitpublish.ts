// Publishing a vault's public keys to its git repository: which keys this
// device publishes and whether it does so on its own (kept per vault in
// this device's storage), the vault tab's publishing operations, and the
// dialog "Git für öffentliche Schlüssel".

import {
  ConfigureGitPublicKeys,
  GitPublicKeysRepo,
  SyncGitPublicKeys,
  TestGitPublicKeysRepo,
  type KeyView,
} from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { button, dataText, input, make } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";

const selectionPrefix = "velmorane.git-public-keys.selection.v1.";
const enabledPrefix = "velmorane.git-public-keys.enabled.v1.";

// Thrown by the page itself (not by a bound method); the dialog marks these.
export class PageError extends Error {}

// "<vault id>:<key uuid>" of each key to publish.
export type GitSelection = string[];

export const selectionId = (k: Pick<KeyView, "vaultId" | "uuid">): string => `${k.vaultId}:${k.uuid}`;

function localStore(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const unique = (items: readonly string[]): string[] => [...new Set(items)];

// Absent -> null (no selection); unreadable -> empty.
export function readGitSelection(vaultId: string, storage: Storage | null = localStore()): GitSelection | null {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(selectionPrefix + vaultId) ?? null;
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return unique(parsed.filter((v): v is string => typeof v === "string"));
  } catch {
    return [];
  }
}

export function writeGitSelection(vaultId: string, selection: GitSelection | null, storage: Storage | null = localStore()): void {
  try {
    if (selection === null) storage?.removeItem(selectionPrefix + vaultId);
    else storage?.setItem(selectionPrefix + vaultId, JSON.stringify(unique(selection)));
  } catch {
    // A full or refused storage only costs the remembered choice.
  }
}

// The URL automatic publishing is on for, or null.
export function autoPublishUrl(vaultId: string, storage: Storage | null = localStore()): string | null {
  try {
    return storage?.getItem(enabledPrefix + vaultId) ?? null;
  } catch {
    return null;
  }
}

export function setAutoPublish(vaultId: string, url: string | null, storage: Storage | null = localStore()): void {
  try {
    if (url === null) storage?.removeItem(enabledPrefix + vaultId);
    else storage?.setItem(enabledPrefix + vaultId, url);
  } catch {
    // As above.
  }
}

export function repositoryDisplayName(url: string): string {
  const trimmed = url.trim().replace(/\/+$/u, "");
  const last = trimmed.split(/[/:]/u).pop() ?? "";
  const name = last.replace(/\.git$/iu, "");
  return name || "Git-Repository";
}

// What the vault tab tells the publisher about its state.
export interface GitPublishHost {
  selectedVaultId(): string | null;
  isUnlocked(vaultId: string): boolean;
  status: StatusFn;
  storage?: Storage | null;
}

interface SyncOptions {
  selection?: GitSelection;
  // This device's earlier choices it has dropped now: their files go.
  deselected?: GitSelection;
  announce?: boolean;
  enableAfter?: boolean;
}

// The vault tab's publishing operations; one publish per vault in flight,
// later calls collapse into one rerun.
export class GitPublisher {
  private readonly urls = new Map<string, string>();
  private readonly keys = new Map<string, KeyView[]>();
  private readonly inFlight = new Map<string, { rerun: boolean }>();

  constructor(private readonly host: GitPublishHost) {}

  private get storage(): Storage | null {
    return this.host.storage === undefined ? localStore() : this.host.storage;
  }

  repository(vaultId: string): string {
    return this.urls.get(vaultId) ?? "";
  }

  loadedKeys(vaultId: string): KeyView[] {
    return this.keys.get(vaultId) ?? [];
  }

  async loadRepository(vaultId: string): Promise<string> {
    const url = await GitPublicKeysRepo(vaultId);
    this.urls.set(vaultId, url);
    return url;
  }

  // The keychain of a vault was (re)loaded: publish on our own when this
  // device has automatic publishing on for the vault's URL.
  keychainLoaded(vaultId: string, keys: readonly KeyView[]): void {
    this.keys.set(vaultId, [...keys]);
    const url = this.repository(vaultId);
    if (!url || autoPublishUrl(vaultId, this.storage) !== url) return;
    void this.syncGitRepo(vaultId, {}).catch(() => {});
  }

  // The dialog's first selection: the stored one; else every loaded key
  // when automatic publishing is on (and then stored); else none.
  initialSelection(vaultId: string): GitSelection {
    const stored = readGitSelection(vaultId, this.storage);
    if (stored) return stored;
    const url = this.repository(vaultId);
    if (url && autoPublishUrl(vaultId, this.storage) === url) {
      const all = this.loadedKeys(vaultId).map(selectionId);
      writeGitSelection(vaultId, all, this.storage);
      return all;
    }
    return [];
  }

  private requireSelectedUnlocked(vaultId: string): void {
    if (this.host.selectedVaultId() !== vaultId || !this.host.isUnlocked(vaultId)) {
      throw new PageError("Vault nicht entsperrt.");
    }
  }

  async configureGitRepository(vaultId: string, url: string): Promise<void> {
    this.requireSelectedUnlocked(vaultId);
    await ConfigureGitPublicKeys(vaultId, url);
    if (this.host.selectedVaultId() !== vaultId) return;
    const trimmed = url.trim();
    const previous = this.repository(vaultId);
    this.urls.set(vaultId, trimmed);
    if (trimmed !== previous) {
      setAutoPublish(vaultId, null, this.storage);
      writeGitSelection(vaultId, null, this.storage);
    }
    if (!trimmed) this.host.status("Git-Anbindung entfernt. Bereits gepushte .pub-Dateien bleiben im Repository.");
  }

  async syncGitRepository(vaultId: string, selection: GitSelection): Promise<void> {
    this.requireSelectedUnlocked(vaultId);
    const chosen = new Set(selection);
    const before = readGitSelection(vaultId, this.storage) ?? [];
    writeGitSelection(vaultId, selection, this.storage);
    await this.syncGitRepo(vaultId, {
      selection,
      deselected: before.filter((id) => !chosen.has(id)),
      announce: true,
      enableAfter: true,
    });
  }

  async syncGitRepo(vaultId: string, o: SyncOptions): Promise<void> {
    const url = this.repository(vaultId);
    if (!vaultId || !url) return;
    let selection = o.selection ?? readGitSelection(vaultId, this.storage);
    if (!selection && autoPublishUrl(vaultId, this.storage) === url) {
      selection = this.loadedKeys(vaultId).map(selectionId);
      writeGitSelection(vaultId, selection, this.storage);
    }
    if (!selection) return;
    const running = this.inFlight.get(vaultId);
    if (running) {
      running.rerun = true;
      return;
    }
    const state = { rerun: false };
    this.inFlight.set(vaultId, state);
    let announce = o.announce ?? false;
    try {
      do {
        state.rerun = false;
        const changed = await SyncGitPublicKeys(vaultId, selection, o.deselected ?? []);
        if (this.host.selectedVaultId() === vaultId) {
          if (changed) this.host.status("Öffentliche Schlüssel im Git-Repository aktualisiert.");
          else if (announce) this.host.status("Git-Repository ist bereits aktuell.");
        }
        announce = false;
      } while (state.rerun);
      if (o.enableAfter) setAutoPublish(vaultId, this.repository(vaultId), this.storage);
    } catch (err) {
      if (this.host.selectedVaultId() === vaultId) {
        this.host.status(`Git-Abgleich fehlgeschlagen: ${errorText(err)}`, true);
      }
      if (o.announce) throw err;
    } finally {
      this.inFlight.delete(vaultId);
    }
  }
}

export interface GitDialogVault {
  id: string;
  name: string;
}

// Opens "Git für öffentliche Schlüssel" for the vault, over the URL and
// keys the vault tab loaded last. The git button of the hosts rubric calls
// this for an unlocked vault without pending access.
export function openGitPublishDialog(root: HTMLElement, publisher: GitPublisher, vault: GitDialogVault): GitPublicKeysDialog {
  return new GitPublicKeysDialog(root, publisher, vault);
}

export class GitPublicKeysDialog {
  private readonly overlay: HTMLElement;
  private readonly dismiss: () => void;
  private readonly body: HTMLElement;
  private readonly statusLine: HTMLElement;
  private readonly buttons: HTMLElement;
  private saved: string;
  private editing: boolean;
  private draft: string;
  private readonly selection: Set<string>;
  private busy = false;

  constructor(
    root: HTMLElement,
    private readonly publisher: GitPublisher,
    private readonly vault: GitDialogVault,
  ) {
    const doc = root.ownerDocument;
    this.saved = publisher.repository(vault.id);
    this.draft = this.saved;
    this.editing = !this.saved;
    this.selection = new Set(publisher.initialSelection(vault.id));
    this.overlay = make(doc, "div", "dialog-overlay gitpub-overlay");
    const panel = make(doc, "section", "dialog gitpub-dialog");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    this.body = make(doc, "div", "gitpub-body");
    this.statusLine = make(doc, "p", "gitpub-status");
    this.statusLine.setAttribute("role", "status");
    this.buttons = make(doc, "div", "dialog-buttons gitpub-buttons");
    panel.append(
      make(doc, "h2", "dialog-title", "Git für öffentliche Schlüssel"),
      dataText(doc, "p", "gitpub-vault", vault.name),
      this.body,
      this.statusLine,
      this.buttons,
    );
    this.overlay.append(panel);
    root.append(this.overlay);
    this.dismiss = registerDialog(this.overlay, panel, () => this.overlay.remove());
    this.render();
    const field = this.body.querySelector<HTMLInputElement>("input[type=text]");
    (field ?? this.buttons.querySelector("button"))?.focus();
  }

  get isOpen(): boolean {
    return this.overlay.isConnected;
  }

  close(): void {
    this.dismiss();
  }

  private setStatus(text: string, error = false): void {
    this.statusLine.textContent = text;
    this.statusLine.classList.toggle("error", error);
  }

  private async run(action: () => Promise<string>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.setStatus("");
    this.render();
    let text = "";
    let error = false;
    try {
      text = await action();
    } catch (err) {
      text = err instanceof PageError ? `Error: ${err.message}` : errorText(err);
      error = true;
    }
    this.busy = false;
    this.render();
    this.setStatus(text, error);
  }

  private render(): void {
    const doc = this.overlay.ownerDocument;
    this.body.replaceChildren();
    this.buttons.replaceChildren();
    const act = (label: string, cls: string, onClick: () => void, disabled = false) => {
      const b = button(doc, label, cls, onClick);
      b.disabled = disabled || this.busy;
      this.buttons.append(b);
      return b;
    };
    if (this.editing) {
      const field = input(doc, "text", "git@git.example.com:team/keys.git oder https://git.example.com/team/keys.git", this.draft);
      field.className = "gitpub-url";
      field.setAttribute("aria-label", "Repository-URL");
      field.disabled = this.busy;
      const label = make(doc, "label", "dialog-field");
      label.append(make(doc, "span", "", "Repository-URL"), field);
      this.body.append(label, make(doc, "p", "gitpub-note", "Nur .pub-Dateien werden abgeglichen. Private Schlüssel bleiben im Vault."));
      const test = act("Testen", "gitpub-test", () => {
        const url = field.value.trim();
        void this.run(async () => {
          await TestGitPublicKeysRepo(url);
          return "Repository erreichbar.";
        });
      });
      act("Synchronisieren", "gitpub-sync", () => {}, true);
      if (this.saved) {
        act("Abbrechen", "gitpub-cancel", () => {
          this.draft = this.saved;
          this.editing = false;
          this.setStatus("");
          this.render();
        });
      }
      const save = act("Speichern", "gitpub-save primary", () => {
        const url = field.value.trim();
        void this.run(async () => {
          await this.publisher.configureGitRepository(this.vault.id, url);
          this.saved = url;
          this.draft = url;
          this.editing = !url;
          return url ? "Repository gespeichert." : "Git-Anbindung entfernt.";
        });
      });
      const refresh = () => {
        this.draft = field.value;
        test.disabled = this.busy || !field.value.trim();
        save.disabled = this.busy || field.value.trim() === this.saved;
      };
      field.addEventListener("input", refresh);
      refresh();
      return;
    }
    const summary = make(doc, "div", "gitpub-summary");
    summary.append(
      make(doc, "strong", "gitpub-repo", repositoryDisplayName(this.saved)),
      make(doc, "span", "gitpub-configured", "Konfiguriert für diesen Vault"),
    );
    this.body.append(
      summary,
      make(
        doc,
        "p",
        "gitpub-note",
        "Nur ausgewählte öffentliche Schlüssel werden veröffentlicht. Abwählen und erneut synchronisieren entfernt die eigene Datei wieder.",
      ),
    );
    const keys = this.publisher.loadedKeys(this.vault.id);
    if (keys.length === 0) {
      this.body.append(make(doc, "p", "gitpub-empty", "In diesem Vault sind keine öffentlichen Schlüssel verfügbar."));
    } else {
      const list = make(doc, "div", "gitpub-keys");
      for (const k of keys) {
        const id = selectionId(k);
        const row = make(doc, "label", "gitpub-key");
        const box = make(doc, "input");
        box.type = "checkbox";
        box.checked = this.selection.has(id);
        box.disabled = this.busy;
        box.dataset.key = id;
        box.addEventListener("change", () => {
          if (box.checked) this.selection.add(id);
          else this.selection.delete(id);
        });
        row.append(box, dataText(doc, "span", "gitpub-key-name", k.name), make(doc, "span", "gitpub-key-type", k.keyType));
        list.append(row);
      }
      this.body.append(list);
    }
    act("Testen", "gitpub-test", () => {
      void this.run(async () => {
        await TestGitPublicKeysRepo(this.saved);
        return "Repository erreichbar.";
      });
    });
    act("Synchronisieren", "gitpub-sync primary", () => {
      const chosen = keys.map(selectionId).filter((id) => this.selection.has(id));
      void this.run(async () => {
        await this.publisher.syncGitRepository(this.vault.id, chosen);
        return "Öffentliche Schlüssel abgeglichen.";
      });
    });
    act("Bearbeiten", "gitpub-edit", () => {
      this.editing = true;
      this.render();
      this.body.querySelector<HTMLInputElement>("input[type=text]")?.focus();
    });
  }
}
