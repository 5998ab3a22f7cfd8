// The terminal workspace as a user meets it, against the real back end and
// OpenSSH servers on loopback: saved hosts opened from the New-Tab page,
// command blocks switched on in the toolbar's appearance tool and fed by
// the shell integration of a real bash and zsh, and the toolbar's search,
// snippets, history, host theme and key offer.

import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, withoutWebGL, type Backend } from "./harness";
import { startSshd, stopSshd, testPassword, testUser, type Sshd } from "./peers";

let browser: Browser;
let backend: Backend;
let work: string;
let bashServer: Sshd;
let zshServer: Sshd;
let page: Page;
let problems: string[];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-workspace-"));
  bashServer = await startSshd(path.join(work, "bash"));
  // The same account, with zsh in place of its login shell.
  zshServer = await startSshd(path.join(work, "zsh"), ["ForceCommand exec /usr/bin/zsh -f -i"]);
  backend = await startBackend(["--qa"]);
  await assertServesCurrentDist(backend.url);
  const known: string[] = [];
  for (const server of [bashServer, zshServer]) {
    const [type, blob] = (await readFile(`${server.hostKey}.pub`, "utf8")).split(/\s+/);
    known.push(`[127.0.0.1]:${server.port} ${type} ${blob}`);
  }
  await writeFile(path.join(backend.env.VELMORANE_DATA_DIR!, "known_hosts"), `${known.join("\n")}\n`, { mode: 0o600 });
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await stopSshd(bashServer);
  await stopSshd(zshServer);
  if (work) await rm(work, { recursive: true, force: true });
});

afterEach(async () => {
  expect(problems).toEqual([]);
  await page?.close();
});

// Prompts that arrived with the shell integration's markers, over the
// terminals' data-plane sockets of the current page.
let markedPrompts = 0;

async function openPage(prepare?: (p: Page) => Promise<unknown>): Promise<Page> {
  problems = [];
  markedPrompts = 0;
  const p = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  p.on("websocket", (ws) => {
    if (!ws.url().includes("/attach")) return;
    ws.on("framereceived", (f) => {
      if (typeof f.payload !== "string" && f.payload.includes("\x1b]133;A")) markedPrompts++;
    });
  });
  await withoutWebGL(p);
  collectProblems(p, problems);
  await prepare?.(p);
  await p.goto(backend.url);
  await p.locator("#shell > #status").waitFor({ state: "attached" });
  return p;
}

async function call<T>(p: Page, method: string, ...args: unknown[]): Promise<T> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`) as Promise<T>;
}

const pane = (p: Page) => p.locator(".pane:not([hidden]):not(.pane-staging) .terminal-pane");

async function screen(p: Page): Promise<string> {
  return (await pane(p).locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
}

async function waitForScreen(p: Page, test: (s: string) => boolean, what: string): Promise<string> {
  const end = Date.now() + 20_000;
  for (;;) {
    const shown = await screen(p).catch(() => "");
    if (test(shown)) return shown;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${shown}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function typeLine(p: Page, line: string): Promise<void> {
  await pane(p).locator(".xterm-helper-textarea").focus();
  await p.keyboard.type(line);
  await p.keyboard.press("Enter");
}

// Opens a saved host from a fresh New-Tab page and waits for its prompt.
async function openSaved(p: Page, label: string, prompt: RegExp): Promise<void> {
  await p.locator(".tab-add").click();
  const row = p.locator(".pane:not([hidden]) .newtab-saved", { hasText: label });
  await row.first().dblclick();
  await waitForScreen(p, (s) => prompt.test(s.trimEnd()), `${label}'s prompt`);
}

let vaultId = "";
async function seed(p: Page): Promise<void> {
  vaultId = (await call<Array<{ id: string }>>(p, "Vaults"))[0]!.id;
  const host = (label: string, port: number, terminalTheme = "") =>
    call(p, "SaveHost", { vaultId, label, host: "127.0.0.1", port, user: testUser, authType: "password", password: testPassword, terminalTheme });
  await host("bash-box", bashServer.port, "dracula");
  await host("zsh-box", zshServer.port);
}

const toolbar = (p: Page, name: string) => pane(p).locator(`.terminal-toolbar .${name}`);

