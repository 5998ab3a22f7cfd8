import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, launchBrowser, pageScript, passLockScreen, startBackend, type Backend } from "./harness";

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

async function open(context: BrowserContext, url: string): Promise<Page> {
  const page = await context.newPage();
  await page.goto(url);
  if (backend) await passLockScreen(page, backend);
  await page.locator(".windowbar .status-history-toggle").waitFor();
  return page;
}

const frame = (page: Page) =>
  page.evaluate(() => ({
    lang: document.documentElement.lang,
    menu: document.querySelector("#menu")?.getAttribute("title"),
    toggleTitle: document.querySelector(".status-history-toggle")?.getAttribute("title"),
    tabs: Array.from(document.querySelectorAll(".tabstrip .tab-label, .tabstrip .tab-add"), (t) => t.textContent),
    // The administrator badge shows only when the tests run as root.
    titles: Array.from(document.querySelectorAll(".tabstrip [title]:not(.windowbar-admin-badge)"), (t) => t.getAttribute("title")),
  }));

const english = {
  lang: "en",
  menu: "Menu",
  toggleTitle: "Open notification history",
  tabs: ["Vaults", "SFTP", "New Tab", "+"],
  titles: ["Menu", "Choose and manage vaults", "Close tab", "New tab", "Update", "Open notification history", "Minimise", "Maximise", "Close"],
};
const german = {
  lang: "de",
  menu: "Menue",
  toggleTitle: "Meldungsverlauf öffnen",
  tabs: ["Vaults", "SFTP", "New Tab", "+"],
  titles: ["Menue", "Vault wählen und verwalten", "Tab schliessen", "Neuer Tab", "Update", "Meldungsverlauf öffnen", "Minimieren", "Maximieren", "Schließen"],
};

// The message boxes have no caller on the page yet: the module is bundled
// here and run in the page, under the page's own style sheet and translator.
function dialogsModule(): Promise<string> {
  return pageScript(`export * from "./core/dialogs";`, "velmorane_dialogs");
}

describe("language against the headless back end", () => {
  it("switches the visible frame without a reload, and keeps the choice across a restart", async () => {
    backend = await startBackend();
    const first = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    contexts.push(first);
    const page = await open(first, backend.url);
    await page.locator(".tab-add").click();
    await page.locator(".tab-vault .tab-open").click();
    expect(await frame(page)).toEqual(english);

    // A German message box, turned into English by the page's translator.
    await page.evaluate(await dialogsModule());
    await page.evaluate(() => {
      const w = window as unknown as { velmorane_dialogs: typeof import("../../src/core/dialogs"); answer?: unknown };
      void w.velmorane_dialogs
        .confirmBox({ title: "Host „web-01“ löschen?", message: "Host <b>web-01</b> wird aus dem Vault entfernt.", tone: "danger" })
        .then((v) => (w.answer = v));
    });
    const box = page.locator(".messagebox");
    await expect.poll(() => box.locator(".messagebox-title").textContent()).toBe("Delete host “web-01”?");
    expect(await box.locator(".messagebox-copy").textContent()).toBe("Host <b>web-01</b> wird aus dem Vault entfernt.");
    expect(await box.locator("button").allTextContents()).toEqual(["Cancel", "Confirm"]);
    await page.screenshot({ path: path.join(artifacts, "messagebox.png") });
    await page.keyboard.press("Escape");
    await expect.poll(() => page.evaluate(() => (window as unknown as { answer?: unknown }).answer)).toBe(false);
    expect(await page.locator(".messagebox-overlay").count()).toBe(0);

    // The language select of the settings dialog, from the app menu.
    await page.evaluate(() => ((window as unknown as { notReloaded: boolean }).notReloaded = true));
    await page.locator("#menu").click();
    await page.locator(".appmenu-item", { hasText: "Settings" }).click();
    const settings = page.locator(".settingscard");
    await settings.locator('.settings-nav-item[data-settings-panel="appearance"]').click();
    expect(await settings.locator(".settingscard-title").textContent()).toBe("Settings");
    expect(await settings.locator(".settings-field-label").textContent()).toBe("Language");
    await settings.locator("select.settings-language-select").selectOption("de");
    await expect.poll(() => frame(page)).toEqual(german);
    expect(await settings.locator(".settingscard-title").textContent()).toBe("Einstellungen");
    expect(await settings.locator(".settings-nav-item.active").textContent()).toBe("Darstellung");
    expect(await settings.locator(".settings-field-label").textContent()).toBe("Sprache");
    expect(await settings.locator("select.settings-language-select option").allTextContents()).toEqual(["English", "Deutsch"]);
    await page.screenshot({ path: path.join(artifacts, "settings-language-de.png") });
    await page.keyboard.press("Escape");
    expect(await page.locator(".settingscard").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { notReloaded?: boolean }).notReloaded)).toBe(true);
    await page.locator(".status-history-toggle").click();
    expect(await page.locator(".status-history-panel").getAttribute("aria-label")).toBe("Meldungsverlauf");
    await page.screenshot({ path: path.join(artifacts, "status-history-de.png") });

    // The desktop window keeps one origin across starts; the headless page's
    // origin carries a fresh port each start, so the profile's storage is
    // carried over to the new origin as the window's would stay in place.
    const stored = (await first.storageState()).origins.find((o) => o.origin === new URL(backend!.url).origin);
    // Besides the language, only the vault tab's choice of the first vault.
    expect(stored?.localStorage.filter((e) => e.name !== "velmorane.vault.last-selected.v1")).toEqual([{ name: "velmorane.locale.v1", value: "de" }]);
    await backend.stop();
    backend = await startBackend();
    const second = await browser.newContext({
      viewport: { width: 1100, height: 720 },
      storageState: { cookies: [], origins: [{ origin: new URL(backend.url).origin, localStorage: stored!.localStorage }] },
    });
    contexts.push(second);
    const again = await open(second, backend.url);
    await again.locator(".tab-add").click();
    await again.locator(".tab-vault .tab-open").click();
    expect(await frame(again)).toEqual(german);
  });
});
