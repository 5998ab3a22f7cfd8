// The Vaults panel against the real back end and the account service
// double: a manual sync, an offline package out and back in, and a recovery
// kit saved on one device and read on a new one, through scripted file
// dialogs.

import { mkdir, mkdtemp, rm, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, approveNextSignIn, artifacts, collectProblems, launchBrowser, openedInBrowser, startBackend, type Backend } from "./harness";
import { startAccountDouble, type AccountDouble } from "./peers";

let browser: Browser;
let double: AccountDouble;
let work: string;
const backends: Backend[] = [];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-vaultsync-"));
  [double, browser] = await Promise.all([startAccountDouble(accountDoubleBinary), launchBrowser()]);
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await double?.stop();
  await rm(work, { recursive: true, force: true });
});

afterEach(async () => {
  for (const b of backends.splice(0)) await b.stop();
});

const shot = (p: Page, name: string) => p.screenshot({ path: path.join(artifacts, `vaultsync-${name}.png`) });

// A device of the double's account: its own folders, signed in through the
// lock screen, its file dialogs answered in order from `answers`.
async function device(answers: string[], problems: string[]): Promise<{ page: Page; backend: Backend }> {
  const backend = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: double.url, VELMORANE_TEST_DIALOG_ANSWERS: answers.join("\n") });
  backends.push(backend);
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  collectProblems(page, problems);
  await page.goto(backend.url);
  await page.locator("#account-setup").waitFor();
  const before = openedInBrowser(backend).length;
  await page.locator("#account-login").click();
  await approveNextSignIn(backend, before);
  await page.locator("#lock-overlay").waitFor({ state: "hidden" });
  return { page, backend };
}

async function openVaultsPanel(p: Page): Promise<void> {
  if (!(await p.locator(".settingscard").count())) await p.keyboard.press("Control+,");
  await p.locator('.settings-nav-item[data-settings-panel="vaults"]').click();
}

const vaultCard = (p: Page, name: string) => p.locator(".settings-vault-card", { has: p.locator("strong", { hasText: name }) });
// The card's further options, opened unless they are open already.
async function moreOption(p: Page, vault: string, label: string): Promise<void> {
  const more = vaultCard(p, vault).locator(".settings-vault-more");
  if (!(await more.evaluate((d) => (d as HTMLDetailsElement).open))) await more.locator("summary").click();
  await more.locator("button", { hasText: label }).click();
}

const toast = (p: Page, text: string) => p.locator("#status").getByText(text).first().waitFor({ state: "attached" });

describe("vaults panel", () => {
  it("syncs a vault, takes it out and back in as a package, and restores it from a kit on a new device", async () => {
    const kit = path.join(work, "Personal.velmrecovery");
    const pkg = path.join(work, "Personal.velmsync");
    const problems: string[] = [];
    const first = await device([pkg, pkg, kit], problems);
    const p = first.page;
    await expect.poll(() => p.locator(".vault-context-name").textContent()).toBe("Personal");

    // Made while signed in, the vault is connected to the account by its
    // first run.
    await openVaultsPanel(p);
    await expect.poll(() => vaultCard(p, "Personal").locator(".settings-sync-status").textContent()).toBe("Synchronized");
    await shot(p, "panel");

    // An offline package out and back into the same vault.
    await moreOption(p, "Personal", "Offline export");
    await p.locator('input[name="package-password"]').fill("paket-passwort");
    await p.locator('input[name="package-repeat"]').fill("paket-passwort");
    await p.locator(".settings-package-dialog button[type=submit]").click();
    await toast(p, "Sync package exported.");
    expect((await stat(pkg)).size).toBeGreaterThan(0);
    await moreOption(p, "Personal", "Offline import");
    await p.locator('input[name="package-password"]').fill("paket-passwort");
    await p.locator(".settings-package-dialog button[type=submit]").click();
    await toast(p, "Sync package imported.");

    // A recovery kit, sealed with a passphrase kept apart.
    await moreOption(p, "Personal", "Save recovery kit");
    await p.locator('input[name="recovery-password"]').fill("eine lange Passphrase");
    await p.locator('input[name="recovery-repeat"]').fill("eine lange Passphrase");
    await shot(p, "recovery-dialog");
    await p.locator(".settings-recovery-dialog button[type=submit]").click();
    await toast(p, "Recovery kit saved in encrypted form.");
    expect((await stat(kit)).size).toBeGreaterThan(0);

    // A new device of the same account reads the kit, the first device gone
    // (else its next run would hand the vault over by itself).
    await first.backend.stop();
    backends.splice(backends.indexOf(first.backend), 1);
    const second = await device([kit], problems);
    const q = second.page;
    await openVaultsPanel(q);
    // Until then the account's vault waits for access here, locked.
    const state = (p: Page) => vaultCard(p, "Personal").locator(".settings-vault-title .hint").textContent();
    await expect.poll(() => state(q)).toBe("Locked");
    await q.locator(".settings-vault-tools summary").click();
    await q.locator(".settings-import-recovery").click();
    await q.locator('input[name="recovery-password"]').fill("eine lange Passphrase");
    await q.locator(".settings-recovery-dialog button[type=submit]").click();
    await toast(q, "Vault restored from recovery kit.");
    await expect.poll(() => state(q)).toBe("Unlocked");
    expect(await q.locator(".settings-vault-card").count()).toBe(1);
    await shot(q, "restored");
    expect(problems).toEqual([]);
  }, 240_000);
});
