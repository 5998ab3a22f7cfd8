// The app menu, the command palette, the shortcuts, the settings dialog and
// the system tour, driven through the window's own entry points against the
// headless back end.

import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, collectProblems, launchBrowser, pageScript, passLockScreen, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend | null = null;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
  await backend?.stop();
  backend = null;
});

async function open(viewport = { width: 1200, height: 780 }, locale = "en"): Promise<{ page: Page; problems: string[] }> {
  backend = await startBackend();
  const context = await browser.newContext({ viewport });
  contexts.push(context);
  const page = await context.newPage();
  const problems: string[] = [];
  collectProblems(page, problems);
  await page.addInitScript((l) => localStorage.setItem("velmorane.locale.v1", l), locale);
  await page.goto(backend.url);
  await passLockScreen(page, backend);
  await page.locator(".windowbar .status-history-toggle").waitFor();
  return { page, problems };
}

const shot = (page: Page, name: string) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
const tabLabels = (page: Page) => page.locator(".tabstrip .tab-label").allTextContents();
const activeTab = (page: Page) => page.locator(".tabstrip .tab-active .tab-label").textContent();

describe("app menu and shortcuts", () => {
  it("lists every entry by group, runs the chosen one, and reaches the tabs from the keyboard", async () => {
    const { page, problems } = await open();
    await page.locator("#menu").click();
    const menu = page.locator(".appmenu");
    await menu.waitFor();
    expect(await menu.locator(".appmenu-heading").allTextContents()).toEqual(["Workspace", "Connections & tools", "Velmorane", "Application"]);
    expect(await menu.locator(".appmenu-item").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.action))).toEqual([
      "palette", "new-tab", "vaults", "sftp", "local", "telnet", "serial", "shared", "scanner", "activity", "tour", "settings", "quit",
    ]);
    expect(await menu.locator(".appmenu-shortcut").allTextContents()).toEqual(["Ctrl+K", "Ctrl+T", "Ctrl+1", "Ctrl+2", "Ctrl+Shift+S", "Ctrl+,"]);
    const box = (await menu.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(8);
    await shot(page, "appmenu");
    // A click elsewhere closes it; choosing an entry closes it and runs it.
    await page.mouse.click(700, 400);
    expect(await menu.isHidden()).toBe(true);
    await page.locator("#menu").click();
    await menu.locator('[data-action="sftp"]').click();
    expect(await menu.isHidden()).toBe(true);
    expect(await activeTab(page)).toBe("SFTP");
    // The menu reaches the palette too.
    await page.locator("#menu").click();
    await menu.locator('[data-action="palette"]').click();
    await page.locator(".command-palette input").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".command-palette").waitFor({ state: "hidden" });

    const before = (await tabLabels(page)).length;
    await page.keyboard.press("Control+t");
    await expect.poll(async () => (await tabLabels(page)).length).toBe(before + 1);
    await page.keyboard.press("Control+1");
    expect(await activeTab(page)).toBe("Vaults");
    // Vaults cannot close; Tab cycling wraps around.
    await page.keyboard.press("Control+w");
    expect((await tabLabels(page)).length).toBe(before + 1);
    await page.keyboard.press("Control+Shift+Tab");
    expect(await activeTab(page)).not.toBe("Vaults");
    await page.keyboard.press("Control+Tab");
    expect(await activeTab(page)).toBe("Vaults");
    // Alt never makes a shortcut.
    await page.keyboard.press("Control+Alt+t");
    expect((await tabLabels(page)).length).toBe(before + 1);
    expect(problems).toEqual([]);
  });
});

