// The hosts rubric's toolbar buttons against the real back end in QA mode,
// whose home folder is a scratch one: the OpenSSH configuration imported
// through "Import" and written back through "Export", and the git dialog
// opened from the git button.

import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, withoutWebGL, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;
let home: string;
let page: Page;
let problems: string[];

// "quote" is a host the vault refuses: ssh would hand its name to a shell.
const hostileConfig = (marker: string) =>
  ["Host web1", "  HostName 127.0.0.1", "  Port 2201", "  User alice", "", "Host db", "  HostName db.internal", "  Port 2222", "  User bob", ""]
    .concat(["Host quote", `  HostName "x'$(touch ${marker})'"`, "  User eve", ""])
    .join("\n");

beforeAll(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-vaultbuttons-"));
  await mkdir(path.join(home, ".ssh"), { mode: 0o700 });
  await writeFile(path.join(home, ".ssh", "config"), hostileConfig(path.join(home, "pwned")), { mode: 0o600 });
  backend = await startBackend(["--qa"], { HOME: home });
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

afterEach(async () => {
  await page?.close();
});

async function openPage(): Promise<Page> {
  problems = [];
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await withoutWebGL(p);
  collectProblems(p, problems);
  await p.goto(backend.url);
  await p.locator(".vaulttab .vault-context-name").waitFor();
  return p;
}

const hostCard = (p: Page, label: string) => p.locator(".rubric-hosts .rubric-card", { has: p.locator(".rubric-card-title", { hasText: label }) });

async function exported(): Promise<string> {
  const dir = path.join(home, ".ssh", "config.d");
  const files = (await readdir(dir).catch(() => [] as string[])).filter((f) => f.endsWith(".conf"));
  return (await Promise.all(files.map((f) => readFile(path.join(dir, f), "utf8")))).join("\n");
}

describe("hosts rubric buttons", () => {
  it("imports an OpenSSH config through Import and writes it back through Export", async () => {
    page = await openPage();
    const importButton = page.locator(".rubric-hosts .hosts-import");
    await expect.poll(() => importButton.isEnabled()).toBe(true);
    await page.locator(".rubric-hosts .rubric-toolbar").screenshot({ path: path.join(artifacts, "vaultbuttons-toolbar.png") });
    await importButton.click();

    const dialog = page.locator(".sshconfig-import-dialog");
    await dialog.waitFor();
    expect(await dialog.locator(".sshconfig-import-chip").allTextContents()).toEqual(["web1", "db", "quote"]);
    await dialog.locator("select").nth(1).selectOption("existing");
    await dialog.locator(".dialog-save").click();
    await dialog.waitFor({ state: "detached" });
    await hostCard(page, "web1").waitFor();
    await hostCard(page, "db").waitFor();
    const summary = page.locator("#status .status-toast-text", { hasText: "SSH config into" });
    await summary.waitFor();
    expect(await summary.textContent()).toMatch(/: 2 imported · 1 not imported: „quote“\.$/);
    await page.screenshot({ path: path.join(artifacts, "vaultbuttons-import.png") });
    expect(await hostCard(page, "quote").count()).toBe(0);

    const exportButton = page.locator(".rubric-hosts .hosts-export");
    await expect.poll(() => exportButton.isEnabled()).toBe(true);
    await exportButton.click();
    await expect.poll(exported, { timeout: 15_000 }).toMatch(/Host web1\b/);
    const text = await exported();
    expect(text).toMatch(/Host web1\s+HostName 127\.0\.0\.1\s+(?:.*\s+)*?Port 2201/);
    expect(text).toMatch(/Host db\s+HostName db\.internal/);
    expect(text).toContain("User alice");
    expect(text).not.toContain("touch");
    expect(problems).toEqual([]);
  }, 60_000);

  it("opens the git dialog from the git button", async () => {
    page = await openPage();
    const git = page.locator(".rubric-hosts .hosts-git");
    await expect.poll(() => git.isEnabled()).toBe(true);
    const vaultName = (await page.locator(".vault-context-name").textContent())!;
    await git.click();
    const dialog = page.locator(".gitpub-dialog");
    await dialog.waitFor();
    expect(await dialog.locator(".gitpub-vault").textContent()).toBe(vaultName);
    await page.screenshot({ path: path.join(artifacts, "vaultbuttons-git.png") });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The keychain rubric's password-manager import sits in its toolbar.
    await page.locator('.rail-item[data-rubric="keychain"]').click();
    await page.locator(".rubric-keychain .keychain-bitwarden").waitFor();
    await page.screenshot({ path: path.join(artifacts, "vaultbuttons-keychain.png") });
    expect(problems).toEqual([]);
  }, 60_000);
});
