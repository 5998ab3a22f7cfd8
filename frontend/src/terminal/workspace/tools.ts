// The side panel's tools, each drawn afresh into the panel's body. Snippet
// names and commands and history rows may come from a shared vault: they go
// in as text, and nothing here ever runs a command, it is only typed.

import { button, input, make } from "../../core/dom";
import { errorText } from "../../core/status";
import { FONT_STACKS, THEME_ORDER, THEMES, type TerminalAppearance } from "../appearance";
import { themeCaption, themePreviewTile } from "../themepreview";
import type { WorkspaceBindings, WorkspaceSnippet, WorkspaceTerminal } from "./workspace";

export interface ToolContext {
  doc: Document;
  body: HTMLElement;
  session: WorkspaceTerminal;
  bindings: WorkspaceBindings;
  rerender(): void;
  close(): void;
  applyThemeSurface(): void;
}

function heading(doc: Document, text: string, ...extra: HTMLElement[]): HTMLElement {
  const h = make(doc, "div", "terminal-tools-heading");
  h.append(make(doc, "p", "terminal-tools-hint", text), ...extra);
  return h;
}

function code(doc: Document, text: string): HTMLElement {
  const c = make(doc, "code", "terminal-tools-code");
  c.textContent = text;
  return c;
}

// --- search ---

export function renderSearchTool(c: ToolContext): void {
  const { doc, session } = c;
  const field = input(doc, "search", "Scrollback durchsuchen …");
  field.className = "terminal-search-field";
  const result = make(doc, "p", "terminal-search-result", "Suchbegriff eingeben");
  const find = (backwards: boolean) => {
    if (field.value === "") session.clearSearch();
    else session.find(field.value, backwards);
  };
  session.onSearchResults((r) => {
    if (field.value === "") result.textContent = "Suchbegriff eingeben";
    else result.textContent = r.resultCount > 0 ? `${r.resultIndex + 1} von ${r.resultCount}` : "Keine Treffer";
  });
  field.addEventListener("input", () => find(false));
  field.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      find(ev.shiftKey);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      c.close();
    }
  });
  const previous = button(doc, "↑", "terminal-search-previous", () => find(true));
  previous.title = "Vorheriger Treffer";
  const next = button(doc, "↓", "terminal-search-next", () => find(false));
  next.title = "Nächster Treffer";
  const row = make(doc, "div", "terminal-search-row");
  row.append(field, previous, next);
  c.body.replaceChildren(row, result);
  field.focus();
}

// --- snippets ---

export function renderSnippetsTool(c: ToolContext): void {
  const { doc, bindings } = c;
  const add = button(doc, "+ Neu", "terminal-tools-action", () => renderSnippetForm(c, null));
  const list = make(doc, "div", "terminal-tools-list");
  const snippets = bindings.snippets.list();
  if (snippets.length === 0) list.append(make(doc, "p", "terminal-tools-empty", "Noch keine Snippets."));
  for (const s of snippets) {
    const row = make(doc, "div", "terminal-tools-row terminal-snippet");
    const use = button(doc, "", "terminal-tools-item", () => {
      c.session.paste(s.command);
      bindings.onStatus(`Snippet „${s.name}“ eingefügt.`);
    });
    const name = make(doc, "span", "terminal-tools-item-title");
    name.textContent = s.name;
    name.dataset.i18nSkip = "";
    use.append(name, code(doc, s.command));
    const edit = button(doc, "Bearbeiten", "terminal-tools-small", () => renderSnippetForm(c, s));
    const remove = button(doc, "Entfernen", "terminal-tools-small", () => {
      bindings.snippets.remove(s.id);
      c.rerender();
    });
    const actions = make(doc, "div", "terminal-tools-row-actions");
    actions.append(edit, remove);
    row.append(use, actions);
    list.append(row);
  }
  c.body.replaceChildren(heading(doc, "Ein Klick fügt ein Snippet ein, führt es aber nicht aus.", add), list);
}

function renderSnippetForm(c: ToolContext, editing: WorkspaceSnippet | null): void {
  const { doc, bindings } = c;
  const form = make(doc, "form", "terminal-snippet-form");
  const title = make(doc, "h3", "terminal-tools-subtitle", editing ? "Snippet bearbeiten" : "Snippet anlegen");
  const name = input(doc, "text", "", editing?.name ?? "");
  name.maxLength = 80;
  const command = make(doc, "textarea", "terminal-snippet-command");
  command.rows = 6;
  command.spellcheck = false;
  command.value = editing?.command ?? "";
  const field = (label: string, control: HTMLElement) => {
    const l = make(doc, "label", "terminal-tools-field");
    l.append(make(doc, "span", "", label), control);
    return l;
  };
  const error = make(doc, "p", "terminal-tools-error");
  error.setAttribute("role", "alert");
  const cancel = button(doc, "Abbrechen", "terminal-tools-small", () => c.rerender());
  const save = make(doc, "button", "terminal-tools-action primary", "Speichern");
  save.type = "submit";
  const actions = make(doc, "div", "terminal-tools-form-actions");
  actions.append(cancel, save);
  form.append(title, field("Name", name), field("Befehl oder Skript", command), error, actions);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    try {
      bindings.snippets.save({ ...(editing ? { id: editing.id } : {}), name: name.value, command: command.value });
    } catch (err) {
      error.textContent = errorText(err);
      return;
    }
    c.rerender();
  });
  c.body.replaceChildren(form);
  name.focus();
}

