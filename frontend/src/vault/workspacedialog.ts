// The dialog that creates or edits a workspace from the New-Tab page: a
// name and one toggle per host the workspace may hold.

import type { SavedHost } from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { currentLocale, type Locale } from "../core/i18n";
import { button, dataText, input, make } from "../core/dom";
import { compareLabels, displayForm, tile } from "./hostview";
import type { HostReference, Workspace } from "./portable";

export interface WorkspaceDraft {
  id?: string;
  name: string;
  hosts: HostReference[];
}

const refKey = (r: { vaultId: string; uuid: string }) => `${r.vaultId}\u0000${r.uuid}`;

// Today's date in the chosen language's short form. The name is a value
// the user keeps, not a text the translator turns around later.
export function defaultWorkspaceName(now: Date, locale: Locale = currentLocale()): string {
  return `Workspace ${new Intl.DateTimeFormat(locale, { dateStyle: "short" }).format(now)}`;
}

interface Candidate {
  key: string;
  ref: HostReference;
  host: SavedHost | null;
}

// The workspace's own hosts and every loaded saved host, once each, by
// label in German order.
export function workspaceCandidates(workspace: Workspace | null, hosts: readonly SavedHost[]): Candidate[] {
  const byKey = new Map<string, Candidate>();
  for (const ref of workspace?.hosts ?? []) byKey.set(refKey(ref), { key: refKey(ref), ref, host: null });
  for (const h of hosts) {
    const key = refKey(h);
    byKey.set(key, { key, ref: { vaultId: h.vaultId, uuid: h.uuid, label: h.label }, host: h });
  }
  return [...byKey.values()].sort((a, b) => compareLabels(a.ref.label, b.ref.label));
}

// The workspace's hosts keep their order; other chosen saved hosts follow
// in the order they were loaded.
export function chosenHosts(workspace: Workspace | null, hosts: readonly SavedHost[], chosen: ReadonlySet<string>): HostReference[] {
  const loaded = new Map(hosts.map((h) => [refKey(h), h] as const));
  const out: HostReference[] = [];
  const taken = new Set<string>();
  for (const ref of workspace?.hosts ?? []) {
    const key = refKey(ref);
    if (!chosen.has(key)) continue;
    const h = loaded.get(key);
    out.push(h ? { vaultId: h.vaultId, uuid: h.uuid, label: h.label } : ref);
    taken.add(key);
  }
  for (const h of hosts) {
    const key = refKey(h);
    if (chosen.has(key) && !taken.has(key)) out.push({ vaultId: h.vaultId, uuid: h.uuid, label: h.label });
  }
  return out;
}

export interface WorkspaceDialogOptions {
  workspace: Workspace | null;
  hosts: readonly SavedHost[];
  // Keys ("<vaultId>\0<uuid>") chosen at the start of a new workspace.
  preselected: ReadonlySet<string>;
  now?: Date;
  // Stores the draft; throws when it cannot be stored, leaving the dialog open.
  onSubmit(draft: WorkspaceDraft): void;
  onClosed?(): void;
}

export class WorkspaceDialog {
  private readonly overlay: HTMLElement;
  private readonly dismiss: () => void;

  constructor(root: HTMLElement, o: WorkspaceDialogOptions) {
    const doc = root.ownerDocument;
    const editing = o.workspace;
    const chosen = new Set<string>(editing ? editing.hosts.map(refKey) : o.preselected);
    const overlay = (this.overlay = make(doc, "div", "dialog-overlay newtab-workspace-overlay"));
    const panel = make(doc, "form", "dialog newtab-workspace-dialog");
    panel.noValidate = true;
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    const title = editing ? "Workspace bearbeiten" : "Create a workspace";
    const name = input(doc, "text", "Workspace name", editing?.name ?? defaultWorkspaceName(o.now ?? new Date()));
    name.className = "newtab-workspace-name-field";
    name.setAttribute("aria-label", "Workspace name");
    const list = make(doc, "div", "newtab-workspace-hosts");
    const submit = button(doc, "", "dialog-save primary", () => {});
    submit.type = "submit";
    const refresh = () => {
      submit.disabled = chosen.size === 0;
      submit.textContent = chosen.size === 0 ? "Verbindung auswählen" : `${editing ? "Speichern" : "Anlegen"} · ${chosen.size}`;
    };
    for (const c of workspaceCandidates(editing, o.hosts)) {
      const toggle = make(doc, "button", "newtab-workspace-host");
      toggle.type = "button";
      toggle.dataset.key = c.key;
      const text = make(doc, "span", "newtab-row-text");
      text.append(
        dataText(doc, "span", "newtab-row-label", c.ref.label),
        c.host ? dataText(doc, "span", "newtab-row-detail", displayForm(c.host)) : make(doc, "span", "newtab-row-detail", "In einem anderen Vault gespeichert"),
      );
      toggle.append(tile(doc, c.ref.label), text);
      const show = () => {
        toggle.classList.toggle("selected", chosen.has(c.key));
        toggle.setAttribute("aria-pressed", String(chosen.has(c.key)));
      };
      toggle.addEventListener("click", () => {
        if (!chosen.delete(c.key)) chosen.add(c.key);
        show();
        refresh();
      });
      show();
      list.append(toggle);
    }
    refresh();
    const buttons = make(doc, "div", "dialog-buttons");
    buttons.append(button(doc, "Abbrechen", "dialog-cancel", () => this.close()), submit);
    panel.append(
      make(doc, "h2", "dialog-title", title),
      make(doc, "p", "newtab-workspace-hint", "Verbindungen anklicken oder vorher im New Tab mit Strg/Shift auswählen."),
      name,
      list,
      buttons,
    );
    panel.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (chosen.size === 0) return;
      try {
        o.onSubmit({
          ...(editing ? { id: editing.id } : {}),
          name: name.value,
          hosts: chosenHosts(editing, o.hosts, chosen),
        });
      } catch {
        // The store's reason went to the status line; the user fixes the input here.
        return;
      }
      this.close();
    });
    overlay.append(panel);
    root.append(overlay);
    this.dismiss = registerDialog(overlay, panel, () => {
      overlay.remove();
      o.onClosed?.();
    });
    name.focus();
    name.select();
  }

  get isOpen(): boolean {
    return this.overlay.isConnected;
  }

  close(): void {
    this.dismiss();
  }
}
