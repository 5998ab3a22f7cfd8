// The command palette (Ctrl+K): searches actions, open tabs, saved hosts and
// recent connections. Items are asked for afresh at every opening, so the
// palette always lists what the window holds now.

import { registerDialog } from "../core/dialogs";
import { pickText, type TextPair } from "../core/i18n";
import { matchPalette, paletteKinds, type PaletteItem, type PaletteKind } from "./palettematch";

const placeholder: TextPair = { en: "Search host, tab, or action …", de: "Host, Tab oder Aktion suchen …" };
const hint: TextPair = { en: "↑↓ select  ·  Enter open  ·  Esc close", de: "↑↓ auswählen  ·  Enter öffnen  ·  Esc schließen" };
const empty: TextPair = { en: "No matching command.", de: "Kein passender Befehl." };
const headings: Record<PaletteKind, TextPair> = {
  action: { en: "Actions", de: "Aktionen" },
  tab: { en: "Open tabs", de: "Offene Tabs" },
  host: { en: "Hosts", de: "Hosts" },
  history: { en: "History", de: "Verlauf" },
};

export class CommandPalette {
  private overlay: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;
  private items: PaletteItem[] = [];
  private shown: PaletteItem[] = [];
  private rows: HTMLElement[] = [];
  private selected = 0;
  private list: HTMLElement | null = null;
  private readonly doc: Document;

  constructor(
    private readonly root: HTMLElement,
    private readonly provideItems: () => PaletteItem[],
    private readonly onError: (text: string) => void,
  ) {
    this.doc = root.ownerDocument;
  }

  get isOpen(): boolean {
    return this.overlay?.isConnected ?? false;
  }

  toggle(): void {
    if (this.isOpen) this.close();
    else this.open();
  }

  open(): void {
    if (this.isOpen) return;
    const doc = this.doc;
    this.items = this.provideItems();
    const overlay = (this.overlay = doc.createElement("div"));
    overlay.className = "command-overlay";
    const panel = doc.createElement("div");
    panel.className = "command-palette";
    panel.setAttribute("role", "dialog");
    const search = doc.createElement("input");
    search.type = "text";
    search.className = "command-search";
    search.placeholder = pickText(placeholder);
    search.autocomplete = "off";
    search.spellcheck = false;
    const list = (this.list = doc.createElement("div"));
    list.className = "command-list";
    list.setAttribute("role", "listbox");
    const foot = doc.createElement("div");
    foot.className = "command-hint";
    foot.textContent = pickText(hint);
    panel.append(search, list, foot);
    overlay.append(panel);

    search.addEventListener("input", () => this.filter(search.value));
    search.addEventListener("keydown", (ev) => {
      if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        this.select(this.selected + (ev.key === "ArrowDown" ? 1 : -1));
      } else if (ev.key === "Enter") {
        ev.preventDefault();
        this.runSelected();
      }
    });
    this.root.append(overlay);
    // The overlay's own mouse-down closes, as a press on the backdrop.
    this.dismiss = registerDialog(
      overlay,
      panel,
      () => {
        overlay.remove();
        if (this.overlay === overlay) this.overlay = null;
      },
      { closeButton: false },
    );
    this.filter("");
    search.focus();
  }

  close(): void {
    const dismiss = this.dismiss;
    this.dismiss = null;
    dismiss?.();
  }

  private filter(query: string): void {
    const doc = this.doc;
    const list = this.list!;
    this.shown = matchPalette(this.items, query);
    this.rows = [];
    list.replaceChildren();
    if (this.shown.length === 0) {
      const none = doc.createElement("div");
      none.className = "command-empty";
      none.textContent = pickText(empty);
      list.append(none);
    }
    for (const kind of paletteKinds) {
      const ofKind = this.shown.filter((i) => i.kind === kind);
      if (ofKind.length === 0) continue;
      const head = doc.createElement("div");
      head.className = "command-section";
      head.textContent = pickText(headings[kind]);
      list.append(head);
      for (const item of ofKind) {
        const at = this.rows.length;
        const row = doc.createElement("button");
        row.type = "button";
        row.className = "command-item";
        row.dataset.id = item.id;
        row.setAttribute("role", "option");
        const text = doc.createElement("span");
        text.className = "command-text";
        const title = doc.createElement("span");
        title.className = "command-title";
        title.textContent = item.title;
        text.append(title);
        if (item.subtitle) {
          const sub = doc.createElement("span");
          sub.className = "command-subtitle";
          sub.textContent = item.subtitle;
          // A saved host's subtitle is its address.
          if (item.kind === "host") sub.dataset.i18nSkip = "";
          text.append(sub);
        }
        row.append(text);
        if (item.shortcut) {
          const keys = doc.createElement("kbd");
          keys.className = "command-shortcut";
          keys.dataset.i18nSkip = "";
          keys.textContent = item.shortcut;
          row.append(keys);
        }
        // Host and tab names come from outside: never translated.
        if (item.kind !== "action") title.dataset.i18nSkip = "";
        row.addEventListener("mousemove", () => this.select(at, false));
        row.addEventListener("click", () => {
          this.select(at, false);
          this.runSelected();
        });
        list.append(row);
        this.rows.push(row);
      }
    }
    this.select(0);
  }

  private select(index: number, scroll = true): void {
    const n = this.rows.length;
    if (n === 0) return;
    this.selected = ((index % n) + n) % n;
    this.rows.forEach((row, at) => {
      const on = at === this.selected;
      row.classList.toggle("selected", on);
      row.setAttribute("aria-selected", String(on));
    });
    if (scroll) this.rows[this.selected]!.scrollIntoView?.({ block: "nearest" });
  }

  private runSelected(): void {
    const item = this.shown[this.selected];
    if (!item) return;
    this.close();
    const fail = (err: unknown) => this.onError(`Befehl fehlgeschlagen: ${err instanceof Error ? err.message : String(err)}`);
    try {
      const result = item.run();
      if (result && typeof (result as Promise<unknown>).then === "function") (result as Promise<unknown>).catch(fail);
    } catch (err) {
      fail(err);
    }
  }
}
