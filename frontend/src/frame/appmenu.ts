// The app menu behind the "☰" button: every function of the main window,
// grouped, with the shortcut that reaches it as well.

import { localeChangedEvent, pickText, type TextPair } from "../core/i18n";
import { isMac, shortcutLabel } from "./shortcuts";

export type AppMenuAction =
  | "palette"
  | "new-tab"
  | "vaults"
  | "sftp"
  | "local"
  | "telnet"
  | "serial"
  | "shared"
  | "scanner"
  | "activity"
  | "tour"
  | "settings"
  | "quit";

type Group = "workspace" | "connections" | "velmorane" | "quit";

interface Entry {
  id: AppMenuAction;
  group: Group;
  label: TextPair;
  shortcut?: string;
}

const groups: ReadonlyArray<[Group, TextPair]> = [
  ["workspace", { en: "Workspace", de: "Arbeitsbereich" }],
  ["connections", { en: "Connections & tools", de: "Verbindungen & Werkzeuge" }],
  ["velmorane", { en: "Velmorane", de: "Velmorane" }],
  ["quit", { en: "Application", de: "Anwendung" }],
];

export const appMenuEntries: readonly Entry[] = [
  { id: "palette", group: "workspace", label: { en: "Command palette", de: "Befehlspalette" }, shortcut: "Ctrl+K" },
  { id: "new-tab", group: "workspace", label: { en: "New connection", de: "Neue Verbindung" }, shortcut: "Ctrl+T" },
  { id: "vaults", group: "workspace", label: { en: "Vaults", de: "Vaults" }, shortcut: "Ctrl+1" },
  { id: "sftp", group: "workspace", label: { en: "SFTP", de: "SFTP" }, shortcut: "Ctrl+2" },
  { id: "local", group: "connections", label: { en: "Local terminal", de: "Lokales Terminal" } },
  { id: "telnet", group: "connections", label: { en: "Telnet connection", de: "Telnet-Verbindung" } },
  { id: "serial", group: "connections", label: { en: "Serial connection", de: "Serielle Verbindung" } },
  { id: "shared", group: "connections", label: { en: "Shared sessions", de: "Shared Sessions" } },
  { id: "scanner", group: "connections", label: { en: "Port scanner", de: "Port Scanner" }, shortcut: "Ctrl+Shift+S" },
  { id: "activity", group: "velmorane", label: { en: "Activity overlay", de: "Aktivitäts-Overlay" } },
  { id: "tour", group: "velmorane", label: { en: "System tour", de: "Systemtour" } },
  { id: "settings", group: "velmorane", label: { en: "Settings", de: "Einstellungen" }, shortcut: "Ctrl+," },
  { id: "quit", group: "quit", label: { en: "Quit Velmorane", de: "Velmorane beenden" } },
];

const heading: TextPair = { en: "Velmorane", de: "Velmorane" };
const headingLine: TextPair = { en: "Navigation and tools", de: "Navigation und Werkzeuge" };

// Until the panel has been measured once.
const assumedWidth = 294;
const margin = 8;

export class AppMenu {
  private readonly doc: Document;
  private readonly win: Window;
  private readonly button: HTMLButtonElement;
  private readonly panel: HTMLElement;
  // Every pair-labelled element with its pair, re-picked on a language change.
  private readonly labelled: Array<[HTMLElement, TextPair]> = [];
  private readonly onDocClick = (ev: MouseEvent) => {
    if (ev.target instanceof Node && this.panel.contains(ev.target)) return;
    this.close();
  };
  private readonly onLocale = () => {
    for (const [el, pair] of this.labelled) el.textContent = pickText(pair);
  };

  constructor(wrap: HTMLElement, handlers: Record<AppMenuAction, () => void>) {
    const button = wrap.querySelector<HTMLButtonElement>("#menu");
    if (!button) throw new Error("AppMenu: #menu fehlt");
    this.button = button;
    this.doc = wrap.ownerDocument;
    this.win = this.doc.defaultView!;
    const mac = isMac(this.doc);
    const make = (tag: string, className: string, pair?: TextPair) => {
      const el = this.doc.createElement(tag);
      el.className = className;
      if (pair) {
        el.textContent = pickText(pair);
        this.labelled.push([el, pair]);
      }
      return el;
    };

    const panel = (this.panel = make("div", "appmenu"));
    panel.setAttribute("role", "menu");
    panel.hidden = true;
    const head = make("div", "appmenu-head");
    head.append(make("div", "appmenu-title", heading), make("div", "appmenu-line", headingLine));
    panel.append(head);
    for (const [group, title] of groups) {
      const section = make("section", "appmenu-section");
      section.dataset.group = group;
      section.append(make("h3", "appmenu-heading", title));
      for (const entry of appMenuEntries.filter((e) => e.group === group)) {
        const item = make("button", "appmenu-item") as HTMLButtonElement;
        item.type = "button";
        item.dataset.action = entry.id;
        item.setAttribute("role", "menuitem");
        item.append(make("span", "appmenu-label", entry.label));
        if (entry.shortcut) {
          const keys = make("kbd", "appmenu-shortcut");
          keys.textContent = shortcutLabel(entry.shortcut, mac);
          keys.dataset.i18nSkip = "";
          item.append(keys);
        }
        item.addEventListener("click", () => {
          this.close();
          handlers[entry.id]();
        });
        section.append(item);
      }
      panel.append(section);
    }
    this.doc.body.append(panel);

    button.addEventListener("click", (ev) => {
      ev.stopPropagation();
      if (this.isOpen) this.close();
      else this.open();
    });
    this.doc.addEventListener("click", this.onDocClick);
    this.win.addEventListener(localeChangedEvent, this.onLocale);
  }

  get isOpen(): boolean {
    return !this.panel.hidden;
  }

  open(): void {
    this.panel.hidden = false;
    const r = this.button.getBoundingClientRect();
    const box = this.panel.getBoundingClientRect();
    const width = box.width || assumedWidth;
    const w = this.win.innerWidth;
    const h = this.win.innerHeight;
    const clamp = (v: number, max: number) => Math.max(margin, Math.min(v, max));
    this.panel.style.left = `${clamp(r.left, w - width - margin)}px`;
    this.panel.style.top = `${clamp(r.bottom + 4, h - box.height - margin)}px`;
  }

  close(): void {
    this.panel.hidden = true;
  }

  dispose(): void {
    this.doc.removeEventListener("click", this.onDocClick);
    this.win.removeEventListener(localeChangedEvent, this.onLocale);
    this.panel.remove();
  }
}
