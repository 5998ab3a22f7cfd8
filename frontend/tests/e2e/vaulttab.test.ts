// The vault tab as a user works it, against the real back end in QA mode
// (a vault master and one vault) and a real OpenSSH server on loopback:
// a new user's road from a new vault to a key login, the host dialog's
// guards, the "Save this connection" road, and a slow answer for a vault
// that is no longer selected.

import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, promptShown, recordFrames, startBackend, terminalText, typeLine, waitForTerminal, withoutWebGL, type Backend } from "./harness";
import { startSshd, stopSshd, testPassword, testUser, type Sshd } from "./peers";
import { waitLimitMs } from "./limits";

let browser: Browser;
let backend: Backend;
let work: string;
let sshd: Sshd;
let authorizedKeys: string;
let page: Page;
let problems: string[];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-vaulttab-"));
  // sshd reads the key file as the test user.
  const keys = path.join(work, "keys");
  await mkdir(keys);
  await chmod(work, 0o755);
  await chmod(keys, 0o755);
  authorizedKeys = path.join(keys, "authorized_keys");
  await writeFile(authorizedKeys, "", { mode: 0o644 });
  sshd = await startSshd(path.join(work, "sshd"), [], authorizedKeys);
  backend = await startBackend(["--qa"]);
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await stopSshd(sshd);
  await rm(work, { recursive: true, force: true });
});

afterEach(async () => {
  await page?.close();
});

async function openPage(prepare?: (p: Page) => Promise<void>): Promise<Page> {
  problems = [];
  const p = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await withoutWebGL(p);
  collectProblems(p, problems);
  await prepare?.(p);
  await p.goto(backend.url);
  await p.locator(".vaulttab .vault-context-name").waitFor();
  return p;
}

