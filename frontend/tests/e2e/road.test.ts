// Terminal tabs opened the way a user opens them: from the New-Tab page, the
// telnet dialog and the serial dialog, against real peers on this machine.

import type { ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, passLockScreen, startBackend, typeLine, until, withoutWebGL, type Backend } from "./harness";
import { freePort } from "./peers";
import { spawnOwned, stopOwned } from "./processes";
import { waitLimitMs } from "./limits";

let browser: Browser;
let backend: Backend;
let work: string;
let shell: string;
const peers: ChildProcess[] = [];
let page: Page;
let problems: string[];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-road-"));
  shell = path.join(work, "shell.sh");
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  backend = await startBackend([], { VELMORANE_LOCAL_SHELL: shell });
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await Promise.all(peers.map((p) => stopOwned(p)));
  await rm(work, { recursive: true, force: true });
});

async function openPage(before?: (p: Page) => Promise<void>): Promise<Page> {
  problems = [];
  const p = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await before?.(p);
  await withoutWebGL(p);
  collectProblems(p, problems);
  await p.goto(backend.url);
  await passLockScreen(p, backend);
  await p.locator("#shell > #status").waitFor({ state: "attached" });
  return p;
}

afterEach(async () => {
  await page?.close();
});

// The visible terminal's text, row by row.
async function screenText(p: Page, scope = ".pane:not([hidden]) .terminal-pane"): Promise<string> {
  return (await p.locator(`${scope} .xterm-rows`).innerText()).replace(/\u00a0/g, " ");
}

