// The settings dialog's three terminal panels: fixed facts about the
// terminal, the fixed shortcut list, and the terminal half of the
// appearance panel with its live preview. The dialog frame mounts them
// with its own section builders.

import { FONT_STACKS, normalizeAppearance, THEME_ORDER, THEMES, themeInfo, type TerminalAppearance } from "./appearance";
import { settingsThemeDemo, themeCaption, themePreviewTile, updateSettingsThemeDemo } from "./themepreview";

// The frame's builders for sections, facts and labelled controls.
export interface SettingsBuilders {
  emptySection(title: string, hint?: string): HTMLElement;
  settingFact(label: string, value: string): HTMLElement;
  settingControl(label: string, control: HTMLElement): HTMLElement;
}

export interface AppearanceBindings {
  TerminalAppearance(): TerminalAppearance;
  SetTerminalAppearance(appearance: TerminalAppearance): void;
}

const facts: ReadonlyArray<[string, string]> = [
  ["Zwischenablage", "Strg+Shift+C kopiert, Strg+Shift+V fügt ein"],
  ["Lokales Auto-Fill", "Vorschläge entstehen automatisch aus der lokalen Befehls- und Shell-Wissensbasis; übernommen wird nie automatisch"],
  ["Wiederverbinden", "Unterbrochene SSH-Sitzungen können direkt aus dem Tab wiederbelebt werden"],
  ["Befehlsverlauf", "Bleibt nur für den laufenden App-Start im Speicher"],
];

export const SHORTCUT_ROWS: ReadonlyArray<[string, string]> = [
  ["Befehlspalette", "Strg+K"],
  ["Neuer Tab", "Strg+T"],
  ["Tab schließen", "Strg+W"],
  ["Nächster / vorheriger Tab", "Strg+Tab / Strg+Shift+Tab"],
  ["Vaults / SFTP", "Strg+1 / Strg+2"],
  ["Terminal durchsuchen", "Strg+Shift+F"],
  ["KI-Hilfe öffnen", "Strg+Shift+A"],
  ["Kopieren / Einfügen", "Strg+Shift+C / Strg+Shift+V"],
  ["Port Scanner", "Strg+Shift+S"],
  ["Einstellungen", "Strg+,"],
];

export function terminalFactsPanel(b: SettingsBuilders): HTMLElement {
  const section = b.emptySection("Terminal");
  for (const [label, value] of facts) section.append(b.settingFact(label, value));
  return section;
}

export function shortcutsPanel(doc: Document, b: SettingsBuilders): HTMLElement {
  const section = b.emptySection("Shortcuts");
  const list = doc.createElement("dl");
  list.className = "settings-shortcuts";
  for (const [label, keys] of SHORTCUT_ROWS) {
    const row = doc.createElement("div");
    row.className = "settings-shortcut";
    const name = doc.createElement("dt");
    name.textContent = label;
    const key = doc.createElement("dd");
    const kbd = doc.createElement("kbd");
    kbd.textContent = keys;
    key.append(kbd);
    row.append(name, key);
    list.append(row);
  }
  const note = doc.createElement("p");
  note.className = "hint";
  note.textContent = "Die Belegung ist aktuell fest, damit Terminal- und Fensterkürzel auf allen Geräten konsistent bleiben.";
  section.append(list, note);
  return section;
}

// Every change goes to the controller at once, which applies it to every
// open terminal; the preview and the grid then show what was stored. The
// controls keep what the user entered, so a size field showing 30 stays at
// 30 while 24 is stored.
export function terminalAppearancePanel(doc: Document, b: SettingsBuilders, bindings: AppearanceBindings): HTMLElement {
  const current = () => normalizeAppearance(bindings.TerminalAppearance());
  const look = current();
  const wrap = doc.createElement("div");
  wrap.className = "settings-terminal-appearance";

  const preview = doc.createElement("div");
  preview.className = "settings-terminal-preview";
  const note = doc.createElement("p");
  note.className = "hint";
  note.textContent = "Änderungen werden sofort auf alle offenen und zukünftigen Terminals angewendet.";
  const demo = settingsThemeDemo(doc, themeInfo(look.theme), look);
  preview.append(note, demo);

  const controls = doc.createElement("div");
  controls.className = "settings-terminal-controls";
  const heading = (text: string) => {
    const h = doc.createElement("h3");
    h.className = "section-title";
    h.textContent = text;
    return h;
  };
  const grid = doc.createElement("div");
  grid.className = "settings-theme-grid";
  const mark = (theme: string) => {
    for (const el of grid.querySelectorAll<HTMLButtonElement>(".settings-theme-choice")) {
      const on = el.dataset.theme === theme;
      el.classList.toggle("active", on);
      el.setAttribute("aria-pressed", String(on));
    }
  };
  const change = (field: Partial<TerminalAppearance>) => {
    bindings.SetTerminalAppearance({ ...current(), ...field });
    const stored = current();
    updateSettingsThemeDemo(demo, themeInfo(stored.theme), stored);
    mark(stored.theme);
  };
  for (const key of THEME_ORDER) {
    const theme = THEMES.get(key)!;
    const choice = doc.createElement("button");
    choice.type = "button";
    choice.className = "settings-theme-choice";
    choice.dataset.theme = key;
    choice.setAttribute("aria-label", `${theme.label} auswählen`);
    choice.append(themePreviewTile(doc, theme), themeCaption(doc, theme));
    choice.addEventListener("click", () => change({ theme: key }));
    grid.append(choice);
  }
  mark(look.theme);

  const font = doc.createElement("select");
  font.className = "settings-terminal-font";
  for (const stack of FONT_STACKS) {
    const o = doc.createElement("option");
    o.value = stack;
    o.textContent = stack.split(",")[0]!.trim();
    font.append(o);
  }
  font.value = look.fontFamily;
  font.addEventListener("change", () => change({ fontFamily: font.value }));
  const size = doc.createElement("input");
  size.type = "number";
  size.className = "settings-terminal-size";
  size.min = "10";
  size.max = "24";
  size.value = String(look.fontSize);
  size.addEventListener("input", () => change({ fontSize: Number(size.value) }));
  const blink = doc.createElement("input");
  blink.type = "checkbox";
  blink.className = "settings-terminal-blink";
  blink.checked = look.cursorBlink;
  blink.addEventListener("change", () => change({ cursorBlink: blink.checked }));

  controls.append(
    heading("Themes"),
    grid,
    heading("Terminal"),
    b.settingControl("Schrift", font),
    b.settingControl("Textgröße", size),
    b.settingControl("Blinkender Cursor", blink),
  );
  wrap.append(preview, controls);
  return wrap;
}
