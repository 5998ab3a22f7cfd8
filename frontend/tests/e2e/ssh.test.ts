// SSH terminals opened the way a user opens them: quick connect on the
// New-Tab page, the wizard asking for the password, the progress panel and
// the host-key card, against a real OpenSSH server on loopback.

import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, passLockScreen, promptShown, startBackend, terminalText, typeLine, waitForTerminal, withoutWebGL, type Backend } from "./harness";
import { connectionProcesses, fingerprintOf, startSshd, stopSshd, testPassword, testUser, type Sshd } from "./peers";

let browser: Browser;
let backend: Backend;
let work: string;
let sshd: Sshd;
let page: Page;
let problems: string[];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-ssh-"));
  sshd = await startSshd(path.join(work, "sshd"));
  backend = await startBackend();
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

async function openPage(): Promise<Page> {
  problems = [];
  const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await withoutWebGL(p);
  // The progress panel goes away once the terminal opens; every line it
  // showed is kept here, in the order it appeared.
  await p.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { progressSeen: string[] }).progressSeen = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof HTMLElement && n.matches(".progress-log li")) seen.push(n.textContent ?? "");
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  collectProblems(p, problems);
  await p.goto(backend.url);
  await passLockScreen(p, backend);
  await p.locator("#shell > #status").waitFor({ state: "attached" });
  return p;
}

// The width the remote shell believes in, asked anew on every call.
let asked = 0;
async function terminalColumns(p: Page): Promise<number> {
  const tag = `cols${++asked}`;
  await typeLine(p, `echo ${tag}=$(tput cols)`);
  const screen = await waitForTerminal(p, (s) => new RegExp(`^${tag}=\\d+`, "m").test(s), "the column count");
  return Number(new RegExp(`^${tag}=(\\d+)`, "m").exec(screen)![1]);
}

