// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { DEFAULT_APPEARANCE, normalizeAppearance, type TerminalAppearance } from "./appearance";
import { SHORTCUT_ROWS, shortcutsPanel, terminalAppearancePanel, terminalFactsPanel, type SettingsBuilders } from "./settingspanels";

const builders: SettingsBuilders = {
  emptySection: (title) => {
    const s = document.createElement("section");
    s.className = "settings-section";
    const h = document.createElement("h3");
    h.textContent = title;
    s.append(h);
    return s;
  },
  settingFact: (label, value) => {
    const p = document.createElement("p");
    p.className = "settings-fact";
    p.textContent = `${label}: ${value}`;
    return p;
  },
  settingControl: (label, control) => {
    const l = document.createElement("label");
    l.className = "settings-control";
    l.append(label, control);
    return l;
  },
};

describe("terminal settings panels", () => {
  it("lists the fixed facts and shortcuts", () => {
    expect(Array.from(terminalFactsPanel(builders).querySelectorAll(".settings-fact"), (f) => f.textContent!.split(":")[0])).toEqual([
      "Zwischenablage",
      "Lokales Auto-Fill",
      "Wiederverbinden",
      "Befehlsverlauf",
    ]);
    const shortcuts = shortcutsPanel(document, builders);
    expect(Array.from(shortcuts.querySelectorAll(".settings-shortcut"), (r) => [r.querySelector("dt")!.textContent, r.querySelector("kbd")!.textContent])).toEqual(SHORTCUT_ROWS);
  });

  it("stores each change at once and shows what was stored, leaving the controls as entered", () => {
    let stored: TerminalAppearance = { ...DEFAULT_APPEARANCE };
    const sent: TerminalAppearance[] = [];
    const panel = terminalAppearancePanel(document, builders, {
      TerminalAppearance: () => stored,
      SetTerminalAppearance: (a) => {
        sent.push(a);
        stored = normalizeAppearance(a);
      },
    });
    document.body.replaceChildren(panel);
    const demo = panel.querySelector<HTMLElement>(".settings-terminal-theme-demo")!;
    expect([demo.dataset.theme, demo.getAttribute("aria-label"), demo.getAttribute("role")]).toEqual(["velm", "Terminalvorschau für Velm Dark", "img"]);
    expect(panel.querySelectorAll(".settings-theme-choice")).toHaveLength(25);
    expect(panel.querySelector(".settings-theme-choice.active")!.getAttribute("data-theme")).toBe("velm");

    panel.querySelector<HTMLButtonElement>('.settings-theme-choice[data-theme="everforestLight"]')!.click();
    expect(sent.at(-1)).toEqual({ ...DEFAULT_APPEARANCE, theme: "everforestLight" });
    const active = panel.querySelector(".settings-theme-choice.active")!;
    expect([active.getAttribute("data-theme"), active.getAttribute("aria-pressed"), demo.dataset.theme]).toEqual(["everforestLight", "true", "everforestLight"]);
    expect(demo.style.getPropertyValue("--theme-preview-bg")).toBe("#fdf6e3");

    const size = panel.querySelector<HTMLInputElement>(".settings-terminal-size")!;
    size.value = "30";
    size.dispatchEvent(new Event("input"));
    expect([sent.at(-1)!.fontSize, stored.fontSize, size.value, demo.style.getPropertyValue("--terminal-demo-font-size")]).toEqual([30, 24, "30", "24px"]);

    const blink = panel.querySelector<HTMLInputElement>(".settings-terminal-blink")!;
    blink.checked = false;
    blink.dispatchEvent(new Event("change"));
    expect([stored.cursorBlink, demo.classList.contains("settings-terminal-theme-demo-cursor-blink")]).toEqual([false, false]);
    const font = panel.querySelector<HTMLSelectElement>(".settings-terminal-font")!;
    font.value = font.options[1]!.value;
    font.dispatchEvent(new Event("change"));
    expect([stored, demo.style.fontFamily]).toEqual([
      { theme: "everforestLight", fontFamily: "JetBrains Mono, Cascadia Mono, Consolas, monospace", fontSize: 24, cursorBlink: false },
      "JetBrains Mono, Cascadia Mono, Consolas, monospace",
    ]);
  });
});
