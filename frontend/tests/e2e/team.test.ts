// The settings card's Team panel against the real back end and the account
// service double: a team made, the active vault shared with it, an e-mail
// grant waiting for its first sign-in and taken back, a team name that
// looks like markup, and the server audit.

import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, approveNextSignIn, artifacts, collectProblems, launchBrowser, openedInBrowser, startBackend, type Backend } from "./harness";
import { startAccountDouble, type AccountDouble } from "./peers";

let browser: Browser;
let double: AccountDouble;
const backends: Backend[] = [];

beforeAll(async () => {
  [double, browser] = await Promise.all([startAccountDouble(accountDoubleBinary), launchBrowser()]);
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await double?.stop();
});

afterEach(async () => {
  for (const b of backends.splice(0)) await b.stop();
});

const shot = (p: Page, name: string) => p.screenshot({ path: path.join(artifacts, `team-${name}.png`) });
const toast = (p: Page, text: string) => p.locator("#status").getByText(text).first().waitFor({ state: "attached" });
const teamCard = (p: Page, name: string) => p.locator(".team-card", { has: p.locator(".team-name", { hasText: name }) });

describe("team panel", () => {
  it("makes a team, shares the vault with it, grants and takes back access, and shows the audit", async () => {
    const problems: string[] = [];
    const backend = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: double.url });
    backends.push(backend);
    const p = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    collectProblems(p, problems);
    await p.goto(backend.url);
    await p.locator("#account-setup").waitFor();
    const before = openedInBrowser(backend).length;
    await p.locator("#account-login").click();
    await approveNextSignIn(backend, before);
    await p.locator("#lock-overlay").waitFor({ state: "hidden" });

    // The vault made at sign-in is connected by its first run.
    await p.keyboard.press("Control+,");
    await p.locator('.settings-nav-item[data-settings-panel="vaults"]').click();
    await expect.poll(() => p.locator(".settings-sync-status").first().textContent()).toBe("Synchronized");

    await p.locator('.settings-nav-item[data-settings-panel="team"]').click();
    const panel = p.locator('.settings-panel[data-settings-panel="team"]');
    await panel.locator("button", { hasText: "Open team management ↗" }).waitFor();
    await panel.locator(".team-security summary").click();
    await panel.getByText("No team created yet.").waitFor();
    expect(await panel.locator(".team-vault-picker").inputValue()).not.toBe("");

    await panel.locator(".team-create").click();
    await p.locator(".team-field-dialog input").fill("Ops");
    await p.locator(".team-field-dialog button[type=submit]").click();
    await expect.poll(() => teamCard(p, "Ops").locator(".team-role").textContent()).toBe("Owner");

    await teamCard(p, "Ops").locator(".team-share").click();
    await toast(p, "Vault shared with “Ops”.");
    await expect.poll(() => teamCard(p, "Ops").locator(".team-role").textContent()).toBe("Owner · This vault is shared");
    expect(await teamCard(p, "Ops").locator(".team-share").textContent()).toBe("Stop sharing");

    // A name that looks like markup stays text; with the vault shared
    // elsewhere, the new team cannot take it too.
    const markup = '<img src=x onerror="document.title=1">';
    await panel.locator(".team-create").click();
    await p.locator(".team-field-dialog input").fill(markup);
    await p.locator(".team-field-dialog button[type=submit]").click();
    await teamCard(p, markup).waitFor();
    expect(await panel.locator(".team-card img").count()).toBe(0);
    expect(await teamCard(p, markup).locator(".team-share").isDisabled()).toBe(true);
    await shot(p, "list");

    // An address without an account: the grant waits for its first sign-in.
    await teamCard(p, "Ops").locator(".team-members").click();
    const members = p.locator(".team-members-dialog");
    await expect.poll(() => members.locator(".team-member-count").textContent()).toBe("1");
    await members.locator(".team-grant-email").fill("  neu@example.org ");
    await members.locator(".team-grant button[type=submit]").click();
    await expect
      .poll(() => members.locator(".team-grant-outcome").textContent())
      .toBe("Access for neu@example.org is reserved and becomes active at the first sign-in.");
    const pending = members.locator(".team-member", { hasText: "neu@example.org" });
    await expect.poll(() => pending.textContent()).toContain("Waiting for first sign-in");
    expect(await members.locator(".team-member", { hasText: "ada@velmorane.test" }).locator(".team-member-remove").isDisabled()).toBe(true);
    await shot(p, "members");

    await pending.locator(".team-member-remove").click();
    await p.locator(".team-confirm-dialog").getByText("Remove neu@example.org?").waitFor();
    await p.locator(".team-confirm-dialog button.danger").click();
    await pending.waitFor({ state: "detached" });
    await members.locator(".team-dialog-close").click();

    await panel.locator(".team-audit").click();
    const audit = p.locator(".team-audit-dialog");
    await audit.locator(".team-audit-event").first().waitFor();
    expect(await audit.locator(".team-audit-event").count()).toBeGreaterThan(1);
    await shot(p, "audit");
    await p.keyboard.press("Escape");
    await audit.waitFor({ state: "detached" });
    expect(await p.locator(".settingscard").count()).toBe(1);

    // The hosts page shows who can open the vault, and its invitation leads
    // back to the team panel.
    await p.keyboard.press("Escape");
    await p.locator(".settingscard").waitFor({ state: "detached" });
    await p.locator(".vault-access-invite").click();
    const access = p.locator(".vault-access-popover");
    await expect.poll(() => access.locator(".vault-access-row").first().textContent()).toBe("ada@velmorane.testYou · Vault owner");
    await shot(p, "access");
    await access.locator(".vault-access-invite-action").click();
    await panel.locator(".team-card").first().waitFor();

    expect(await p.title()).not.toBe("1");
    expect(problems).toEqual([]);
  });
});