async function activeSessions(p: Page): Promise<number> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call("ActiveSessionCount"))`) as Promise<number>;
}

// Quick connect to the test server up to the password, which the wizard asks for.
async function quickConnect(p: Page): Promise<void> {
  await p.locator(".tab-add").click();
  const field = p.locator(".newtab-search");
  await field.fill(`${testUser}@127.0.0.1:${sshd.port}`);
  await field.press("Enter");
  await p.locator(".wizard").waitFor();
  // Only how to log in is missing: the password, chosen first.
  await p.locator(".wizard select").selectOption("password");
  await p.locator(".wizard-next").click();
  await typePassword(p);
}

async function typePassword(p: Page): Promise<void> {
  const password = p.locator('.wizard input[type="password"]');
  await password.waitFor();
  await password.fill(testPassword);
  await p.locator(".wizard-next").click();
}

async function knownHosts(): Promise<string> {
  return readFile(path.join(backend.env.VELMORANE_DATA_DIR!, "known_hosts"), "utf8").catch(() => "");
}

async function hostKeyBlob(): Promise<string> {
  return (await readFile(`${sshd.hostKey}.pub`, "utf8")).split(/\s+/)[1]!;
}

// What the progress panel says, stage by stage, for the test server: the
// view's own German texts, recorded before the page's translator turns them
// into English.
function stagesUpTo(fingerprint: string, count: number): string[] {
  const addr = `127.0.0.1:${sshd.port}`;
  return [
    `Adresse für ${addr} auflösen`,
    `TCP-Verbindung zu ${addr} aufbauen`,
    `TCP-Verbindung zu ${addr} hergestellt`,
    `SSH-Handshake mit ${addr} starten`,
    `Host-Schlüssel prüfen · ${fingerprint}`,
    `Am SSH-Server ${addr} anmelden`,
    `Anmeldung an ${addr} erfolgreich`,
    "Terminal-Sitzung öffnen",
  ].slice(0, count);
}

const progressSeen = (p: Page) => p.evaluate(() => (window as unknown as { progressSeen: string[] }).progressSeen);

describe("ssh terminals", () => {
  // The tests run in order: the key is trusted only by the second one.
  it("shows the progress and the host key, and a cancelled card fails the connect", async () => {
    page = await openPage();
    await quickConnect(page);

    const card = page.locator(".hostkeycard");
    await card.waitFor();
    const fingerprint = fingerprintOf(`${sshd.hostKey}.pub`);
    expect(await card.locator(".hostkeycard-fingerprint").textContent()).toBe(fingerprint);
    expect(await card.locator(".hostkeycard-host").textContent()).toContain(String(sshd.port));
    await page.screenshot({ path: path.join(artifacts, "ssh-hostkey-card.png") });

    // Behind the card the panel waits at the SSH step, the steps before it done.
    const steps = page.locator(".connection-progress .progress-step");
    expect(await steps.allTextContents()).toEqual(["Address", "TCP", "SSH", "Login", "Shell"]);
    const states = await steps.evaluateAll((els) => els.map((e) => (e.classList.contains("done") ? "done" : e.classList.contains("active") ? "active" : "")));
    expect(states).toEqual(["done", "done", "active", "", ""]);
    expect(await progressSeen(page)).toEqual(stagesUpTo(fingerprint, 5));

    await card.locator(".hostkeycard-reject").click();
    await card.waitFor({ state: "detached" });
    await page.locator(".connection-progress .progress-step.failed").waitFor();
    expect(await page.locator(".connection-progress .progress-state").textContent()).toBe("Connection failed");
    expect(await page.locator(".connection-progress .progress-step.failed").textContent()).toBe("SSH");
    await page.screenshot({ path: path.join(artifacts, "ssh-hostkey-rejected.png") });
    expect(await page.locator(".terminal-pane").count()).toBe(0);
    expect(await activeSessions(page)).toBe(0);
    expect(await knownHosts()).not.toContain(await hostKeyBlob());
    expect(problems).toEqual([]);
  });

  it("trusts the host key, runs a command, and reconnects in the same tab after the server ended the session", async () => {
    page = await openPage();
    await quickConnect(page);
    const card = page.locator(".hostkeycard");
    await card.waitFor();
    await card.locator(".hostkeycard-accept").click();
    await card.waitFor({ state: "detached" });

    await waitForTerminal(page, promptShown, "the login shell's prompt");
    expect(await knownHosts()).toContain(await hostKeyBlob());
    // The panel may go before the last stage reaches it.
    expect((await progressSeen(page)).slice(0, 8)).toEqual(stagesUpTo(fingerprintOf(`${sshd.hostKey}.pub`), 8));
    const tab = page.locator(".tabstrip .tab-active .tab-label");
    const tabName = await tab.textContent();
    expect(tabName).toContain("127.0.0.1");
    await typeLine(page, "echo ssh-$((6*7)) $(whoami)");
    await waitForTerminal(page, (s) => s.includes(`ssh-42 ${testUser}`), "the command's output");
    expect(await activeSessions(page)).toBe(1);
    await page.screenshot({ path: path.join(artifacts, "ssh-terminal.png") });

    // The server ends the session: the tab stays, offline.
    const ended = connectionProcesses(sshd);
    expect(ended.length).toBeGreaterThan(0);
    for (const pid of ended) process.kill(pid, "SIGTERM");
    await page.locator(".pane-offline").waitFor();
    expect(await page.locator(".pane-offline-reason").textContent()).toBe("Connection ended.");
    await page.screenshot({ path: path.join(artifacts, "ssh-offline.png") });
    await expect.poll(() => activeSessions(page)).toBe(0);

    // Reconnecting asks only for the password again; the key is known now.
    const tabsBefore = await page.locator(".tabstrip .tab-label").allTextContents();
    await page.locator(".pane-offline-reconnect").click();
    await page.locator(".wizard", { hasText: "Revive tab" }).waitFor();
    await typePassword(page);
    await page.locator(".wizard").waitFor({ state: "detached" });
    expect(await page.locator(".hostkeycard").count()).toBe(0);
    await page.locator(".tabstrip .tab-label", { hasText: tabName! }).click();
    await page.locator(".pane-offline").waitFor({ state: "detached" });
    await typeLine(page, "echo again-$((6*7))");
    await waitForTerminal(page, (s) => s.includes("again-42"), "the new session's output");
    // The new session was opened while its tab was hidden; once shown, the
    // terminal's width reaches it.
    await expect.poll(() => terminalColumns(page)).toBeGreaterThan(60);
    expect(await activeSessions(page)).toBe(1);
    expect(await page.locator(".terminal-pane").count()).toBe(1);
    expect((await page.locator(".tabstrip .tab-label").allTextContents()).filter((t) => t === tabName)).toHaveLength(1);
    expect(tabsBefore.filter((t) => t === tabName)).toHaveLength(1);
    await page.screenshot({ path: path.join(artifacts, "ssh-reconnected.png") });
    expect(problems).toEqual([]);
  });
});