describe("command palette", () => {
  it("finds actions without their accents, runs them, and opens above a dialog that its shortcut leaves behind", async () => {
    const { page, problems } = await open();
    await page.keyboard.press("Control+k");
    const palette = page.locator(".command-palette");
    await palette.waitFor();
    expect(await palette.locator(".command-section").allTextContents()).toEqual(["Actions", "Open tabs"]);
    await shot(page, "palette");
    await page.keyboard.type("einfuhrung");
    expect(await palette.locator(".command-item .command-title").allTextContents()).toEqual(["Start system tour"]);
    await page.keyboard.press("Escape");
    expect(await page.locator(".command-overlay").count()).toBe(0);

    // Ctrl+K again and Enter on the settings entry.
    await page.keyboard.press("Control+k");
    await page.keyboard.type("optionen");
    await page.keyboard.press("Enter");
    await page.locator(".settingscard").waitFor();
    // With a dialog open, Ctrl+K opens nothing.
    await page.keyboard.press("Control+k");
    expect(await page.locator(".command-overlay").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(await page.locator(".settingscard").count()).toBe(0);

    // A message box that comes up while the palette is open stands beneath
    // it, and Ctrl+K closes the palette alone.
    await page.keyboard.press("Control+k");
    await palette.waitFor();
    await page.evaluate(await pageScript(`export * from "./core/dialogs";`, "velmorane_dialogs"));
    await page.evaluate(() => {
      const w = window as unknown as { velmorane_dialogs: typeof import("../../src/core/dialogs") };
      void w.velmorane_dialogs.confirmBox({ title: "Host „web-01“ löschen?", message: "Wirklich?" });
    });
    await page.locator(".messagebox").waitFor();
    const onTop = await page.evaluate(() => {
      const r = document.querySelector(".command-palette")!.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + 20)?.closest(".command-palette") !== null;
    });
    expect(onTop).toBe(true);
    await shot(page, "palette-above-dialog");
    await page.keyboard.press("Control+k");
    expect(await page.locator(".command-overlay").count()).toBe(0);
    expect(await page.locator(".messagebox").count()).toBe(1);
    expect(problems).toEqual([]);
  });
});

describe("settings", () => {
  it("shows every panel, remembers the last one, blocks the shortcuts and closes with Escape", async () => {
    const { page, problems } = await open();
    await page.keyboard.press("Control+,");
    const card = page.locator(".settingscard");
    await card.waitFor();
    const nav = card.locator(".settings-nav-item");
    // The WireGuard back end is built in: its entry follows the SSH keys.
    expect(await nav.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.settingsPanel))).toEqual([
      "account", "vaults", "team", "ssh", "wireguard", "terminal", "agents", "sftp", "logs", "shortcuts", "appearance", "updates",
    ]);
    expect(await card.locator(".settings-nav-item.active").textContent()).toBe("Account");
    expect(await card.locator("select.lock-policy option").allTextContents()).toEqual(["1 minute", "5 minutes (recommended)", "15 minutes", "1 hour", "Never"]);
    for (const name of ["account", "vaults", "ssh", "terminal", "logs", "shortcuts", "appearance", "updates"]) {
      await card.locator(`.settings-nav-item[data-settings-panel="${name}"]`).click();
      expect(await card.locator(".settings-panel:not([hidden])").getAttribute("data-settings-panel")).toBe(name);
      await shot(page, `settings-${name}`);
    }
    expect(await card.locator('[data-settings-panel="appearance"] .settings-language-select').count()).toBe(1);
    await card.locator('.settings-nav-item[data-settings-panel="shortcuts"]').click();

    // Under the dialog the window's shortcuts do nothing.
    const tabs = (await tabLabels(page)).length;
    await page.keyboard.press("Control+t");
    expect((await tabLabels(page)).length).toBe(tabs);
    await page.keyboard.press("Escape");
    expect(await card.count()).toBe(0);

    await page.locator("#menu").click();
    await page.locator('.appmenu-item[data-action="settings"]').click();
    expect(await card.locator(".settings-nav-item.active").textContent()).toBe("Shortcuts");
    await card.locator(".settingscard-close").click();
    expect(await card.count()).toBe(0);
    expect(problems).toEqual([]);
  });
});

