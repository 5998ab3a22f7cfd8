// The window's keyboard shortcuts. Ctrl carries them (Command on macOS) and
// Alt never does, so no key combination a terminal program reads is taken
// from it; while a dialog is open the shortcuts are swallowed, so that a key
// meant for the window reaches neither the dialog nor the terminal beneath.

export type ShortcutAction =
  | "command-palette"
  | "new-tab"
  | "close-tab"
  | "next-tab"
  | "previous-tab"
  | "vaults"
  | "sftp"
  | "settings"
  | "terminal-search"
  | "terminal-ai"
  | "port-scanner";

export type ShortcutKey = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

// Keys that count only without Shift, and those that count only with it.
const plain: Readonly<Record<string, ShortcutAction>> = {
  k: "command-palette",
  t: "new-tab",
  w: "close-tab",
  "1": "vaults",
  "2": "sftp",
  ",": "settings",
};
const shifted: Readonly<Record<string, ShortcutAction>> = {
  f: "terminal-search",
  a: "terminal-ai",
  s: "port-scanner",
};

export function resolveShortcut(ev: ShortcutKey, mac: boolean): ShortcutAction | null {
  const modifier = mac ? ev.metaKey && !ev.ctrlKey : ev.ctrlKey && !ev.metaKey;
  if (!modifier || ev.altKey) return null;
  if (ev.key === "Tab") return ev.shiftKey ? "previous-tab" : "next-tab";
  const key = ev.key.length === 1 ? ev.key.toLowerCase() : "";
  if (!key) return null;
  return (ev.shiftKey ? shifted[key] : plain[key]) ?? null;
}

// Labels are written with Ctrl; macOS shows its Command key instead.
export function shortcutLabel(label: string, mac: boolean): string {
  if (!mac) return label;
  return label === "Ctrl" ? "Cmd" : label.replace("Ctrl+", "Cmd+");
}

export function isMac(doc: Document): boolean {
  return doc.documentElement.dataset.platform === "darwin";
}

// A modal piece of the page that keeps the window's shortcuts quiet.
export function modalPresent(doc: Document): boolean {
  const lock = doc.querySelector<HTMLElement>("#lock-overlay");
  if (lock && !lock.hidden) return true;
  if (doc.querySelector(".dialog-overlay, .settingscard-overlay, .hostkeycard-overlay, .wizard-overlay")) return true;
  for (const selector of [".scanner-overlay", ".system-tour-layer"]) {
    for (const el of doc.querySelectorAll<HTMLElement>(selector)) if (!el.hidden) return true;
  }
  return false;
}

export interface ShortcutTarget {
  paletteOpen(): boolean;
  openPalette(): void;
  closePalette(): void;
  closeMenu(): void;
  run(action: Exclude<ShortcutAction, "command-palette">): void;
}

export type ShortcutHandler = (ev: KeyboardEvent) => boolean;

// Key event → whether it was consumed.
export function shortcutHandler(doc: Document, target: ShortcutTarget): ShortcutHandler {
  return (ev) => {
    const action = resolveShortcut(ev, isMac(doc));
    if (!action) return false;
    ev.preventDefault();
    ev.stopPropagation();
    target.closeMenu();
    if (action === "command-palette") {
      if (target.paletteOpen()) target.closePalette();
      else if (!modalPresent(doc)) target.openPalette();
      return true;
    }
    if (target.paletteOpen() || modalPresent(doc)) return true;
    target.run(action);
    return true;
  };
}

type ShortcutDocument = Document & { __velmoraneShortcutHandler?: (ev: KeyboardEvent) => void };

// One handler per document: installing again replaces the previous one.
export function installShortcuts(doc: Document, handler: ShortcutHandler): () => void {
  const d = doc as ShortcutDocument;
  if (d.__velmoraneShortcutHandler) doc.removeEventListener("keydown", d.__velmoraneShortcutHandler);
  const listener = (ev: KeyboardEvent) => void handler(ev);
  d.__velmoraneShortcutHandler = listener;
  doc.addEventListener("keydown", listener);
  return () => {
    doc.removeEventListener("keydown", listener);
    if (d.__velmoraneShortcutHandler === listener) delete d.__velmoraneShortcutHandler;
  };
}
