// A new user's road through the lock screen, against the real back end and
// the account service double: empty folders, browser sign-in, the first
// vault, a saved host connected to a real sshd, a PIN, the lock and the
// unlock.

import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  accountDoubleBinary,
  approveNextSignIn,
  artifacts,
  assertServesCurrentDist,
  callAsPage,
  collectProblems,
  launchBrowser,
  openedInBrowser,
  promptShown,
  startBackend,
  terminalText,
  typeLine,
  waitForTerminal,
  withoutWebGL,
  type Backend,
} from "./harness";
import { startAccountDouble, startSshd, stopSshd, testPassword, testUser, type AccountDouble, type Sshd } from "./peers";
import { waitLimitMs } from "./limits";

let browser: Browser;
let backend: Backend | null = null;
let double: AccountDouble;
let sshd: Sshd;
let work: string;
let page: Page | null = null;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-account-"));
  [double, sshd, browser] = await Promise.all([startAccountDouble(accountDoubleBinary), startSshd(path.join(work, "sshd")), launchBrowser()]);
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await double?.stop();
  await stopSshd(sshd);
  await rm(work, { recursive: true, force: true });
});

afterEach(async () => {
  await page?.close();
  page = null;
  await backend?.stop();
  backend = null;
});

const shot = (p: Page, name: string) => p.screenshot({ path: path.join(artifacts, `account-${name}.png`) });

// Keeps the page's terminal sockets where a test can reach them, to send
// what the page itself would never send while locked.
async function keepTerminalSockets(p: Page): Promise<void> {
  await p.addInitScript(() => {
    const Native = window.WebSocket;
    const kept: WebSocket[] = [];
    (window as unknown as { terminalSockets: WebSocket[] }).terminalSockets = kept;
    window.WebSocket = class extends Native {
      constructor(url: string | URL, protocols?: string | string[]) {
        super(url, protocols);
        if (String(url).includes("/attach")) kept.push(this);
      }
    };
  });
}