// --- history ---

export function renderHistoryTool(c: ToolContext): void {
  const { doc, bindings } = c;
  const clear = button(doc, "Leeren", "terminal-tools-small", () => {
    bindings.history.clear();
    c.rerender();
  });
  const list = make(doc, "div", "terminal-tools-list");
  const entries = bindings.history.list();
  if (entries.length === 0) list.append(make(doc, "p", "terminal-tools-empty", "Noch keine sicher erkannten Befehle."));
  for (const e of entries) {
    const row = button(doc, "", "terminal-tools-item terminal-history-entry", () => {
      c.session.paste(e.command);
      bindings.onStatus("Befehl aus dem Verlauf eingefügt.");
    });
    const target = make(doc, "span", "terminal-tools-item-meta");
    target.textContent = e.target;
    target.dataset.i18nSkip = "";
    row.append(code(doc, e.command), target);
    list.append(row);
  }
  c.body.replaceChildren(heading(doc, "Nur dieser App-Lauf; wird nicht dauerhaft gespeichert.", clear), list);
}

// --- appearance (this tab only) ---

export function renderAppearanceTool(c: ToolContext): void {
  const { doc, bindings } = c;
  const look = bindings.appearance();
  const change = (field: Partial<TerminalAppearance>) => bindings.onAppearance({ ...bindings.appearance(), ...field });
  const parts: HTMLElement[] = [
    make(doc, "h3", "terminal-tools-subtitle", "Darstellung · Nur für diesen Tab"),
    make(doc, "p", "terminal-tools-hint terminal-appearance-scope", `Temporär bis zum Schließen des Tabs · Basis: ${bindings.appearanceBaseLabel()}`),
  ];
  if (bindings.hasAppearanceOverride()) {
    parts.push(
      button(doc, "Tab-Einstellung zurücksetzen", "terminal-tools-small terminal-appearance-reset", () => {
        bindings.onAppearanceReset();
        c.applyThemeSurface();
        c.rerender();
      }),
    );
  }

  const blocks = make(doc, "label", "terminal-tools-check terminal-command-blocks-switch");
  const blocksBox = input(doc, "checkbox");
  blocksBox.checked = bindings.commandBlocksEnabled();
  blocksBox.addEventListener("change", () => bindings.onCommandBlocks(blocksBox.checked));
  blocks.append(blocksBox, make(doc, "span", "", "Befehlsblöcke (Beta)"));
  parts.push(blocks, make(doc, "p", "terminal-tools-hint", "Ab der nächsten SSH-Verbindung session-only aktiv. Keine Änderungen an Shell-Profilen."));

  const grid = make(doc, "div", "terminal-theme-grid");
  for (const key of THEME_ORDER) {
    const theme = THEMES.get(key)!;
    const active = key === look.theme;
    const b = button(doc, "", "terminal-theme", () => {
      change({ theme: key });
      c.applyThemeSurface();
      c.rerender();
    });
    b.classList.toggle("terminal-theme-active", active);
    b.setAttribute("aria-pressed", String(active));
    b.setAttribute("aria-label", `${theme.label} auswählen`);
    b.dataset.theme = key;
    b.append(themePreviewTile(doc, theme), themeCaption(doc, theme));
    grid.append(b);
  }
  parts.push(grid);

  const font = make(doc, "select", "terminal-appearance-font");
  for (const stack of FONT_STACKS) {
    const o = make(doc, "option", "", stack.split(",")[0]!.trim());
    o.value = stack;
    font.append(o);
  }
  font.value = look.fontFamily;
  font.addEventListener("change", () => change({ fontFamily: font.value }));

  const size = input(doc, "range");
  size.className = "terminal-appearance-size";
  size.min = "10";
  size.max = "24";
  size.value = String(look.fontSize);
  const shown = make(doc, "output", "terminal-appearance-size-value", `${look.fontSize} px`);
  size.addEventListener("input", () => {
    shown.textContent = `${size.value} px`;
    change({ fontSize: Number(size.value) });
  });
  const sizeRow = make(doc, "span", "terminal-appearance-size-row");
  sizeRow.append(size, shown);

  const blink = input(doc, "checkbox");
  blink.className = "terminal-appearance-blink";
  blink.checked = look.cursorBlink;
  blink.addEventListener("change", () => change({ cursorBlink: blink.checked }));

  const control = (label: string, el: HTMLElement, className = "terminal-tools-field") => {
    const l = make(doc, "label", className);
    l.append(make(doc, "span", "", label), el);
    return l;
  };
  parts.push(control("Schrift", font), control("Größe", sizeRow), control("Blinkender Cursor", blink, "terminal-tools-check"));
  c.body.replaceChildren(...parts);
}