async function call(p: Page, method: string, ...args: unknown[]): Promise<any> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`);
}

async function acceptHostKeyIfAsked(p: Page): Promise<void> {
  // Either the question comes, or the key was trusted by an earlier test
  // and the terminal shows.
  const card = p.locator(".hostkeycard");
  const end = Date.now() + waitLimitMs;
  while (Date.now() < end) {
    if (await card.count()) return card.locator(".hostkeycard-accept").click();
    if (promptShown(await terminalText(p).catch(() => ""))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("neither a host-key question nor a prompt came");
}

async function selectVault(p: Page, name: string): Promise<void> {
  await p.locator(".tab-vault .tab-menu").click();
  await p.locator(".vaultmenu .vaultmenu-item", { hasText: name }).click();
  await expect.poll(() => p.locator(".vault-context-name").textContent()).toBe(name);
}

const hostDialog = (p: Page) => p.locator(".host-dialog");

async function fillHost(p: Page, label: string, over: { auth?: string; password?: string; host?: string } = {}): Promise<void> {
  await p.locator(".rubric-hosts .hosts-new").click();
  const d = hostDialog(p);
  await d.locator('[name="label"]').fill(label);
  await d.locator('[name="host"]').fill(over.host ?? "127.0.0.1");
  await d.locator('[name="port"]').fill(String(sshd.port));
  await d.locator('[name="user"]').fill(testUser);
  if (over.auth) await d.locator('[name="authType"]').selectOption(over.auth);
  if (over.password !== undefined) await d.locator('[name="password"]').fill(over.password);
}

const hostCard = (p: Page, label: string) => p.locator(".rubric-hosts .rubric-card", { has: p.locator(".rubric-card-title", { hasText: label }) });

describe("vault tab", () => {
  it("walks a new user's road: new vault, generated key, new host, key login", async () => {
    page = await openPage();
    await page.screenshot({ path: path.join(artifacts, "vaulttab-start.png") });

    // A vault of one's own, made and chosen in the tab's menu.
    await page.locator(".tab-vault .tab-menu").click();
    await page.locator(".vaultmenu .vaultmenu-new").click();
    await page.locator(".vaultmenu-create-field").fill("Eigener Vault");
    await page.locator(".vaultmenu-create-field").press("Enter");
    await expect.poll(async () => (await call(page, "Vaults")).map((v: { name: string }) => v.name)).toContain("Eigener Vault");
    await selectVault(page, "Eigener Vault");
    await page.locator(".rubric-hosts .empty").waitFor();

    // A key generated in the dialog shows in the keychain.
    await page.locator('.rail-item[data-rubric="keychain"]').click();
    await page.locator(".keychain-generate").click();
    await page.locator('.dialog [name="name"]').fill("e2e-schluessel");
    await page.locator(".dialog .dialog-save").click();
    const keyCard = page.locator(".rubric-keychain .rubric-card", { hasText: "e2e-schluessel" });
    await keyCard.waitFor();
    await keyCard.locator(".rubric-card-main").click();
    const publicLine = (await page.locator(".dialog-key-public").textContent())!.trim();
    expect(publicLine).toMatch(/^ssh-ed25519 /);
    await page.screenshot({ path: path.join(artifacts, "vaulttab-keychain.png") });
    await page.locator(".dialog .dialog-cancel").click();
    await writeFile(authorizedKeys, `${publicLine}\n`);

    // A host that logs in with it.
    await page.locator('.rail-item[data-rubric="hosts"]').click();
    await fillHost(page, "Schlüssel-Host", { auth: "key" });
    const keys = hostDialog(page).locator('[name="keyUuid"] option');
    await hostDialog(page).locator('[name="keyUuid"]').selectOption({ index: (await keys.count()) - 1 });
    await page.screenshot({ path: path.join(artifacts, "vaulttab-hostdialog.png") });
    await hostDialog(page).locator(".dialog-save").click();
    await hostDialog(page).waitFor({ state: "detached" });
    await hostCard(page, "Schlüssel-Host").locator(".rubric-card-main").dblclick();
    await acceptHostKeyIfAsked(page);
    await waitForTerminal(page, promptShown, "the login shell's prompt");
    await typeLine(page, "echo key-$((6*7)) $(whoami)");
    await waitForTerminal(page, (s) => s.includes(`key-42 ${testUser}`), "the command's output");
    expect(problems).toEqual([]);
  });

  it("guards the host dialog: a changed login drops the password, a second save is ignored, a refusal keeps it open", async () => {
    let frames: ReturnType<typeof recordFrames> = [];
    page = await openPage(async (p) => {
      frames = recordFrames(p);
    });
    await selectVault(page, "QA-Projektlabor");
    await fillHost(page, "Passwort-Host", { password: "geheim" });
    const d = hostDialog(page);
    await d.locator('[name="authType"]').selectOption("key");
    await d.locator('[name="authType"]').selectOption("password");
    expect(await d.locator('[name="password"]').inputValue()).toBe("");

    // The back end refuses a host with a control character: the dialog
    // stays with the error and the typed values.
    await d.locator('[name="host"]').fill("127.0.0.1\u0007");
    await d.locator(".dialog-save").click();
    await d.locator(".dialog-error").waitFor();
    expect(await d.locator(".dialog-error").textContent()).toContain("control characters");
    expect(await d.locator('[name="label"]').inputValue()).toBe("Passwort-Host");

    await d.locator('[name="host"]').fill("127.0.0.1");
    await d.locator('[name="password"]').fill(testPassword);
    const before = frames.filter((f) => f.dir === "sent" && f.msg.method === "SaveHost").length;
    await d.locator(".dialog-save").dblclick();
    await d.waitFor({ state: "detached" });
    await hostCard(page, "Passwort-Host").waitFor();
    expect(frames.filter((f) => f.dir === "sent" && f.msg.method === "SaveHost").length - before).toBe(1);

    // The host made in the dialog connects.
    await hostCard(page, "Passwort-Host").locator(".rubric-card-main").dblclick();
    await acceptHostKeyIfAsked(page);
    await typeLine(page, "echo pw-$((6*7))");
    await waitForTerminal(page, (s) => s.includes("pw-42"), "the command's output");
    expect(problems).toEqual([]);
  });

  it("saves a connection just made, with its secret, through the host dialog", async () => {
    page = await openPage();
    await selectVault(page, "QA-Projektlabor");
    await page.locator(".tab-add").click();
    const field = page.locator(".newtab-search");
    await field.fill(`${testUser}@localhost:${sshd.port}`);
    await field.press("Enter");
    await page.locator(".wizard select").selectOption("password");
    await page.locator(".wizard-next").click();
    await page.locator('.wizard input[type="password"]').fill(testPassword);
    await page.locator(".wizard-next").click();
    await acceptHostKeyIfAsked(page);
    await page.locator(".pane-offer-save").click();
    const d = hostDialog(page);
    await d.waitFor();
    expect(await page.locator(".tab-vault.tab-active").count()).toBe(1);
    expect(await d.locator('[name="host"]').inputValue()).toBe("localhost");
    expect(await d.locator('[name="password"]').inputValue()).toBe(testPassword);
    await d.locator(".dialog-save").click();
    await d.waitFor({ state: "detached" });
    const card = hostCard(page, "localhost");
    await card.waitFor();
    expect(await card.locator(".rubric-card-flag").count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it("drops a slow answer for a vault that is no longer selected", async () => {
    const setup = await openPage();
    const vaults = (await call(setup, "Vaults")) as Array<{ id: string; name: string }>;
    const slowVault = vaults.find((v) => v.name === "QA-Projektlabor")!.id;
    const other = vaults.find((v) => v.name === "Eigener Vault")!.id;
    await call(setup, "SaveHost", { vaultId: slowVault, label: "langsam", host: "slow.example", user: "u", wireGuardPath: null });
    await setup.close();

    // The slow vault's host lists are held until the other vault is shown,
    // then let go.
    const held: Array<() => void> = [];
    let holding = true;
    page = await openPage(async (p) => {
      await p.addInitScript((id) => localStorage.setItem("velmorane.vault.last-selected.v1", id), slowVault);
      await p.routeWebSocket(/./, (ws) => {
        const server = ws.connectToServer();
        const slow = new Set<number>();
        ws.onMessage((m) => {
          if (typeof m === "string") {
            const msg = JSON.parse(m) as { t: string; id: number; method?: string; args?: unknown[] };
            if (msg.t === "call" && msg.method === "Hosts" && msg.args?.[0] === slowVault) slow.add(msg.id);
          }
          server.send(m);
        });
        server.onMessage((m) => {
          const id = typeof m === "string" ? (JSON.parse(m) as { id?: number }).id : undefined;
          if (holding && id !== undefined && slow.has(id)) held.push(() => ws.send(m));
          else ws.send(m);
        });
      });
    });
    await expect.poll(() => held.length).toBeGreaterThan(0);
    await selectVault(page, "Eigener Vault");
    await hostCard(page, "Schlüssel-Host").waitFor();
    holding = false;
    for (const answer of held.splice(0)) answer();
    // Answers come in order: once a later call is answered, the page has
    // had the slow one.
    await call(page, "Vaults");
    expect(await page.locator(".vault-context-name").textContent()).toBe("Eigener Vault");
    const titles = await page.locator(".rubric-hosts .rubric-card-title").allTextContents();
    expect(titles).toContain("Schlüssel-Host");
    expect(titles).not.toContain("langsam");
    expect(await page.evaluate(() => localStorage.getItem("velmorane.vault.last-selected.v1"))).toBe(other);
    await page.screenshot({ path: path.join(artifacts, "vaulttab-hosts.png") });
    expect(problems).toEqual([]);
  });
});