async function waitForText(p: Page, text: string, what: string): Promise<void> {
  const end = Date.now() + waitLimitMs;
  for (;;) {
    const shown = await screenText(p).catch(() => "");
    if (shown.includes(text)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${shown}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function activeSessions(p: Page): Promise<number> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call("ActiveSessionCount"))`) as Promise<number>;
}

function startPeer(args: string[]): ChildProcess {
  const p = spawnOwned("socat", args, { stdio: "ignore" });
  peers.push(p);
  return p;
}

// "closed" once the dialog went away, else the error it shows.
async function dialogOutcome(p: Page): Promise<string> {
  const closed = p.locator(".protocol-dialog").waitFor({ state: "detached" }).then(() => "closed");
  const failed = p
    .locator(".protocol-dialog .dialog-error")
    .waitFor()
    .then(async () => `${await p.locator(".protocol-dialog .dialog-error").innerText()} (${await p.locator("#status").innerText()})`);
  return Promise.race([closed, failed]);
}

describe("terminal tabs", () => {
  it("opens a local shell from the New-Tab page through the lazily loaded terminal bundle", async () => {
    page = await openPage();
    const loaded: string[] = [];
    page.on("request", (r) => {
      if (/\/assets\/terminal-[^/]*\.js/.test(r.url())) loaded.push(r.url());
    });
    await page.locator(".tab-add").click();
    await page.locator(".newtab-search").waitFor();
    await page.screenshot({ path: path.join(artifacts, "road-newtab.png") });
    expect(loaded).toEqual([]);
    await page.locator(".newtab-local").click();
    await waitForText(page, "$ ", "the prompt");
    expect(loaded).toHaveLength(1);
    expect(await page.locator(".tabstrip .tab-active .tab-label").textContent()).toBe("shell");
    await typeLine(page, "echo road-$((6*7))");
    await waitForText(page, "road-42", "the command's output");
    expect(await activeSessions(page)).toBe(1);
    await page.screenshot({ path: path.join(artifacts, "road-local.png") });

    // The shell ends: the tab stays, offline, and comes back in place.
    await typeLine(page, "exit");
    await page.locator(".pane-offline").waitFor();
    expect(await page.locator(".pane-offline-reason").textContent()).toBe("Connection ended.");
    await page.locator(".pane-offline-reconnect").click();
    await page.locator(".pane-offline").waitFor({ state: "detached" });
    await waitForText(page, "new session", "the new session's marker");
    expect(await page.locator(".tabstrip .tab-label").allTextContents()).toEqual(["Vaults", "SFTP", "shell"]);
    await page.locator(".tabstrip .tab-active .tab-close").click();
    await expect.poll(() => activeSessions(page)).toBe(0);
    expect(problems).toEqual([]);
  });

  it("leaves no session behind when the asking tab closes during the connect", async () => {
    // Holds back the back end's answer to the local-shell call until the tab is gone.
    let heldId = -1;
    let release: (() => void) | null = null;
    page = await openPage((p) => p.routeWebSocket((url) => !url.pathname.includes("attach"), (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => {
        if (typeof m === "string") {
          const msg = JSON.parse(m) as { t?: string; method?: string; id?: number };
          if (msg.t === "call" && msg.method === "ConnectLocal") heldId = msg.id!;
        }
        server.send(m);
      });
      server.onMessage((m) => {
        if (typeof m === "string" && heldId >= 0 && (JSON.parse(m) as { id?: number }).id === heldId) {
          release = () => ws.send(m);
          return;
        }
        ws.send(m);
      });
    }));
    await page.locator(".tab-add").click();
    await page.locator(".newtab-local").click();
    await until(() => release !== null, "the held answer");
    expect(await activeSessions(page)).toBe(1);
    await page.locator(".tabstrip .tab-active .tab-close").click();
    release!();
    await expect.poll(() => activeSessions(page)).toBe(0);
    expect(await page.locator(".tabstrip .tab-label").allTextContents()).toEqual(["Vaults", "SFTP"]);
    expect(await page.locator(".terminal-pane").count()).toBe(0);
  });

  it("opens a telnet terminal from its dialog", async () => {
    const port = await freePort();
    startPeer([`TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork`, `EXEC:/usr/sbin/telnetd -h -E ${shell}`]);
    page = await openPage();
    await page.locator("#menu").click();
    await page.locator('.appmenu-item[data-action="telnet"]').click();
    await page.locator(".protocol-dialog").waitFor();
    await page.locator(".protocol-dialog input").first().fill("127.0.0.1");
    await page.locator('.protocol-dialog input[type="number"]').fill(String(port));
    await page.screenshot({ path: path.join(artifacts, "road-telnet-dialog.png") });
    await page.locator(".dialog-save").click();
    expect(await dialogOutcome(page)).toBe("closed");
    // The terminal opened beside the tab in front, which stays in front.
    await page.locator(".tabstrip .tab-label", { hasText: "127.0.0.1" }).click();
    await waitForText(page, "$ ", "the telnet peer's prompt");
    await typeLine(page, "echo telnet-$((6*7))");
    await waitForText(page, "telnet-42", "the telnet peer's output");
    await page.screenshot({ path: path.join(artifacts, "road-telnet.png") });
    expect(problems).toEqual([]);
  });

  it("opens a serial terminal on a pseudo-terminal pair", async () => {
    const line = path.join(work, "line");
    // The far end answers every line it gets, as a device console would.
    const device = path.join(work, "device.py");
    await writeFile(
      device,
      [
        "import os",
        'line = b""',
        "while True:",
        "    b = os.read(0, 1)",
        "    if not b:",
        "        break",
        '    if b == b"\\r":',
        '        os.write(1, b"got:" + line + b"\\r\\n")',
        '        line = b""',
        "    else:",
        "        line += b",
        "",
      ].join("\n"),
    );
    startPeer([`pty,raw,echo=0,link=${line}`, `EXEC:python3 ${device}`]);
    await until(() => existsSync(line), "the serial line");
    page = await openPage();
    await page.locator("#menu").click();
    await page.locator('.appmenu-item[data-action="serial"]').click();
    await page.locator(".protocol-dialog").waitFor();
    await page.locator(".protocol-dialog input").first().fill(line);
    await page.locator('.protocol-dialog input[type="number"]').fill("9600");
    await page.locator(".dialog-save").click();
    expect(await dialogOutcome(page)).toBe("closed");
    await page.locator(".tabstrip .tab-label", { hasText: "line" }).click();
    await page.locator(".pane:not([hidden]) .terminal-pane .xterm-rows").waitFor();
    await typeLine(page, "ping");
    await waitForText(page, "got:ping", "the far end's answer");
    await page.screenshot({ path: path.join(artifacts, "road-serial.png") });
    expect(problems).toEqual([]);
  });
});
