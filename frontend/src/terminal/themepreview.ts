// Miniature terminals that show a theme in the pickers: a tile for the
// theme grids and the larger demo of the settings dialog. Only elements,
// classes and style properties are set here; the style sheets draw them.

import type { TerminalAppearance, ThemeInfo } from "./appearance";

function span(doc: Document, className: string, text?: string): HTMLSpanElement {
  const s = doc.createElement("span");
  s.className = className;
  if (text !== undefined) s.textContent = text;
  return s;
}

function setPreviewColours(el: HTMLElement, theme: ThemeInfo): void {
  const c = theme.colors;
  el.style.setProperty("--theme-preview-bg", c.background || "#101114");
  el.style.setProperty("--theme-preview-fg", c.foreground || "#e8e8e8");
  el.style.setProperty("--theme-preview-accent", c.green || theme.swatch);
  el.style.setProperty("--theme-preview-blue", c.blue || theme.swatch);
  el.style.setProperty("--theme-preview-warm", c.yellow || theme.swatch);
}

export function themePreviewTile(doc: Document, theme: ThemeInfo): HTMLSpanElement {
  const tile = span(doc, "terminal-theme-preview");
  setPreviewColours(tile, theme);
  tile.append(
    span(doc, "terminal-theme-preview-header"),
    span(doc, "terminal-theme-preview-line terminal-theme-preview-line-primary"),
    span(doc, "terminal-theme-preview-line terminal-theme-preview-line-secondary"),
    span(doc, "terminal-theme-preview-line terminal-theme-preview-line-command"),
  );
  return tile;
}

export function themeCaption(doc: Document, theme: ThemeInfo): HTMLSpanElement {
  const caption = span(doc, "terminal-theme-copy");
  const label = doc.createElement("strong");
  label.textContent = theme.label;
  // Theme names read the same in every language.
  label.dataset.i18nSkip = "";
  const variant = doc.createElement("small");
  variant.textContent = theme.variant === "light" ? "Hell" : "Dunkel";
  caption.append(label, variant);
  return caption;
}

export function settingsThemeDemo(doc: Document, theme: ThemeInfo, appearance: TerminalAppearance): HTMLDivElement {
  const demo = doc.createElement("div");
  demo.className = "settings-terminal-theme-demo";
  demo.setAttribute("role", "img");
  const header = doc.createElement("div");
  header.className = "settings-terminal-theme-demo-header";
  const label = span(doc, "settings-terminal-theme-demo-label", theme.label);
  label.dataset.i18nSkip = "";
  header.append(span(doc, "settings-terminal-theme-demo-dots"), label);
  const body = doc.createElement("div");
  body.className = "settings-terminal-theme-demo-body";
  const line = (...parts: Node[]) => {
    const l = doc.createElement("div");
    l.className = "settings-terminal-theme-demo-line";
    l.append(...parts);
    return l;
  };
  const prompt = span(doc, "settings-terminal-theme-demo-prompt", "alex@velmorane ~ $");
  const second = span(doc, "settings-terminal-theme-demo-prompt", "production ~ $");
  const command = doc.createElement("b");
  command.textContent = "git status";
  const cursor = span(doc, "settings-terminal-theme-demo-cursor");
  cursor.setAttribute("aria-hidden", "true");
  body.append(
    line(prompt, doc.createTextNode(" ssh production")),
    line(span(doc, "settings-terminal-theme-demo-ok", "✓ Verbindung hergestellt")),
    line(second, doc.createTextNode(" "), command, cursor),
  );
  // The sample lines are terminal text, not interface text.
  for (const el of [prompt, second, command]) el.dataset.i18nSkip = "";
  demo.append(header, body);
  updateSettingsThemeDemo(demo, theme, appearance);
  return demo;
}

export function updateSettingsThemeDemo(demo: HTMLElement, theme: ThemeInfo, appearance: TerminalAppearance): void {
  demo.dataset.theme = theme.key;
  demo.setAttribute("aria-label", `Terminalvorschau für ${theme.label}`);
  setPreviewColours(demo, theme);
  demo.style.setProperty("--theme-preview-cursor", theme.colors.cursor || theme.swatch);
  demo.style.setProperty("--terminal-demo-font-size", `${appearance.fontSize}px`);
  demo.style.fontFamily = appearance.fontFamily;
  demo.classList.toggle("settings-terminal-theme-demo-cursor-blink", appearance.cursorBlink);
  const label = demo.querySelector(".settings-terminal-theme-demo-label");
  if (label) label.textContent = theme.label;
}
