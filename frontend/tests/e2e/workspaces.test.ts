// Workspaces from the New-Tab page against the real back end: two saved
// local hosts become a workspace through its dialog, which survives a
// reload and opens both hosts as terminal tabs.

import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, launchBrowser, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;
let work: string;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-workspaces-"));
  const shell = path.join(work, "shell.sh");
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  backend = await startBackend(["--qa"], { VELMORANE_LOCAL_SHELL: shell });
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(work, { recursive: true, force: true });
});

// The page drops its address from the URL once read; a reload starts over
// from the address the back end printed.
async function reload(page: Page): Promise<void> {
  await page.goto("about:blank");
  await page.goto(backend.url);
  await page.locator("#shell > #status").waitFor({ state: "attached" });
}

async function call(page: Page, method: string, ...args: unknown[]): Promise<unknown> {
  const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  // Sent as text: the test runner would rewrite a dynamic import in a function.
  return page.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`);
}

describe("workspaces", () => {
  it("creates a workspace from two selected rows, keeps it over a reload, opens both hosts and restores them", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(backend.url);
    await page.locator("#shell > #status").waitFor({ state: "attached" });

    const vaults = (await call(page, "Vaults")) as Array<{ id: string }>;
    const vaultId = vaults[0]!.id;
    for (const label of ["Alpha", "Beta"]) {
      await call(page, "SaveHost", { vaultId, label, connectionType: "local", localShell: "default" });
    }
    await page.evaluate(() => localStorage.setItem("velmorane.workspaces.enabled.v1", "true"));
    await reload(page);

    await page.locator(".tab-add").click();
    const rows = page.locator(".pane:not([hidden]) .newtab-saved");
    await rows.nth(1).waitFor();
    await rows.nth(0).click();
    await rows.nth(1).click({ modifiers: ["Control"] });
    expect(await page.locator(".pane:not([hidden]) .newtab-selection-bar .newtab-section-title").textContent()).toBe("2 selected");
    await page.locator(".pane:not([hidden]) .newtab-create-workspace").click();
    const dialog = page.locator(".newtab-workspace-dialog");
    await dialog.waitFor();
    expect(await dialog.locator(".newtab-workspace-host.selected .newtab-row-label").allTextContents()).toEqual(["Alpha", "Beta"]);
    expect(await dialog.locator(".dialog-save").textContent()).toBe("Create · 2");
    await dialog.locator(".newtab-workspace-name-field").fill("Labor");
    await page.screenshot({ path: path.join(artifacts, "workspaces-dialog.png") });
    await dialog.locator(".dialog-save").click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.locator("#status").innerText()).toContain("Workspace saved.");

    // The write-through reached the vault: a reload finds it there.
    await expect
      .poll(async () => ((await call(page, "PortableRecords", vaultId, "workspace")) as unknown[] | null)?.length ?? 0)
      .toBe(1);
    await reload(page);
    await page.locator(".tab-add").click();
    const open = page.locator(".pane:not([hidden]) .newtab-workspace-open");
    await open.waitFor();
    expect(await open.innerText()).toMatch(/^Labor\s*2 connections$/);
    await page.screenshot({ path: path.join(artifacts, "workspaces-newtab.png") });

    await open.click();
    await expect.poll(() => page.locator(".terminal-pane").count()).toBe(2);
    await expect.poll(() => call(page, "ActiveSessionCount")).toBe(2);
    // The asking tab took the first host, a new tab the second; no New-Tab tab is left over.
    expect(await page.locator(".tabstrip .tab-label").count()).toBe(4);
    expect(await page.locator(".pane .newtab").count()).toBe(0);
    await expect.poll(() => page.locator("#status").innerText()).toContain("2 workspace hosts opened.");
    await page.screenshot({ path: path.join(artifacts, "workspaces-opened.png") });

    // The open saved-host tabs come back through "Restore" after a restart of the page.
    await reload(page);
    await page.locator(".tab-add").click();
    await page.locator(".pane:not([hidden]) .newtab-restore").click();
    await expect.poll(() => page.locator(".terminal-pane").count()).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });
});
