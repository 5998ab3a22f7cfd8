// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_APPEARANCE, type TerminalAppearance } from "../appearance";
import { CommandHistory } from "../history";
import { TerminalWorkspace, type WorkspaceBindings } from "./workspace";

// The terminal view as the workspace drives it.
class FakeTerminal {
  calls: string[] = [];
  results: ((r: { resultIndex: number; resultCount: number }) => void) | null = null;
  find(text: string, backwards = false) {
    this.calls.push(`find ${text}${backwards ? " back" : ""}`);
    return true;
  }
  clearSearch() {
    this.calls.push("clear");
  }
  onSearchResults(h: (r: { resultIndex: number; resultCount: number }) => void) {
    this.results = h;
  }
  paste(text: string) {
    this.calls.push(`paste ${text}`);
  }
  focus() {
    this.calls.push("focus");
  }
}

let term: FakeTerminal;
let status: Array<[string, boolean]>;
let snippets: Array<{ id: string; name: string; command: string }>;
let history: CommandHistory;
let look: TerminalAppearance;
let override: boolean;
let copied: string[];
let clipboardText: string | Error;

function bindings(over: Partial<WorkspaceBindings> = {}): WorkspaceBindings {
  return {
    snippets: {
      list: () => snippets,
      save: (s) => {
        if (!s.name.trim() || !s.command.trim()) throw new Error("Name und Befehl werden benötigt.");
        const saved = { id: s.id ?? `n${snippets.length}`, name: s.name, command: s.command };
        snippets = [saved, ...snippets.filter((x) => x.id !== saved.id)];
        return saved;
      },
      remove: (id) => void (snippets = snippets.filter((s) => s.id !== id)),
    },
    history,
    appearance: () => look,
    appearanceBaseLabel: () => "Globale Darstellung · Velm Dark",
    hasAppearanceOverride: () => override,
    onAppearance: (a) => {
      look = a;
      override = true;
    },
    onAppearanceReset: () => {
      look = { ...DEFAULT_APPEARANCE };
      override = false;
    },
    commandBlocksEnabled: () => false,
    onCommandBlocks: vi.fn(),
    onStatus: (text, error) => void status.push([text, error ?? false]),
    clipboard: {
      readText: async () => {
        if (clipboardText instanceof Error) throw clipboardText;
        return clipboardText;
      },
      writeText: async (t) => void copied.push(t),
    },
    onToggleBroadcast: vi.fn(),
    onToggleSplit: vi.fn(),
    ...over,
  };
}

function build(over: Partial<WorkspaceBindings> = {}): { ws: TerminalWorkspace; root: HTMLElement; b: WorkspaceBindings } {
  const root = document.createElement("div");
  root.append(document.createElement("span"));
  document.body.append(root);
  const b = bindings(over);
  return { ws: new TerminalWorkspace(root, term, b), root, b };
}

const q = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T & Element>(sel)! as unknown as T;
const texts = (root: ParentNode, sel: string) => Array.from(root.querySelectorAll(sel), (e) => e.textContent);

beforeEach(() => {
  document.body.replaceChildren();
  term = new FakeTerminal();
  status = [];
  snippets = [];
  history = new CommandHistory();
  look = { ...DEFAULT_APPEARANCE };
  override = false;
  copied = [];
  clipboardText = "pasted";
});
afterEach(() => vi.restoreAllMocks());

