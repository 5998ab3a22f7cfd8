// A machine with no account service, in the real window: the first start
// opens straight to the vaults, a local terminal and a saved host work, the
// host survives a restart, and a PIN locks and unlocks. Then an account
// service appears: signing in from the Account panel keeps the local vault,
// which the user connects for sync; a second data folder of the same
// account gets the vault and its host from the first device's runs, with no
// recovery kit; a device key the service changes is held back until the
// user confirms it; and after sign-out the local vault stays usable.

import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, approveNextSignIn, artifacts, binary, launchBrowser, openedInBrowser, startBackend, type Backend } from "./harness";
import { startAccountDouble, startSshd, stopSshd, testPassword, testUser, type AccountDouble, type Sshd } from "./peers";
import { startWindowApp, startXvfb, type WindowApp, type XServer } from "./xwindow";
import { waitLimitMs } from "./limits";

let work: string;
let sshd: Sshd;
let x: XServer;
let app: WindowApp | null = null;
let double: AccountDouble | null = null;
let second: Backend | null = null;
let browser: Browser | null = null;
let page: Page | null = null;
let shell: string;
// The "system browser" of the window: a desktop entry that writes down the
// addresses it is asked to open; the test then opens them, as the user's
// browser would.
let opened: string;
const markers: string[] = [];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-localfirst-"));
  await mkdir(path.join(work, "data"));
  await mkdir(path.join(work, "run"), { mode: 0o700 });
  await mkdir(path.join(work, "xdg-data", "applications"), { recursive: true });
  await mkdir(path.join(work, "xdg-config"), { recursive: true });
  await mkdir(artifacts, { recursive: true });
  shell = path.join(work, "shell.sh");
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  opened = path.join(work, "opened");
  const browserScript = path.join(work, "browser.sh");
  await writeFile(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browserScript, 0o755);
  await writeFile(
    path.join(work, "xdg-data", "applications", "velmorane-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browserScript} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  await writeFile(
    path.join(work, "xdg-config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=velmorane-test-browser.desktop\nx-scheme-handler/https=velmorane-test-browser.desktop\n",
  );
  sshd = await startSshd(path.join(work, "sshd"));
  x = await startXvfb();
});

afterAll(async () => {
  await app?.stop();
  await page?.close();
  await browser?.close();
  await second?.stop();
  await double?.stop();
  await x?.stop();
  await stopSshd(sshd);
  for (const m of markers) await rm(m, { force: true });
  await rm(work, { recursive: true, force: true });
});

// No account service in any setting or variable.
function start(): Promise<WindowApp> {
  return startWindowApp(binary, x, [], {
    VELMORANE_DATA_DIR: path.join(work, "data"),
    XDG_RUNTIME_DIR: path.join(work, "run"),
    XDG_DATA_HOME: path.join(work, "xdg-data"),
    XDG_CONFIG_HOME: path.join(work, "xdg-config"),
    VELMORANE_LOCAL_SHELL: shell,
    VELMORANE_ACCOUNT_SERVER_URL: "",
  });
}

// The web engine lays out and paints some parts late (cards off screen are
// skipped until they come near): two frames after the page changed, what
// the X server shows and where a click lands are the page's.
async function painted(): Promise<void> {
  await app!.page.evaluate(`(() => { window.walkPainted = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.walkPainted = true; })); return true; })()`);
  await app!.waitUntil("window.walkPainted", "two painted frames");
}

async function shot(name: string): Promise<void> {
  await painted();
  await app!.screenshot(path.join(artifacts, `localfirst-${name}.png`));
}
const js = (v: unknown) => JSON.stringify(v);
const visible = (selector: string) => `(() => { const el = document.querySelector(${js(selector)}); return !!el && el.getClientRects().length > 0; })()`;

function marker(): string {
  const m = path.join(os.tmpdir(), `velmorane-localfirst-${process.pid}-${markers.length}`);
  markers.push(m);
  return m;
}

