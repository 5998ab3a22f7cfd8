// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../core/i18n";
import { AppMenu, type AppMenuAction } from "./appmenu";

const handlers = () =>
  Object.fromEntries(
    ["palette", "new-tab", "vaults", "sftp", "local", "telnet", "serial", "shared", "scanner", "activity", "tour", "settings", "quit"].map((k) => [k, vi.fn()]),
  ) as Record<AppMenuAction, ReturnType<typeof vi.fn>>;

const wrap = () => {
  const el = document.createElement("div");
  el.innerHTML = `<button id="menu">☰</button>`;
  document.body.append(el);
  return el;
};

describe("AppMenu", () => {
  afterEach(() => {
    document.body.replaceChildren();
    delete document.documentElement.dataset.platform;
    localStorage.clear();
  });

  it("needs its button", () => {
    expect(() => new AppMenu(document.createElement("div"), handlers())).toThrow("AppMenu: #menu fehlt");
  });

  it("toggles from its button, closes on a click outside, and runs a chosen entry after closing", () => {
    const h = handlers();
    const el = wrap();
    const menu = new AppMenu(el, h);
    el.querySelector<HTMLButtonElement>("#menu")!.click();
    expect(menu.isOpen).toBe(true);
    document.body.click();
    expect(menu.isOpen).toBe(false);
    el.querySelector<HTMLButtonElement>("#menu")!.click();
    document.querySelector<HTMLButtonElement>('.appmenu-item[data-action="telnet"]')!.click();
    expect(menu.isOpen).toBe(false);
    expect(h.telnet).toHaveBeenCalledTimes(1);
  });

  it("leads with the command palette and shows each entry's shortcut beside it", () => {
    const h = handlers();
    const el = wrap();
    new AppMenu(el, h);
    const rows = Array.from(document.querySelectorAll('.appmenu-section[data-group="workspace"] .appmenu-item'), (b) => [
      b.querySelector(".appmenu-label")!.textContent,
      b.querySelector(".appmenu-shortcut")?.textContent ?? "",
    ]);
    expect(rows).toEqual([
      ["Command palette", "Ctrl+K"],
      ["New connection", "Ctrl+T"],
      ["Vaults", "Ctrl+1"],
      ["SFTP", "Ctrl+2"],
    ]);
    el.querySelector<HTMLButtonElement>("#menu")!.click();
    document.querySelector<HTMLButtonElement>('.appmenu-item[data-action="palette"]')!.click();
    expect(h.palette).toHaveBeenCalledTimes(1);
  });

  it("re-picks its texts on a language change and shows Cmd on macOS", () => {
    document.documentElement.dataset.platform = "darwin";
    new AppMenu(wrap(), handlers());
    const text = (sel: string) => document.querySelector(sel)!.textContent;
    expect(text('.appmenu-item[data-action="quit"] .appmenu-label')).toBe("Quit Velmorane");
    expect(text('.appmenu-item[data-action="settings"] .appmenu-shortcut')).toBe("Cmd+,");
    setLocale("de");
    expect(text('.appmenu-item[data-action="quit"] .appmenu-label')).toBe("Velmorane beenden");
    expect(text(".appmenu-line")).toBe("Navigation und Werkzeuge");
    expect(text('.appmenu-section[data-group="connections"] .appmenu-heading')).toBe("Verbindungen & Werkzeuge");
  });
});