describe("TerminalWorkspace toolbar", () => {
  it("builds the pane's tree with the toolbar in order, leaving out what this build or tab does not offer", () => {
    const { ws, root } = build();
    expect(root.classList.contains("terminal-pane")).toBe(true);
    expect(root.querySelector("span:not([class])")).toBeNull();
    expect(root.contains(ws.viewport)).toBe(true);
    expect(ws.viewport.className).toBe("terminal-viewport");
    const buttons = Array.from(ws.toolbar.querySelectorAll("button"), (b) => [b.textContent, b.title, b.getAttribute("aria-label") === b.title, b.type]);
    expect(buttons).toEqual([
      ["⌕", "Terminal durchsuchen (Ctrl+Shift+F)", true, "button"],
      ["☷", "Terminal-Werkzeuge", true, "button"],
      ["⌁", "Broadcast-Ziele auswählen", true, "button"],
      ["◫", "Split View umschalten", true, "button"],
    ]);
    expect(texts(root, ".terminal-tools-tab")).toEqual(["Suche", "Snippets", "Verlauf", "Darstellung"]);
    // The AI entry point tells rather than doing nothing.
    ws.openAIHelp();
    ws.open("ai");
    expect(status).toEqual([
      ["KI-Hilfe ist in dieser Version nicht verfügbar.", true],
      ["KI-Hilfe ist in dieser Version nicht verfügbar.", true],
    ]);
    expect(ws.isOpen).toBe(false);

    const withKey = build({ onInstallPublicKey: vi.fn(), onShare: vi.fn() });
    expect(texts(withKey.ws.toolbar, "button")).toEqual(["⌕", "☷", "⌁", "◫", "⇄", "+ SSH-Key"]);
    q<HTMLButtonElement>(withKey.root, ".terminal-install-key").click();
    q<HTMLButtonElement>(withKey.root, ".terminal-broadcast-button").click();
    q<HTMLButtonElement>(withKey.root, ".terminal-split-button").click();
    expect([withKey.b.onInstallPublicKey, withKey.b.onToggleBroadcast, withKey.b.onToggleSplit].map((f) => vi.mocked(f!).mock.calls.length)).toEqual([1, 1, 1]);
  });

  it("opens and closes the panel from the search button, clearing the highlights and returning the focus", () => {
    const { ws, root } = build();
    const search = q<HTMLButtonElement>(root, ".terminal-search-button");
    search.click();
    expect([ws.isOpen, root.classList.contains("terminal-tools-open"), q<HTMLElement>(root, ".terminal-tools").hidden]).toEqual([true, true, false]);
    expect(document.activeElement).toBe(q(root, ".terminal-search-field"));
    expect(q(root, ".terminal-tools-tab-active").textContent).toBe("Suche");
    q<HTMLButtonElement>(root, ".terminal-tools-button").click();
    expect([ws.isOpen, q(root, ".terminal-tools-tab-active").textContent]).toEqual([true, "Snippets"]);
    q<HTMLButtonElement>(root, ".terminal-tools-button").click();
    expect([ws.isOpen, root.classList.contains("terminal-tools-open"), q<HTMLElement>(root, ".terminal-tools").hidden]).toEqual([false, false, true]);
    expect(term.calls).toEqual(["clear", "focus"]);
    search.click();
    q<HTMLButtonElement>(root, ".terminal-tools-close").click();
    expect(ws.isOpen).toBe(false);
  });

  it.each([
    ["source", 3, { danger: true, active: false, pressed: "true", bar: true, shown: "● Broadcast → 3", target: false }],
    ["target", 1, { danger: false, active: true, pressed: "true", bar: true, shown: "● Broadcast-Ziel", target: true }],
    ["off", 0, { danger: false, active: false, pressed: "false", bar: false, shown: null, target: false }],
  ] as const)("shows broadcast state %s", (state, count, want) => {
    const { ws, root } = build();
    ws.setBroadcastState("source", 5);
    ws.setBroadcastState(state, count);
    const b = q<HTMLButtonElement>(root, ".terminal-broadcast-button");
    const indicator = q<HTMLElement>(root, ".terminal-broadcast-indicator");
    expect({
      danger: b.classList.contains("terminal-toolbar-button-danger"),
      active: b.classList.contains("terminal-toolbar-button-active"),
      pressed: b.getAttribute("aria-pressed"),
      bar: ws.toolbar.classList.contains("terminal-toolbar-broadcast-active"),
      shown: indicator.hidden ? null : indicator.textContent,
      target: indicator.classList.contains("terminal-broadcast-target"),
    }).toEqual(want);
    ws.setSplitActive(true);
    expect(q(root, ".terminal-split-button").classList.contains("terminal-toolbar-button-active")).toBe(true);
  });

  it("paints the theme surface from the appearance", () => {
    look = { ...DEFAULT_APPEARANCE, theme: "dracula" };
    const { ws, root } = build();
    expect([root.style.getPropertyValue("--terminal-theme-bg"), root.style.getPropertyValue("--terminal-theme-accent")]).toEqual(["#282a36", "#f8f8f0"]);
    ws.applyThemeSurface({ ...DEFAULT_APPEARANCE, theme: "nord" });
    expect(root.style.getPropertyValue("--terminal-theme-fg")).toBe("#d8dee9");
  });
});

