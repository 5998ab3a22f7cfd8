// Stored names that happen to be words the page translates ("Alle",
// "Gruppen", "Passwort") read as typed under English, in the hosts rubric
// and on the New-Tab page, while the interface around them is English.

import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, withoutWebGL, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;

beforeAll(async () => {
  backend = await startBackend(["--qa"]);
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

async function call(p: Page, method: string, ...args: unknown[]): Promise<any> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`);
}

describe("stored names under English", () => {
  it("keep their spelling in the hosts rubric and on the New-Tab page", async () => {
    const problems: string[] = [];
    const open = async (prepare: (p: Page) => Promise<void>) => {
      const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      await withoutWebGL(p);
      collectProblems(p, problems);
      await prepare(p);
      await p.goto(backend.url);
      await p.locator(".vaulttab .vault-context-name").waitFor();
      return p;
    };
    const setup = await open(async () => undefined);
    const vaults = (await call(setup, "Vaults")) as Array<{ id: string; name: string; unlocked: boolean }>;
    const { id: vault, name: vaultName } = vaults.find((v) => v.unlocked)!;
    await call(setup, "SaveHost", { vaultId: vault, label: "Alle", host: "127.0.0.1", user: "Passwort", wireGuardPath: null });
    await call(setup, "SaveHost", { vaultId: vault, label: "b", host: "127.0.0.2", user: "u", group: "Gruppen", wireGuardPath: null });
    await setup.close();

    const page = await open(async (p) => {
      await p.addInitScript((id) => {
        localStorage.setItem("velmorane.locale.v1", "en");
        localStorage.setItem("velmorane.vault.last-selected.v1", id);
      }, vault);
    });
    const rubric = page.locator(".rubric-hosts");
    const alle = rubric.locator(".rubric-card[data-key^='host:']", { has: page.locator(".rubric-card-subtitle", { hasText: "127.0.0.1" }) });
    await alle.waitFor();
    expect(await alle.locator(".rubric-card-title").textContent()).toBe("Alle");
    expect(await alle.locator(".rubric-card-subtitle").textContent()).toBe("ssh · Passwort@127.0.0.1");
    expect(await rubric.locator(".rubric-card[data-key^='group:'] .rubric-card-title").textContent()).toBe("Gruppen");
    expect(await rubric.locator(".rubric-card[data-key^='group:'] .rubric-card-subtitle").textContent()).toBe("1 host");
    expect(await rubric.locator(".rubric-section-title").allTextContents()).toContain("Groups");
    expect(await page.locator(".vaulttab .vault-context-name").textContent()).toBe(vaultName);
    expect(await page.locator(".vaulttab .vault-context-label").textContent()).toBe("Active vault");
    await page.screenshot({ path: path.join(artifacts, "vaulttab-names-en.png") });

    await page.locator(".tab-add").click();
    const row = page.locator(".newtab-saved", { has: page.locator(".newtab-row-detail", { hasText: "127.0.0.1" }) });
    await row.waitFor();
    expect(await row.locator(".newtab-row-label").textContent()).toBe("Alle");
    expect(await row.locator(".newtab-row-detail").textContent()).toBe("ssh · Passwort@127.0.0.1");
    expect(await page.locator(".newtab-row-group").allTextContents()).toEqual(["Gruppen"]);
    expect(await page.locator(".newtab-search").getAttribute("placeholder")).toBe("IP, host or ssh user@host");
    await page.screenshot({ path: path.join(artifacts, "newtab-names-en.png") });
    expect(problems).toEqual([]);
    await page.close();
  });
});
