// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { installShortcuts, modalPresent, resolveShortcut, shortcutHandler, shortcutLabel, type ShortcutKey } from "./shortcuts";

const key = (k: string, mods: string): ShortcutKey => ({
  key: k,
  ctrlKey: mods.includes("c"),
  metaKey: mods.includes("m"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
});

describe("resolveShortcut", () => {
  it.each([
    // key, modifiers (c ctrl, m meta, a alt, s shift), mac, action
    ["k", "c", false, "command-palette"],
    ["K", "c", false, "command-palette"],
    ["t", "c", false, "new-tab"],
    ["w", "c", false, "close-tab"],
    ["Tab", "c", false, "next-tab"],
    ["Tab", "cs", false, "previous-tab"],
    ["1", "c", false, "vaults"],
    ["2", "c", false, "sftp"],
    [",", "c", false, "settings"],
    ["F", "cs", false, "terminal-search"],
    ["f", "cs", false, "terminal-search"],
    ["A", "cs", false, "terminal-ai"],
    ["S", "cs", false, "port-scanner"],
    // Shift where none belongs, none where one does.
    ["T", "cs", false, null],
    ["f", "c", false, null],
    ["s", "c", false, null],
    // Copy and paste belong to the terminal.
    ["C", "cs", false, null],
    ["V", "cs", false, null],
    // Alt never, and the other platform's modifier never.
    ["t", "ca", false, null],
    ["t", "m", false, null],
    ["t", "cm", false, null],
    ["t", "", false, null],
    ["t", "m", true, "new-tab"],
    ["t", "c", true, null],
    ["t", "cm", true, null],
    ["Tab", "ms", true, "previous-tab"],
    ["F", "ms", true, "terminal-search"],
    ["ArrowLeft", "c", false, null],
  ])("%s with %s (mac %s) is %s", (k, mods, mac, action) => {
    expect(resolveShortcut(key(k, mods), mac)).toBe(action);
  });

  it.each([
    ["Ctrl+T", false, "Ctrl+T"],
    ["Ctrl+T", true, "Cmd+T"],
    ["Ctrl+Shift+S", true, "Cmd+Shift+S"],
    ["Ctrl", true, "Cmd"],
  ])("labels %s on mac %s as %s", (label, mac, shown) => {
    expect(shortcutLabel(label, mac)).toBe(shown);
  });
});

describe("shortcutHandler", () => {
  afterEach(() => document.body.replaceChildren());

  const setup = (paletteOpen = false) => {
    const target = {
      paletteOpen: vi.fn(() => paletteOpen),
      openPalette: vi.fn(),
      closePalette: vi.fn(),
      closeMenu: vi.fn(),
      run: vi.fn(),
    };
    return { target, handle: shortcutHandler(document, target) };
  };
  const press = (k: string, mods = "c") => new KeyboardEvent("keydown", { ...key(k, mods), cancelable: true });

  it("runs the action and consumes the key when nothing modal is open", () => {
    const { target, handle } = setup();
    const ev = press("t");
    expect(handle(ev)).toBe(true);
    expect(ev.defaultPrevented).toBe(true);
    expect(target.closeMenu).toHaveBeenCalled();
    expect(target.run).toHaveBeenCalledWith("new-tab");
    expect(handle(press("x"))).toBe(false);
  });

  it("swallows actions under a modal, and Ctrl+K there closes only an open palette", () => {
    document.body.innerHTML = `<div class="settingscard-overlay"></div>`;
    const { target, handle } = setup();
    expect(handle(press("t"))).toBe(true);
    expect(handle(press("k"))).toBe(true);
    expect(target.run).not.toHaveBeenCalled();
    expect(target.openPalette).not.toHaveBeenCalled();

    const open = setup(true);
    expect(open.handle(press("k"))).toBe(true);
    expect(open.target.closePalette).toHaveBeenCalled();
    expect(open.handle(press("1"))).toBe(true);
    expect(open.target.run).not.toHaveBeenCalled();
  });

  it.each([
    [`<div id="lock-overlay"></div>`, true],
    [`<div id="lock-overlay" hidden></div>`, false],
    [`<div class="scanner-overlay" hidden></div><div class="system-tour-layer" hidden></div>`, false],
    [`<div class="system-tour-layer"></div>`, true],
    [`<div class="dialog-overlay"></div>`, true],
    [`<div class="wizard-overlay"></div>`, true],
    [``, false],
  ])("modalPresent(%s) is %s", (html, modal) => {
    document.body.innerHTML = html;
    expect(modalPresent(document)).toBe(modal);
  });

  it("keeps one installed handler per document", () => {
    const first = vi.fn(() => true);
    const second = vi.fn(() => true);
    installShortcuts(document, first);
    const remove = installShortcuts(document, second);
    document.dispatchEvent(press("t"));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    remove();
    document.dispatchEvent(press("t"));
    expect(second).toHaveBeenCalledTimes(1);
  });
});