async function fileLine(file: string, what: string, timeoutMs = waitLimitMs): Promise<string> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (existsSync(file)) {
      const text = await readFile(file, "utf8");
      if (text.endsWith("\n")) return text;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const visibleTerminal = ".pane:not([hidden]):not(.pane-staging) .terminal-pane";

async function runInTerminal(command: string): Promise<string> {
  const file = marker();
  await app!.waitFor(`${visibleTerminal} .xterm`, "a terminal");
  await app!.click(`${visibleTerminal} .xterm-screen`);
  await app!.type(`${command} > ${file}`);
  await app!.key("Return");
  return fileLine(file, `the output of "${command}"`);
}

// Clicks a field and replaces what it holds by typing.
async function fill(selector: string, text: string): Promise<void> {
  await app!.click(selector);
  await app!.key("ctrl+a");
  await app!.type(text);
}

async function openSettings(panel: "account" | "vaults"): Promise<void> {
  if (!(await app!.page.evaluate<boolean>(visible(".settingscard")))) {
    await app!.click("#menu");
    await app!.waitFor(".appmenu-item");
    await app!.click('.appmenu-item[data-action="settings"]');
  }
  await app!.click(`.settings-nav-item[data-settings-panel="${panel}"]`);
}

async function closeSettings(): Promise<void> {
  await app!.click(".settingscard-close");
  await app!.waitUntil(`!${visible(".settingscard")}`, "the settings to close");
}

const hostCard = ".rubric-hosts .rubric-card:not([data-key^='group:']) .rubric-card-main";

async function connectHost(): Promise<void> {
  await app!.click(".tabstrip .tab-vault .tab-label");
  await app!.waitFor(hostCard, "the saved host");
  await painted();
  await app!.click(hostCard, { double: true });
}

async function trustHostKeyIfAsked(): Promise<void> {
  // A page busy opening the terminal may not answer the inspector at once.
  const holds = (expression: string) => app!.page.evaluate<boolean>(expression).catch(() => false);
  const end = Date.now() + waitLimitMs;
  while (Date.now() < end) {
    if (await holds(visible(".hostkeycard"))) {
      await app!.click(".hostkeycard-accept");
      return;
    }
    if (await holds(`!!document.querySelector(${js(`${visibleTerminal} .xterm`)})`)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("local vaults first, the account only for sync", () => {
  it("walks the local road in the real window", async () => {
    try {
      app = await start();
      // The first screen is the start tab: no lock screen, the first vault made here.
      await app.waitUntil(`document.querySelector("#lock-overlay")?.dataset.lockState === "hidden"`, "the lock poll's decision");
      await app.waitUntil(`document.querySelector(".vault-context-name")?.textContent === "Personal"`, "the first vault");
      expect(await app.page.evaluate<boolean>(visible("#lock-overlay"))).toBe(false);
      expect(await app.page.evaluate<boolean>(`document.querySelector(".tabstrip .tab-active")?.classList.contains("tab-vault") ?? false`)).toBe(true);
      await shot("first-screen");

      await app.click(".tab-add");
      await app.click(".pane:not([hidden]) .newtab-local");
      expect(await runInTerminal("echo local-$((6*7))")).toBe("local-42\n");

      // A host in "Personal", connected to the loopback sshd.
      await app.click(".tabstrip .tab-vault .tab-label");
      await app.click(".rubric-hosts .hosts-new");
      await app.waitFor(".host-dialog");
      await fill('.host-dialog [name="label"]', "web-local");
      await fill('.host-dialog [name="host"]', "127.0.0.1");
      await fill('.host-dialog [name="port"]', String(sshd.port));
      await fill('.host-dialog [name="user"]', testUser);
      await fill('.host-dialog [name="password"]', testPassword);
      await app.click(".host-dialog .dialog-save");
      await app.waitUntil(`!document.querySelector(".host-dialog")`, "the host dialog to close");
      await connectHost();
      await trustHostKeyIfAsked();
      expect(await runInTerminal("echo saved-$((6*7)) $(whoami)")).toBe(`saved-42 ${testUser}\n`);

      // Quit and start again: the host is there and reconnects.
      await app.stop();
      app = await start();
      await app.waitUntil(`document.querySelector(".vault-context-name")?.textContent === "Personal"`, "the vault after the restart");
      await connectHost();
      await trustHostKeyIfAsked();
      expect(await runInTerminal("echo again-$((6*7))")).toBe("again-42\n");

      // A PIN without an account: lock, and unlock with it.
      await openSettings("account");
      await fill('.account-lock-row input[name="interface-pin"]', "2468");
      await app.click(".account-lock-row button");
      await app.waitUntil(visible(".account-lock-policy"), "the lock delay with the PIN set");
      await shot("pin");
      await closeSettings();
      await app.click(".tabstrip .tab-vault .tab-label");
      await app.click(".tabstrip .tab-vault .tab-menu");
      await app.click(".vaultmenu-lock");
      await app.waitUntil(visible("#interface-unlock"), "the PIN form");
      await shot("locked");
      await app.click("#interface-pin");
      await app.type("2468");
      await app.key("Return");
      await app.waitUntil(`!${visible("#lock-overlay")}`, "the unlock");
      await app.waitFor(hostCard, "the host after the unlock");

      // The PIN goes again, so that the inactivity lock stays out of what follows.
      await openSettings("account");
      await app.click(".account-lock-row button");
      await app.waitUntil(`!${visible(".account-lock-policy")}`, "the lock to go");
      await closeSettings();
    } catch (e) {
      await shot("failure-local").catch(() => {});
      throw new Error(`${(e as Error).message}\nwindow said:\n${app?.stderr() ?? ""}`);
    }
  }, 240_000);

  it("adds sync from the Account panel and hands the vault to a second device", async () => {
    try {
      double = await startAccountDouble(accountDoubleBinary, "ada@velmorane.test", { commands: true });

      // Signing in from the Account panel: without a service of its own the
      // server field is open.
      await openSettings("account");
      await app!.waitFor(".settingscard button.account-login");
      expect(await app!.page.evaluate<boolean>(`document.querySelector(".settingscard details.account-advanced")?.open ?? false`)).toBe(true);
      await fill('.settingscard .account-advanced input[type="url"]', double.url);
      await fill('.settingscard .account-advanced input[type="text"]', "Erstgeraet");
      await app!.click(".settingscard button.account-login");
      const signInPage = (await fileLine(opened, "the sign-in page to open")).trim().split("\n")[0]!;
      expect((await fetch(signInPage)).ok).toBe(true);
      await app!.waitFor(".settingscard .account-profile", "the signed-in account");

      // The local vault is still there, waiting to be connected by the user.
      await openSettings("vaults");
      const connect = '.settings-vault-card .settings-vault-sync-now[data-connect="true"]';
      await app!.waitFor(connect, "the connect button");
      await shot("connect");
      // A run that meets a background pass of the account import is refused
      // ("already synchronizing"); the user clicks again, as here.
      const online = ".settings-vault-card .settings-sync-status.online";
      for (let tries = 0; !(await app!.page.evaluate<boolean>(`!!document.querySelector(${js(online)})`)); tries++) {
        if (tries === 5) throw new Error(`the vault did not connect: ${await app!.page.evaluate<string>(`document.querySelector("#status")?.textContent ?? ""`)}`);
        // A background pass redraws the card: its button is looked for anew.
        await app!.waitUntil(`document.querySelector(${js(connect)}) || document.querySelector(${js(online)})`, "the connect button or the connected vault");
        // A refused run gives the button back: watched from before the click.
        const watching = await app!.page.evaluate<boolean>(`(() => {
          const b = document.querySelector(${js(connect)});
          if (!b) return false;
          window.walkConnect = "waiting";
          new MutationObserver(() => {
            if (b.disabled) window.walkConnect = "running";
            else if (window.walkConnect === "running") window.walkConnect = "refused";
          }).observe(b, { attributes: true });
          return true;
        })()`);
        if (!watching) continue;
        await app!.click(connect);
        await app!.waitUntil(`document.querySelector(${js(online)}) || window.walkConnect === "refused"`, "the connect run to end", 60_000);
      }
      await closeSettings();
      await app!.waitFor(hostCard, "the host after the sign-in");

      // A second data folder signs in to the same account.
      second = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: double.url });
      browser = await launchBrowser();
      page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
      await page.goto(second.url);
      await page.locator("#account-setup").waitFor();
      expect(await page.locator("#account-local").isVisible()).toBe(true);
      await page.locator("details.account-advanced summary").click();
      await page.locator("#account-device").fill("Zweitgeraet");
      const before = openedInBrowser(second).length;
      await page.locator("#account-login").click();
      await approveNextSignIn(second, before);
      await page.locator("#lock-overlay").waitFor({ state: "hidden" });
      // The first device's next run hands the key over; the second imports
      // the vault on its next try: the host, with no recovery kit.
      await expect
        .poll(() => page!.locator(".rubric-hosts .rubric-card-title").allTextContents(), { timeout: 150_000, interval: 500 })
        .toContain("web-local");
      await page.screenshot({ path: path.join(artifacts, "localfirst-second-device.png") });

      // The service now lists another key for the second device: the first
      // holds the vault's key back and says so, until the user confirms.
      const answer = await double.command("rekey-device Zweitgeraet");
      expect(answer).toMatch(/^rekeyed \S+ SHA256:\S+$/);
      const fingerprint = answer.split(" ")[2]!;
      await app!.waitUntil(`(document.querySelector("#status")?.textContent ?? "").includes(${js(fingerprint)})`, "the notice of the changed key", 60_000);
      await shot("key-notice");
      await openSettings("vaults");
      const row = ".settings-device-key";
      await app!.waitFor(row, "the changed key in the vaults panel");
      expect(await app!.page.evaluate<string>(`document.querySelector(".settings-device-key-new code")?.textContent ?? ""`)).toBe(fingerprint);
      expect(await app!.page.evaluate<string>(`document.querySelector(".settings-device-key strong")?.textContent ?? ""`)).toBe("Zweitgeraet");
      await shot("key-confirm");
      await app!.click(".settings-device-key-confirm");
      await app!.waitUntil(`!document.querySelector(${js(row)})`, "the confirmed key to leave the list");

      // Signing out keeps the local vault usable.
      await openSettings("account");
      await app!.click(".settingscard .account-logout");
      await app!.waitFor(".settingscard button.account-login", "the signed-out panel");
      await closeSettings();
      await connectHost();
      await trustHostKeyIfAsked();
      expect(await runInTerminal("echo after-$((6*7))")).toBe("after-42\n");
      await shot("signed-out");
    } catch (e) {
      await shot("failure-sync").catch(() => {});
      await page?.screenshot({ path: path.join(artifacts, "localfirst-failure-second.png") }).catch(() => {});
      throw new Error(`${(e as Error).message}\nwindow said:\n${app?.stderr() ?? ""}\nsecond device said:\n${second?.stderr() ?? ""}`);
    }
  }, 360_000);
});