describe("terminal workspace against real shells", () => {
  it("switches command blocks on in the toolbar; the next bash and zsh sessions report their commands", async () => {
    // Saved through the page's own connection; a page opened afterwards
    // lists them, as at a start of the program.
    page = await openPage();
    await seed(page);
    await page.close();
    page = await openPage();

    // The host's own theme: Dracula behind the global font.
    await openSaved(page, "bash-box", /\$$/);
    const background = await pane(page).locator(".xterm-scrollable-element").evaluate((e) => getComputedStyle(e).backgroundColor);
    expect(background).toBe("rgb(40, 42, 54)");
    // A saved host that logs in with a password offers the key install.
    expect(await toolbar(page, "terminal-install-key").count()).toBe(1);

    await toolbar(page, "terminal-tools-button").click();
    await pane(page).locator('.terminal-tools-tab[data-tool="appearance"]').click();
    expect(await pane(page).locator(".terminal-appearance-scope").textContent()).toBe(
      "Temporary until the tab closes · Base: host default · Dracula",
    );
    await pane(page).locator(".terminal-command-blocks-switch input").check();
    await page.screenshot({ path: path.join(artifacts, "workspace-appearance.png") });

    for (const [label, prompt] of [
      ["bash-box", /\$$/],
      ["zsh-box", /[%#]$/],
    ] as const) {
      const before = markedPrompts;
      await openSaved(page, label, prompt);
      // The bootstrap went in and out unseen; the prompt carries markers now.
      await expect.poll(() => markedPrompts, { timeout: 10_000 }).toBeGreaterThan(before);
      const shown = await screen(page);
      expect(shown).not.toMatch(/Velmorane|base64|printf/);
      await typeLine(page, "ls /nonexistent-velmorane");
      await typeLine(page, "true");
      await expect.poll(() => pane(page).locator(".terminal-command-block[data-exit-code]").count(), { timeout: 10_000 }).toBe(2);
      expect(await pane(page).locator(".terminal-command-block-failed").getAttribute("data-exit-code")).toBe("2");
      expect(await pane(page).locator(".terminal-command-block-success").count()).toBe(1);
      await page.screenshot({ path: path.join(artifacts, `workspace-blocks-${label}.png`) });
    }

    // The history holds both sessions' commands, each with its target.
    await toolbar(page, "terminal-tools-button").click();
    await pane(page).locator('.terminal-tools-tab[data-tool="history"]').click();
    const entries = await pane(page).locator(".terminal-history-entry code").allTextContents();
    expect(entries).toEqual(["true", "ls /nonexistent-velmorane"]);
    expect(await pane(page).locator(".terminal-history-entry").count()).toBe(2);
    // Same commands with another target stay apart: the bash tab typed them too.
    const targets = await pane(page).locator(".terminal-history-entry .terminal-tools-item-meta").allTextContents();
    expect(targets).toEqual([`${testUser}@127.0.0.1`, `${testUser}@127.0.0.1`]);
  });

  it("searches the scrollback, types a snippet without running it, and lets a tab have its own theme", async () => {
    page = await openPage();
    await openSaved(page, "bash-box", /\$$/);
    await typeLine(page, "echo needle-one; echo needle-two");
    await waitForScreen(page, (s) => /^needle-two$/m.test(s), "the output");

    await toolbar(page, "terminal-search-button").click();
    const field = pane(page).locator(".terminal-search-field");
    await field.fill("needle-");
    await expect.poll(() => pane(page).locator(".terminal-search-result").textContent()).toMatch(/^\d of [34]$/);
    await field.press("Escape");
    expect(await pane(page).locator(".terminal-tools").isHidden()).toBe(true);

    await toolbar(page, "terminal-tools-button").click();
    await pane(page).locator(".terminal-tools-body button", { hasText: "+ New" }).click();
    await pane(page).locator(".terminal-snippet-form input").fill("Greeting");
    await pane(page).locator(".terminal-snippet-command").fill("echo snippet-$((40+2))");
    await pane(page).locator(".terminal-snippet-form button[type=submit]").click();
    await pane(page).locator(".terminal-snippet .terminal-tools-item").click();
    const typed = await waitForScreen(page, (s) => s.trimEnd().endsWith("echo snippet-$((40+2))"), "the snippet on the input line");
    expect(typed).not.toMatch(/^snippet-42$/m);
    await typeLine(page, "");
    await waitForScreen(page, (s) => /^snippet-42$/m.test(s), "the snippet's output after Enter");
    // Kept in the vault's portable records, where the vault tab reads it.
    const records = await call<Array<{ data: string }>>(page, "PortableRecords", vaultId, "snippet");
    expect(records.map((r) => JSON.parse(r.data).name)).toContain("Greeting");

    await pane(page).locator('.terminal-tools-tab[data-tool="appearance"]').click();
    await pane(page).locator('.terminal-theme[data-theme="solarizedLight"]').click();
    const look = () => pane(page).locator(".xterm-scrollable-element").evaluate((e) => getComputedStyle(e).backgroundColor);
    await expect.poll(look).toBe("rgb(253, 246, 227)");
    await page.screenshot({ path: path.join(artifacts, "workspace-tab-theme.png") });
    await pane(page).locator(".terminal-appearance-reset").click();
    await expect.poll(look).toBe("rgb(40, 42, 54)");
    expect(await pane(page).locator(".terminal-appearance-reset").count()).toBe(0);
  });

  it("offers the vault's keys for the server's authorized_keys and asks before installing", async () => {
    page = await openPage();
    await call(page, "GenerateKey", vaultId, "deploy");
    await openSaved(page, "bash-box", /\$$/);
    await toolbar(page, "terminal-install-key").click();
    await page.locator(".contextmenu-item", { hasText: "deploy (" }).click();
    const box = page.locator(".messagebox");
    expect(await box.locator(".messagebox-copy").textContent()).toBe(`Add deploy to authorized_keys on ${testUser}@127.0.0.1?`);
    await page.screenshot({ path: path.join(artifacts, "workspace-key-offer.png") });
    // Declined here: the account's authorized_keys belongs to every test on
    // this machine.
    await box.locator("button", { hasText: "Cancel" }).click();
    expect(await box.count()).toBe(0);
  });

  it("keeps command blocks as wide as the terminal when the window resizes", async () => {
    page = await openPage((p) => p.addInitScript(() => localStorage.setItem("velmorane.terminal.command-blocks.v1", "true")));
    await openSaved(page, "bash-box", /\$$/);
    // Typed only once the shell integration is in: a key before it gives
    // the install up, and blocks then carry no exit status.
    await expect.poll(() => markedPrompts, { timeout: 10_000 }).toBeGreaterThan(0);
    await typeLine(page, "true");
    const block = pane(page).locator(".terminal-command-block[data-exit-code]").first();
    await block.waitFor({ timeout: 10_000 });
    const widths = () =>
      Promise.all([block.evaluate((b) => Math.round(b.getBoundingClientRect().width)), pane(page).locator(".xterm-screen").evaluate((e) => Math.round(e.getBoundingClientRect().width))]);
    const [before, screenBefore] = await widths();
    expect(Math.abs(before - screenBefore)).toBeLessThanOrEqual(12);
    // A narrower window refits the terminal; no tab switch comes after.
    await page.setViewportSize({ width: 1000, height: 860 });
    await expect.poll(async () => (await widths())[1]).toBeLessThan(screenBefore - 200);
    await expect.poll(async () => {
      const [blockNow, screenNow] = await widths();
      return Math.abs(blockNow - screenNow) <= 12;
    }).toBe(true);
    await page.screenshot({ path: path.join(artifacts, "workspace-blocks-resized.png") });
  });

  it("broadcasts from a terminal that keeps the focus, its badge above the terminal's first line", async () => {
    page = await openPage();
    await openSaved(page, "zsh-box", /[%#]$/);
    await openSaved(page, "bash-box", /\$$/);
    await toolbar(page, "terminal-broadcast-button").click();
    await page.locator(".split-picker-apply").click();
    // Typed straight away, without clicking into the terminal first.
    await page.keyboard.type("echo both-$((6*7))");
    await page.keyboard.press("Enter");
    await waitForScreen(page, (s) => /^both-42$/m.test(s), "the command in the source terminal");
    const indicator = pane(page).locator(".terminal-broadcast-indicator");
    expect(await indicator.textContent()).toBe("● Broadcast → 1");
    const [badge, firstRow] = await Promise.all([
      indicator.evaluate((e) => e.getBoundingClientRect().bottom),
      pane(page).locator(".xterm-rows > div").first().evaluate((e) => e.getBoundingClientRect().top),
    ]);
    expect(badge).toBeLessThanOrEqual(firstRow);
    await page.screenshot({ path: path.join(artifacts, "workspace-broadcast.png") });
    // The target terminal ran it too.
    await page.locator(".tabstrip .tab", { hasText: "zsh-box" }).locator(".tab-open").click();
    await waitForScreen(page, (s) => /^both-42$/m.test(s), "the command in the target terminal");
  });
});
