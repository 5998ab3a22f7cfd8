// The menu under the Vaults tab's "⌄": choose, order, rename, delete,
// create and lock vaults. Vault names may come from a shared vault and go
// in as text only.

import type { VaultStatus } from "../core/bindings.gen";
import { appendParts, button, input, make } from "../core/dom";
import { vaultSummary } from "./hostlist";

export interface VaultMenuHandlers {
  onSelect(id: string): void;
  onCreate(name: string): void;
  // Returns the list in its new order.
  onMove(id: string, step: -1 | 1): VaultStatus[];
  onRename?(id: string, name: string): void;
  onDelete?(id: string): void;
  onLockAll(): void;
}

export class VaultMenu {
  private readonly panel: HTMLElement;
  private anchor: HTMLElement | null = null;
  private list: VaultStatus[] = [];
  private active = "";
  private editing = "";
  private creating = false;
  private draft = "";
  private readonly onDown = (ev: MouseEvent) => {
    const t = ev.target;
    if (!(t instanceof Node) || this.panel.contains(t) || this.anchor?.contains(t)) return;
    this.close();
  };

  constructor(
    private readonly doc: Document,
    private readonly h: VaultMenuHandlers,
  ) {
    this.panel = make(doc, "div", "vaultmenu");
    this.panel.hidden = true;
    doc.body.append(this.panel);
  }

  get isOpen(): boolean {
    return !this.panel.hidden;
  }

  currentVaults(): VaultStatus[] {
    return this.list;
  }

  openAt(anchor: HTMLElement, vaults: VaultStatus[], active: string): void {
    this.anchor = anchor;
    this.editing = "";
    this.creating = false;
    this.draft = "";
    this.update(vaults, active);
    const r = anchor.getBoundingClientRect();
    this.panel.style.left = `${Math.round(r.left)}px`;
    this.panel.style.top = `${Math.round(r.bottom + 4)}px`;
    this.panel.hidden = false;
    this.doc.addEventListener("mousedown", this.onDown, true);
  }

  update(vaults: VaultStatus[], active: string): void {
    this.list = vaults;
    this.active = active;
    this.render();
  }

  close(): void {
    this.panel.hidden = true;
    this.editing = "";
    this.creating = false;
    this.doc.removeEventListener("mousedown", this.onDown, true);
  }

  private render(): void {
    const doc = this.doc;
    const draftField = this.panel.querySelector<HTMLInputElement>(".vaultmenu-create-field");
    if (draftField) this.draft = draftField.value;
    const rows = this.list.map((v, i) => {
      const row = make(doc, "div", "vaultmenu-row");
      const name = v.name.trim();
      if (this.editing === v.id) {
        const form = make(doc, "form", "vaultmenu-rename");
        const field = input(doc, "text", "", v.name);
        field.setAttribute("aria-label", "Vaultname");
        form.append(field);
        form.addEventListener("submit", (ev) => {
          ev.preventDefault();
          const next = field.value.trim();
          if (!next) return;
          this.close();
          this.h.onRename?.(v.id, next);
        });
        row.append(form);
        queueMicrotask(() => {
          field.focus();
          field.select();
        });
      } else {
        const item = button(doc, "", "vaultmenu-item", () => {
          this.close();
          this.h.onSelect(v.id);
        });
        appendParts(item, v.pendingAccess ? [{ data: name }, " · ", "Zugriff wird vorbereitet"] : { data: name });
        if (v.id === this.active) item.classList.add("vaultmenu-active");
        if (v.pendingAccess) {
          item.disabled = true;
          item.title = "Der Vault wurde mit dir geteilt. Ein berechtigtes Gerät stellt den Schlüssel automatisch bereit.";
        } else item.title = v.unlocked ? "Entsperrt" : "Gesperrt";
        row.append(item);
      }
      const action = (label: string, title: string, aria: string, cls: string, onClick: () => void) => {
        const b = button(doc, label, `vaultmenu-action ${cls}`.trim(), onClick);
        b.title = title;
        b.setAttribute("aria-label", aria);
        return b;
      };
      if (!v.pendingAccess) {
        if (this.h.onRename) {
          row.append(
            action("✎", "Vault umbenennen", `${name} umbenennen`, "", () => {
              this.editing = v.id;
              this.render();
            }),
          );
        }
        if (this.h.onDelete) {
          const del = this.h.onDelete;
          row.append(
            action("×", "Vault löschen", `${name} löschen`, "vaultmenu-action-danger", () => {
              this.close();
              del(v.id);
            }),
          );
        }
      }
      const up = action("↑", `${name} nach oben verschieben`, `${name} nach oben verschieben`, "vaultmenu-up", () => this.move(v.id, -1));
      up.disabled = i === 0;
      const down = action("↓", `${name} nach unten verschieben`, `${name} nach unten verschieben`, "vaultmenu-down", () => this.move(v.id, 1));
      down.disabled = i === this.list.length - 1;
      row.append(up, down);
      return row;
    });
    const state = make(doc, "p", "vaultmenu-state", vaultSummary(this.list));
    const rule = make(doc, "hr", "vaultmenu-rule");
    let create: HTMLElement;
    if (this.creating) {
      const form = make(doc, "form", "vaultmenu-create");
      const field = input(doc, "text", "Name des neuen Vaults", this.draft);
      field.classList.add("vaultmenu-create-field");
      form.append(field);
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        const name = field.value.trim();
        this.close();
        this.h.onCreate(name);
      });
      create = form;
      queueMicrotask(() => field.focus());
    } else {
      create = button(doc, "Vault anlegen …", "vaultmenu-new", () => {
        this.creating = true;
        this.render();
      });
    }
    const lock = button(doc, "Alle sperren", "vaultmenu-lock", () => {
      this.close();
      this.h.onLockAll();
    });
    lock.disabled = !this.list.some((v) => v.unlocked);
    this.panel.replaceChildren(...rows, state, rule, create, lock);
  }

  private move(id: string, step: -1 | 1): void {
    this.list = this.h.onMove(id, step);
    this.render();
  }
}
