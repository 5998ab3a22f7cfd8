// A terminal shared between two running programs through the account
// service double's relay: the owner shares a local shell and copies the
// code, the viewer joins with it, watches, asks for control, and types once
// the owner allows it.

import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountDouble, artifacts, callAsPage, collectProblems, launchBrowser, passLockScreen, startBackend, withoutWebGL, type Backend } from "./harness";

let browser: Browser;
let work: string;
let shell: string;
const backends: Backend[] = [];
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-shared-"));
  shell = path.join(work, "shell.sh");
  // A plain bash that says who it is before its first prompt.
  await writeFile(shell, "#!/bin/sh\necho owner-banner\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await rm(work, { recursive: true, force: true });
});
afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
  for (const b of backends.splice(0)) await b.stop();
});

async function open(): Promise<{ page: Page; backend: Backend; problems: string[] }> {
  // Sharing goes through the account: both sides sign in.
  const backend = await startBackend([], { VELMORANE_LOCAL_SHELL: shell, VELMORANE_ACCOUNT_SERVER_URL: (await accountDouble()).url });
  backends.push(backend);
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  contexts.push(context);
  const page = await context.newPage();
  const problems: string[] = [];
  collectProblems(page, problems);
  await withoutWebGL(page);
  await page.addInitScript(() => localStorage.setItem("velmorane.locale.v1", "en"));
  await page.goto(backend.url);
  await passLockScreen(page, backend);
  await page.locator(".windowbar .status-history-toggle").waitFor();
  return { page, backend, problems };
}

const shot = (page: Page, name: string) => page.screenshot({ path: path.join(artifacts, `sharedsession-${name}.png`) });
const pane = ".pane:not([hidden]) .terminal-pane";
const screen = async (page: Page) => (await page.locator(`${pane} .xterm-rows`).innerText()).replace(/\u00a0/g, " ");
const shareButton = (page: Page) => page.locator(`${pane} .terminal-share-button`);

async function typeInto(page: Page, line: string): Promise<void> {
  await page.locator(`${pane} .xterm-helper-textarea`).focus();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

describe("shared terminals", () => {
  it("shares a shell, lets a viewer join and type only once allowed", async () => {
    const [owner, viewer] = await Promise.all([open(), open()]);

    // The owner opens a local shell and shares it from its toolbar. Nobody
    // types on the owner's side, so a granted viewer need not wait.
    await owner.page.keyboard.press("Control+t");
    await owner.page.locator("#menu").click();
    await owner.page.locator('.appmenu-item[data-action="local"]').click();
    await shareButton(owner.page).waitFor({ timeout: 20_000 });
    await expect.poll(() => screen(owner.page), { timeout: 20_000 }).toContain("owner-banner");
    expect(await shareButton(owner.page).getAttribute("title")).toBe("Share session");
    await shareButton(owner.page).click();
    await owner.page.locator('[data-shared-action="share"]').click();
    const codeField = owner.page.locator(".shared-session-card .shared-session-code");
    await codeField.waitFor();
    const code = await codeField.inputValue();
    expect(code).toMatch(/^vl1\.[0-9a-f-]{36}\.[\w-]{43}\.[\w-]{43}$/);
    expect(await shareButton(owner.page).getAttribute("aria-pressed")).toBe("true");
    await shot(owner.page, "host-card");
    await owner.page.locator(".shared-session-card button", { hasText: "Copy code" }).click();
    expect((await callAsPage(owner.backend.url, "ClipboardReadText", [])).result).toBe(code);

    // The viewer joins from the app menu with the copied code.
    await viewer.page.locator("#menu").click();
    await viewer.page.locator('.appmenu-item[data-action="shared"]').click();
    await viewer.page.locator('[data-shared-action="join"]').click();
    await viewer.page.locator(".shared-session-card .shared-session-code").fill(`  ${code}\n`);
    await viewer.page.locator(".shared-session-card button", { hasText: "Join" }).click();
    await viewer.page.locator(".shared-session-backdrop").waitFor({ state: "hidden" });
    await expect.poll(() => viewer.page.locator(".tabstrip .tab-active .tab-label").textContent()).toBe("Shared Session");
    // The history so far arrives with the join.
    await expect.poll(() => screen(viewer.page), { timeout: 20_000 }).toContain("owner-banner");
    expect(await shareButton(viewer.page).getAttribute("title")).toBe("Request control");

    // Typed before any grant: swallowed.
    await typeInto(viewer.page, "echo too-early");

    await shareButton(viewer.page).click();
    await viewer.page.locator('[data-shared-action="share"]', { hasText: "Request terminal control" }).click();
    const request = owner.page.locator(".shared-session-card", { hasText: "wants to send input to this session." });
    await request.waitFor({ timeout: 20_000 });
    await shot(owner.page, "control-request");
    await request.locator("button", { hasText: "Allow" }).click();
    await expect.poll(() => shareButton(viewer.page).getAttribute("title"), { timeout: 20_000 }).toBe("Control granted");

    await typeInto(viewer.page, "echo from-viewer-$((6*7))");
    await expect.poll(() => screen(owner.page), { timeout: 20_000 }).toContain("from-viewer-42");
    await expect.poll(() => screen(viewer.page), { timeout: 20_000 }).toContain("from-viewer-42");
    expect(await screen(owner.page)).not.toContain("too-early");
    await shot(viewer.page, "viewer-typed");

    // The owner stops sharing: the viewer's terminal ends for good.
    await shareButton(owner.page).click();
    await owner.page.locator('[data-shared-action="share"]').click();
    await owner.page.locator(".shared-session-card button", { hasText: "Stop sharing" }).click();
    await expect.poll(() => shareButton(owner.page).getAttribute("aria-pressed")).toBe("false");
    await viewer.page.locator(".pane:not([hidden]) .pane-offline-reason").waitFor({ timeout: 20_000 });
    expect(await viewer.page.locator(".pane:not([hidden]) .pane-offline-reconnect").count()).toBe(0);
    await shot(viewer.page, "viewer-ended");

    expect(owner.problems).toEqual([]);
    expect(viewer.problems).toEqual([]);
  });
});