describe("TerminalWorkspace tools", () => {
  it("searches as the user types and steps through matches", () => {
    const { ws, root } = build();
    ws.open("search");
    const field = q<HTMLInputElement>(root, ".terminal-search-field");
    expect([field.type, field.placeholder, field.autocomplete, q(root, ".terminal-search-result").textContent]).toEqual([
      "search",
      "Scrollback durchsuchen …",
      "off",
      "Suchbegriff eingeben",
    ]);
    field.value = "err";
    field.dispatchEvent(new Event("input"));
    term.results!({ resultIndex: 1, resultCount: 7 });
    expect(q(root, ".terminal-search-result").textContent).toBe("2 von 7");
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true }));
    q<HTMLButtonElement>(root, ".terminal-search-previous").click();
    q<HTMLButtonElement>(root, ".terminal-search-next").click();
    term.results!({ resultIndex: -1, resultCount: 0 });
    expect(q(root, ".terminal-search-result").textContent).toBe("Keine Treffer");
    field.value = "";
    field.dispatchEvent(new Event("input"));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(term.calls).toEqual(["find err", "find err", "find err back", "find err back", "find err", "clear", "clear", "focus"]);
    expect(ws.isOpen).toBe(false);
  });

  it("types snippets without running them, keeps their names as text, and edits them in a form", () => {
    const { ws, root } = build();
    ws.open("snippets");
    expect(q(root, ".terminal-tools-empty").textContent).toBe("Noch keine Snippets.");
    snippets = [{ id: "a", name: "<img src=x onerror=alert(1)>", command: "ls -la\n" }];
    ws.open("snippets");
    expect(root.querySelector("img")).toBeNull();
    expect(texts(root, ".terminal-tools-item-title")).toEqual(["<img src=x onerror=alert(1)>"]);
    q<HTMLButtonElement>(root, ".terminal-tools-item").click();
    expect(term.calls).toEqual(["paste ls -la\n"]);
    expect(status).toEqual([["Snippet „<img src=x onerror=alert(1)>“ eingefügt.", false]]);

    // A refused save keeps the form open with the store's reason.
    q<HTMLButtonElement>(root, ".terminal-tools-heading button").click();
    expect([q(root, ".terminal-tools-subtitle").textContent, document.activeElement === q(root, ".terminal-snippet-form input")]).toEqual(["Snippet anlegen", true]);
    q<HTMLFormElement>(root, ".terminal-snippet-form").requestSubmit();
    expect(q(root, ".terminal-tools-error").textContent).toBe("Name und Befehl werden benötigt.");
    q<HTMLInputElement>(root, ".terminal-snippet-form input").value = "Disk";
    q<HTMLTextAreaElement>(root, ".terminal-snippet-command").value = "df -h";
    q<HTMLFormElement>(root, ".terminal-snippet-form").requestSubmit();
    expect(texts(root, ".terminal-tools-item-title")).toEqual(["Disk", "<img src=x onerror=alert(1)>"]);

    const edit = Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === "Bearbeiten")!;
    edit.click();
    expect([q(root, ".terminal-tools-subtitle").textContent, q<HTMLInputElement>(root, ".terminal-snippet-form input").value]).toEqual(["Snippet bearbeiten", "Disk"]);
    q<HTMLTextAreaElement>(root, ".terminal-snippet-command").value = "df -hT";
    q<HTMLFormElement>(root, ".terminal-snippet-form").requestSubmit();
    expect(snippets.map((s) => `${s.id}:${s.command}`)).toEqual(["n1:df -hT", "a:ls -la\n"]);
    Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === "Entfernen")!.click();
    expect(texts(root, ".terminal-tools-item-title")).toEqual(["<img src=x onerror=alert(1)>"]);
  });

  it("lists this run's commands newest first, pastes one on click, and clears them", () => {
    history.add("ls", "root@web", 1);
    history.add("uptime", "ops@db", 2);
    const { ws, root } = build();
    ws.open("history");
    expect(Array.from(root.querySelectorAll(".terminal-history-entry"), (e) => [e.querySelector("code")!.textContent, e.querySelector(".terminal-tools-item-meta")!.textContent])).toEqual([
      ["uptime", "ops@db"],
      ["ls", "root@web"],
    ]);
    q<HTMLButtonElement>(root, ".terminal-history-entry").click();
    expect([term.calls, status]).toEqual([["paste uptime"], [["Befehl aus dem Verlauf eingefügt.", false]]]);
    history.add("pwd", "ops@db", 3);
    ws.refreshHistory();
    expect(root.querySelectorAll(".terminal-history-entry")).toHaveLength(3);
    Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === "Leeren")!.click();
    expect(q(root, ".terminal-tools-empty").textContent).toBe("Noch keine sicher erkannten Befehle.");
  });

  it("changes this tab's appearance one field at a time and resets it", () => {
    const onCommandBlocks = vi.fn();
    const { ws, root } = build({ onCommandBlocks });
    ws.open("appearance");
    expect(q(root, ".terminal-appearance-scope").textContent).toBe("Temporär bis zum Schließen des Tabs · Basis: Globale Darstellung · Velm Dark");
    expect(root.querySelector(".terminal-appearance-reset")).toBeNull();
    const themes = root.querySelectorAll<HTMLButtonElement>(".terminal-theme");
    expect([themes.length, themes[0]!.getAttribute("aria-pressed"), themes[0]!.getAttribute("aria-label")]).toEqual([25, "true", "Velm Dark auswählen"]);
    q<HTMLButtonElement>(root, '.terminal-theme[data-theme="nord"]').click();
    expect(look).toEqual({ ...DEFAULT_APPEARANCE, theme: "nord" });
    expect([q(root, ".terminal-theme-active").getAttribute("data-theme"), root.style.getPropertyValue("--terminal-theme-bg")]).toEqual(["nord", "#2e3440"]);

    const size = q<HTMLInputElement>(root, ".terminal-appearance-size");
    size.value = "19";
    size.dispatchEvent(new Event("input"));
    expect([q(root, ".terminal-appearance-size-value").textContent, look.fontSize]).toEqual(["19 px", 19]);
    const font = q<HTMLSelectElement>(root, ".terminal-appearance-font");
    expect(Array.from(font.options, (o) => o.textContent)).toEqual(["Cascadia Mono", "JetBrains Mono", "Fira Code", "Consolas"]);
    font.value = font.options[2]!.value;
    font.dispatchEvent(new Event("change"));
    const blink = q<HTMLInputElement>(root, ".terminal-appearance-blink");
    blink.checked = false;
    blink.dispatchEvent(new Event("change"));
    expect(look).toEqual({ theme: "nord", fontFamily: "Fira Code, Cascadia Mono, Consolas, monospace", fontSize: 19, cursorBlink: false });

    const blocks = q<HTMLInputElement>(root, ".terminal-command-blocks-switch input");
    blocks.checked = true;
    blocks.dispatchEvent(new Event("change"));
    expect(onCommandBlocks).toHaveBeenCalledWith(true);

    ws.open("appearance");
    q<HTMLButtonElement>(root, ".terminal-appearance-reset").click();
    expect([look, root.querySelector(".terminal-appearance-reset"), root.style.getPropertyValue("--terminal-theme-bg")]).toEqual([DEFAULT_APPEARANCE, null, "#0c0c0e"]);
  });

  it("offers cut, copy, paste and select-all on the panel's text fields", async () => {
    const { ws, root } = build();
    ws.open("search");
    const field = q<HTMLInputElement>(root, ".terminal-search-field");
    field.value = "hello world";
    field.setSelectionRange(0, 5);
    const menu = async (label: string) => {
      field.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 10, clientY: 10 }));
      const item = Array.from(document.querySelectorAll<HTMLButtonElement>(".contextmenu-item")).find((b) => b.textContent === label)!;
      const disabled = item.disabled;
      item.click();
      await new Promise((r) => setTimeout(r, 0));
      return disabled;
    };
    expect(await menu("Kopieren")).toBe(false);
    expect(await menu("Ausschneiden")).toBe(false);
    expect([copied, field.value]).toEqual([["hello", "hello"], " world"]);
    field.setSelectionRange(0, 0);
    expect(await menu("Einfügen")).toBe(false);
    expect(field.value).toBe("pasted world");
    expect(await menu("Kopieren")).toBe(true);
    clipboardText = new Error("kein Zugriff");
    await menu("Einfügen");
    expect(status).toEqual([["Zwischenablage nicht verfügbar: kein Zugriff", true]]);
    await menu("Alles auswählen");
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
    ws.dispose();
    expect(document.querySelector(".contextmenu")).toBeNull();
  });
});