async function acceptHostKeyIfAsked(p: Page): Promise<void> {
  const card = p.locator(".hostkeycard");
  const end = Date.now() + waitLimitMs;
  while (Date.now() < end) {
    if (await card.count()) return card.locator(".hostkeycard-accept").click();
    if (promptShown(await terminalText(p).catch(() => ""))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("lock screen and account", () => {
  it("walks a new user from empty folders to a saved host behind a PIN", async () => {
    // The back end's default account service is the double: the user
    // signs in without naming a server.
    backend = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: double.url });
    await assertServesCurrentDist(backend.url);
    const problems: string[] = [];
    const p = (page = await browser.newPage({ viewport: { width: 1200, height: 800 } }));
    await withoutWebGL(p);
    await keepTerminalSockets(p);
    collectProblems(p, problems);
    await p.goto(backend.url);

    // No account, no master: the sign-in covers the window, with this
    // machine's name offered as the device name.
    const overlay = p.locator("#lock-overlay");
    await p.locator("#account-setup").waitFor();
    expect(await overlay.isVisible()).toBe(true);
    expect(await p.locator("#account-device").inputValue()).toContain(os.hostname());
    await shot(p, "setup");

    const before = openedInBrowser(backend).length;
    await p.locator("#account-login").click();
    await approveNextSignIn(backend, before);
    await overlay.waitFor({ state: "hidden" });

    // The first vault is made for the new account.
    await expect.poll(() => p.locator(".vault-context-name").textContent()).toBe("Personal");

    // A host saved in it connects to the real server.
    await p.locator(".rubric-hosts .hosts-new").click();
    const d = p.locator(".host-dialog");
    await d.locator('[name="label"]').fill("Erster Host");
    await d.locator('[name="host"]').fill("127.0.0.1");
    await d.locator('[name="port"]').fill(String(sshd.port));
    await d.locator('[name="user"]').fill(testUser);
    await d.locator('[name="password"]').fill(testPassword);
    await d.locator(".dialog-save").click();
    await d.waitFor({ state: "detached" });
    const card = p.locator(".rubric-hosts .rubric-card", { has: p.locator(".rubric-card-title", { hasText: "Erster Host" }) });
    await card.locator(".rubric-card-main").dblclick();
    await acceptHostKeyIfAsked(p);
    await waitForTerminal(p, promptShown, "the login shell's prompt");
    await typeLine(p, "echo road-$((6*7))");
    await waitForTerminal(p, (s) => s.includes("road-42"), "the command's output");

    // A PIN in the Account panel turns the interface lock on.
    await p.keyboard.press("Control+,");
    const settings = p.locator(".settingscard");
    await settings.locator(".account-profile").waitFor();
    expect(await settings.locator(".account-profile [data-i18n-skip]").first().textContent()).toBe("AD");
    await settings.locator('.account-lock-row input[name="interface-pin"]').fill("2468");
    await settings.locator(".account-lock-row button").click();
    await settings.locator(".account-lock-policy").waitFor();
    // A PIN without a lock delay gets the recommended one.
    await expect.poll(() => settings.locator("#lock-policy").inputValue()).toBe("300");
    await shot(p, "panel");
    await settings.locator(".settingscard-close").click();

    // Locking covers the window with the PIN form.
    await p.locator(".tab-vault .tab-label").click();
    await p.locator(".tab-vault .tab-menu").click();
    await p.locator(".vaultmenu-lock").click();
    await p.locator("#interface-unlock").waitFor();
    await shot(p, "locked");

    // Locked in the back end, whatever the page does: a page-token holder
    // opens nothing, reads nothing and changes no lock; keystrokes sent on
    // the terminal's own socket go nowhere.
    const vaultId = ((await callAsPage(backend.url, "Vaults", [])).result as Array<{ id: string }>)[0]!.id;
    const refused: Array<[string, unknown[]]> = [
      ["ConnectLocal", [80, 24]],
      ["Connect", [{ host: "127.0.0.1", port: sshd.port, user: testUser, password: testPassword, cols: 80, rows: 24 }]],
      ["ConnectSaved", [vaultId, "x", 80, 24]],
      ["SetLockAfterSeconds", [0]],
      ["SetInterfaceLock", [false, "", "2468"]],
      ["SetDeviceUnlock", [false, "2468"]],
      ["LogoutAccount", []],
      ["Hosts", [vaultId]],
      ["SessionLogs", []],
      ["KnownHosts", []],
    ];
    for (const [method, args] of refused) {
      expect({ method, ...(await callAsPage(backend.url, method, args)) }).toEqual({ method, error: "account: interface is locked" });
    }
    expect((await callAsPage(backend.url, "Master", [])).result).toMatchObject({ unlocked: false, interfaceLock: true });
    await p.evaluate(() => {
      const sockets = (window as unknown as { terminalSockets: WebSocket[] }).terminalSockets;
      sockets[sockets.length - 1]!.send(new TextEncoder().encode("echo locked-$((6*7))\r"));
    });

    // A wrong PIN is refused, its field emptied; the next try waits, and
    // the wait is counted down with Unlock off until it has passed.
    const unlock = p.locator("#interface-unlock button[type=submit]");
    // What the wait line and the button show, as they change.
    await p.evaluate(() => {
      const seen: string[] = [];
      const line = document.querySelector("#interface-pin-wait")!;
      const button = document.querySelector<HTMLButtonElement>("#interface-unlock button[type=submit]")!;
      const note = () => {
        const now = `${line.textContent} · ${button.disabled ? "off" : "on"}`;
        if (seen.at(-1) !== now) seen.push(now);
      };
      new MutationObserver(note).observe(line, { childList: true, characterData: true, subtree: true });
      new MutationObserver(note).observe(button, { attributes: true });
      (window as unknown as { pinWaitSeen: string[] }).pinWaitSeen = seen;
    });
    await p.locator("#interface-pin").fill("0000");
    await p.locator("#interface-pin").press("Enter");
    await expect.poll(() => p.locator("#lock-error").textContent()).toBe("Unlock failed: account: invalid interface PIN");
    expect(await p.locator("#interface-pin").inputValue()).toBe("");
    await expect.poll(() => unlock.isDisabled()).toBe(false);
    const seen = await p.evaluate(() => (window as unknown as { pinWaitSeen: string[] }).pinWaitSeen);
    expect(seen).toContain("Next try in 1 s · off");
    expect(seen.at(-1)).toBe(" · on");
    await p.locator("#interface-pin").fill("2468");
    await p.locator("#interface-pin").press("Enter");
    await overlay.waitFor({ state: "hidden" });
    await card.waitFor();
    await shot(p, "unlocked");

    // Open again: what was typed behind the lock never ran, in front of
    // the line typed now.
    expect((await callAsPage(backend.url, "SessionLogs", [])).error).toBeUndefined();
    await p.locator(".tab-terminal .tab-label").click();
    await typeLine(p, "echo open-$((5*5))");
    const screen = await waitForTerminal(p, (text) => text.includes("open-25"), "the line typed after the unlock");
    expect(screen).not.toContain("locked-42");
    expect(problems).toEqual([]);
  });

  it("offers this device's own vaults beside the sign-in, and keeps them local", async () => {
    backend = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: double.url });
    const problems: string[] = [];
    const p = (page = await browser.newPage({ viewport: { width: 1200, height: 800 } }));
    collectProblems(p, problems);
    await p.goto(backend.url);

    // The build names a service: its address waits folded away, the local
    // road beside the sign-in.
    await p.locator("#account-setup").waitFor();
    await expect.poll(() => p.locator("#account-server").inputValue()).toBe(double.url);
    expect(await p.locator("#account-setup details.account-advanced").getAttribute("open")).toBeNull();
    await shot(p, "setup-choice");
    await p.locator("#account-local").click();
    await p.locator("#lock-overlay").waitFor({ state: "hidden" });
    await expect.poll(() => p.locator(".vault-context-name").textContent()).toBe("Personal");

    await p.keyboard.press("Control+,");
    await p.locator('.settings-nav-item[data-settings-panel="vaults"]').click();
    const status = p.locator(".settings-vault-card .settings-sync-status");
    await expect.poll(() => status.textContent()).toBe("Local only");
    expect(await p.locator(".settings-vault-card .settings-vault-facts").textContent()).toBe("Sign in under Account to enable synchronization.");
    expect(problems).toEqual([]);
  });
});