describe("system tour", () => {
  const cardBox = (page: Page) =>
    page.evaluate(() => {
      const r = document.querySelector(".system-tour-card")!.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: innerWidth, height: innerHeight };
    });
  const progress = (page: Page) => page.locator(".system-tour-progress").textContent();

  it.each([
    [{ width: 1280, height: 800 }, true],
    [{ width: 900, height: 620 }, false],
    [{ width: 720, height: 540 }, false],
  ])("walks every step at %j with the card on screen", async (viewport, screenshots) => {
    const { page, problems } = await open(viewport);
    await page.locator("#menu").click();
    await page.locator('.appmenu-item[data-action="tour"]').click();
    const layer = page.locator(".system-tour-layer");
    await layer.waitFor();
    for (let n = 1; n <= 31; n++) {
      await expect.poll(() => progress(page)).toBe(`${n} / 31`);
      // Settled: the card stands where its step puts it.
      await page.locator(".system-tour-card[data-placed]").waitFor();
      const box = await cardBox(page);
      expect(box.left, `step ${n}`).toBeGreaterThanOrEqual(0);
      expect(box.top, `step ${n}`).toBeGreaterThanOrEqual(0);
      expect(box.right, `step ${n}`).toBeLessThanOrEqual(box.width);
      expect(box.bottom, `step ${n}`).toBeLessThanOrEqual(box.height);
      if (screenshots) await shot(page, `tour-${String(n).padStart(2, "0")}`);
      if (n < 31) await page.locator(".system-tour-next").click();
    }
    // While the tour shows, the window's shortcuts are quiet.
    const tabs = (await tabLabels(page)).length;
    await page.keyboard.press("Control+t");
    expect((await tabLabels(page)).length).toBe(tabs);
    expect(await page.locator(".system-tour-next").textContent()).toBe("Done");
    await page.locator(".system-tour-next").click();
    expect(await layer.isHidden()).toBe(true);
    expect(problems).toEqual([]);
  });

  it("centres the card when a step's element is missing, and moves with the arrow keys", async () => {
    const { page } = await open();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("tour");
    await page.keyboard.press("Enter");
    await page.locator(".system-tour-layer").waitFor();
    // Step 3 frames the vault tab's hosts rubric.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => progress(page)).toBe("3 / 31");
    await expect.poll(() => page.locator(".system-tour-spotlight").isVisible()).toBe(true);
    // Step 18 frames a project's quick settings, which no project shows
    // here.
    for (let i = 0; i < 15; i++) await page.keyboard.press("ArrowRight");
    await expect.poll(() => progress(page)).toBe("18 / 31");
    await expect
      .poll(async () => {
        const b = await cardBox(page);
        return Math.abs((b.left + b.right) / 2 - b.width / 2) < 1 && Math.abs((b.top + b.bottom) / 2 - b.height / 2) < 1;
      })
      .toBe(true);
    expect(await page.locator(".system-tour-spotlight").isHidden()).toBe(true);
    // Step 1 frames the menu button.
    for (let i = 0; i < 17; i++) await page.keyboard.press("ArrowLeft");
    await expect.poll(() => progress(page)).toBe("1 / 31");
    expect(await page.locator(".system-tour-back").isDisabled()).toBe(true);
    await expect.poll(() => page.locator(".system-tour-spotlight").isVisible()).toBe(true);
    // Going back from a settings step to the menu's settings entry keeps the
    // dialog open and opens the menu.
    for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowRight");
    await expect.poll(() => progress(page)).toBe("21 / 31");
    await page.locator(".settingscard").waitFor();
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => page.locator(".appmenu").isVisible()).toBe(true);
    expect(await page.locator(".settingscard").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await page.locator(".system-tour-layer").isHidden()).toBe(true);
  });
});

describe("terminal actions", () => {
  it("reaches a terminal's search from its own keys and the split view and broadcast from the palette", async () => {
    const { page, problems } = await open();
    for (let n = 0; n < 2; n++) {
      // An untouched New-Tab tab takes the local shell.
      await page.keyboard.press("Control+t");
      await page.locator("#menu").click();
      await page.locator('.appmenu-item[data-action="local"]').click();
      await expect.poll(() => page.locator(".terminal-pane .xterm").count()).toBe(n + 1);
    }
    const textarea = page.locator(".pane:not([hidden]) .terminal-pane .xterm-helper-textarea");
    await textarea.waitFor({ state: "attached" });
    await textarea.focus();
    // The terminal hands the key to the window, which opens the search.
    await page.keyboard.press("Control+Shift+F");
    await expect.poll(() => page.locator(".pane:not([hidden]) .terminal-tools-open").count()).toBe(1);
    await shot(page, "terminal-search");

    await page.keyboard.press("Control+k");
    await page.locator(".command-palette").waitFor();
    // Eighteen actions now: the list shows the first 14.
    expect(await page.locator(".command-item").count()).toBe(14);
    await page.keyboard.type("terminal");
    expect(await page.locator(".command-item .command-title").allTextContents()).toEqual(
      expect.arrayContaining(["Search terminal", "Open command history", "Open multi-pane view", "Start broadcast"]),
    );
    await page.locator(".command-search").fill("multi pane");
    await page.keyboard.press("Enter");
    await page.locator(".split-picker").waitFor();
    await page.locator(".split-picker-apply").click();
    await expect.poll(() => page.locator(".terminal-pane:visible").count()).toBe(2);

    await page.keyboard.press("Control+k");
    await page.keyboard.type("broadcast");
    expect(await page.locator(".command-item .command-title").allTextContents()).toEqual(["Start broadcast"]);
    await page.keyboard.press("Enter");
    await page.locator(".split-picker").waitFor();
    await shot(page, "broadcast-picker");
    await page.keyboard.press("Escape");

    // Ctrl+W closes the active terminal.
    await textarea.first().focus();
    await page.keyboard.press("Control+w");
    await expect.poll(() => page.locator(".terminal-pane .xterm").count()).toBe(1);
    expect(problems).toEqual([]);
  });
});
