// The road a user walks in the real window, pointer and keyboard through the
// X server: quick connect to an SSH target, the progress and the host key,
// work in the terminal; pick a saved host; a local shell that ends and is
// reconnected; a telnet line; a target that cannot be reached; the settings
// and the close confirmation. The run is in English, and no German text may
// show anywhere on the way.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, binary } from "./harness";
import { fingerprintOf, freePort, startSshd, stopSshd, testPassword, testUser, type Sshd } from "./peers";
import { shootOnFailure, startWindowApp, startXvfb, type WindowApp, type XServer } from "./xwindow";
import { toEnglishTable } from "../../src/core/translator";

let work: string;
let sshd: Sshd;
let x: XServer;
let app: WindowApp | null = null;
let telnetPort: number;
let shell: string;
const peers: ChildProcess[] = [];
// Files the terminals' commands leave behind, as proof that they ran where
// they should.
const markers: string[] = [];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-window-"));
  await mkdir(path.join(work, "data"));
  await mkdir(path.join(work, "run"), { mode: 0o700 });
  await mkdir(artifacts, { recursive: true });
  shell = path.join(work, "shell.sh");
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  sshd = await startSshd(path.join(work, "sshd"));
  telnetPort = await freePort();
  peers.push(
    spawn("socat", [`TCP-LISTEN:${telnetPort},bind=127.0.0.1,reuseaddr,fork`, `EXEC:/usr/sbin/telnetd -h -E ${shell}`], {
      stdio: "ignore",
    }),
  );
  x = await startXvfb();
});

afterAll(async () => {
  await app?.stop();
  await x?.stop();
  for (const p of peers) p.kill("SIGTERM");
  await stopSshd(sshd);
  for (const m of markers) await rm(m, { force: true });
  await rm(work, { recursive: true, force: true });
});

function start(): Promise<WindowApp> {
  return startWindowApp(binary, x, ["--qa"], {
    VELMORANE_DATA_DIR: path.join(work, "data"),
    XDG_RUNTIME_DIR: path.join(work, "run"),
    VELMORANE_LOCAL_SHELL: shell,
  });
}

const shot = (name: string) => app!.screenshot(path.join(artifacts, `window-${name}.png`));

// A file name in /tmp that a remote shell of the test account can write.
function marker(): string {
  const m = path.join(os.tmpdir(), `velmorane-walk-${process.pid}-${markers.length}`);
  markers.push(m);
  return m;
}

async function fileAppears(file: string, what: string): Promise<string> {
  const end = Date.now() + 20_000;
  while (!existsSync(file)) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  // Written by a shell redirect: wait for the line to be complete.
  for (;;) {
    const text = await readFile(file, "utf8");
    if (text.endsWith("\n") || Date.now() > end) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Staged terminals wait invisibly in a pane until their connect answers.
const visibleTerminal = ".pane:not([hidden]):not(.pane-staging) .terminal-pane";

// Types a command into the visible terminal and waits for the file it writes.
async function runInTerminal(file: string, command: string): Promise<string> {
  await app!.waitFor(`${visibleTerminal} .xterm`, "a terminal", 30_000);
  await app!.click(`${visibleTerminal} .xterm-screen`);
  await app!.type(`${command} > ${file}`);
  await app!.key("Return");
  try {
    return await fileAppears(file, `the output of "${command}"`);
  } catch (e) {
    await shot("typed");
    const panes = await app!.page.evaluate<string>(`[...document.querySelectorAll('.pane')].map((p) => p.dataset.key + ':' + p.className + (p.hidden ? ' hidden' : '') + ' [' + [...p.children].map((c) => c.className + (c.hidden ? '(h)' : '')).join(', ') + ']').join('\\n')`);
    throw new Error(`${(e as Error).message}\nrunning ${command}\n${panes}`);
  }
}

// Every text the page shows now, outside the terminals (their screens are
// read by copying them): text, the attributes read out as text, and field
// values such as default names.
const visibleTexts = () =>
  app!.page.evaluate<string[]>(`(() => {
    const shown = (el) => el && !el.closest(".xterm") && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.nodeValue.trim() && shown(n.parentElement)) out.push(n.nodeValue.trim());
    for (const el of document.querySelectorAll("[title], [placeholder], [aria-label], input")) {
      if (!shown(el)) continue;
      for (const a of ["title", "placeholder", "aria-label"]) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
      if (el.tagName === "INPUT" && el.type !== "password" && el.value) out.push(el.value);
    }
    return out;
  })()`);

// German is what the translator would still turn into English, or anything
// written with umlauts or ß; the walk's own names have neither.
const german = (text: string) => /[äöüÄÖÜß]/.test(text) || (toEnglishTable.get(text.trim()) ?? text.trim()) !== text.trim();
const seenGerman: string[] = [];
async function scanLanguage(where: string, extra: string[] = []): Promise<void> {
  for (const t of [...(await visibleTexts()), ...extra]) if (german(t)) seenGerman.push(`${where}: ${t}`);
}

// The visible terminal's screen, as a user copies it: selected with the
// pointer and copied with Ctrl+Shift+C.
async function copyTerminal(): Promise<string> {
  await app!.drag(`${visibleTerminal} .xterm-screen`);
  await app!.key("ctrl+shift+c");
  // The copy reaches the clipboard through a bound call of its own: read
  // until it has arrived.
  await app!.page.evaluate(`(() => {
    window.walkCopied = "";
    const runtime = document.querySelector('link[rel="modulepreload"][href*="/runtime-"]').href;
    import(runtime).then(async (r) => {
      for (let i = 0; i < 100 && !window.walkCopied; i++) {
        window.walkCopied = await r.call("ClipboardReadText");
        await new Promise((done) => setTimeout(done, 100));
      }
    });
    return true;
  })()`);
  await app!.waitUntil("window.walkCopied", "the copied screen");
  return app!.page.evaluate<string>("window.walkCopied");
}

const count = (selector: string) => app!.page.evaluate<number>(`document.querySelectorAll(${JSON.stringify(selector)}).length`);
const text = (selector: string) => app!.page.evaluate<string>(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? ""`);

// The wizard on the visible New-Tab page: the way of signing in, if asked,
// then the password.
async function answerWizard(): Promise<void> {
  await app!.waitFor(".wizard");
  if (await count(".wizard select")) {
    // "Passwort" is the first choice and the one selected.
    await app!.click(".wizard-next");
  }
  await app!.waitFor('.wizard input[type="password"]');
  await app!.click('.wizard input[type="password"]');
  await app!.type(testPassword);
  await app!.key("Return");
}

async function trustHostKey(name: string): Promise<string> {
  await app!.waitFor(".hostkeycard", "the host-key card", 30_000);
  const shown = await text(".hostkeycard-fingerprint");
  await shot(name);
  await app!.click(".hostkeycard-accept");
  await app!.waitUntil("!document.querySelector('.hostkeycard')", "the card to close");
  return shown;
}

describe("the real window", () => {
  it("walks from quick connect to every kind of terminal tab", () => shootOnFailure(walk, () => shot("failure")), 240_000);
});

async function walk(): Promise<void> {
    // A saved host to pick later, stored through the program's own calls in
    // a first run; the second run finds it in the vault.
    app = await start();
    await app.page.evaluate(`(() => {
      window.walkSeed = null;
      const runtime = document.querySelector('link[rel="modulepreload"][href*="/runtime-"]').href;
      import(runtime).then(async (r) => {
        const vaults = await r.call("Vaults");
        const saved = await r.call("SaveHost", { vaultId: vaults[0].id, label: "walk-saved", host: "localhost",
          port: ${sshd.port}, user: ${JSON.stringify(testUser)}, authType: "password", password: ${JSON.stringify(testPassword)} });
        window.walkSeed = { uuid: saved.uuid };
      }).catch((e) => { window.walkSeed = { error: String(e && e.message || e) }; });
      return true;
    })()`);
    await app.waitUntil("window.walkSeed", "the saved host");
    expect(await app.page.evaluate("window.walkSeed")).toHaveProperty("uuid");
    await app.stop();

    app = await start();
    await shot("start");
    await scanLanguage("start");

    // Quick connect: a new New-Tab page takes the keyboard at its field;
    // the wizard asks what the target lacks.
    await app.click(".tab-add");
    await app.type(`${testUser}@127.0.0.1:${sshd.port}`);
    await app.key("Return");
    await app.waitFor(".wizard");
    await scanLanguage("wizard");
    await answerWizard();

    // The progress panel waits at the SSH step, in sight, while the card asks.
    await app.waitFor(".connection-progress", "the progress panel", 30_000);
    await app.waitFor(".hostkeycard", "the host-key card", 30_000);
    const panel = await app.page.evaluate<{ top: number; bottom: number; left: number; right: number; w: number; h: number }>(
      `(() => { const r = document.querySelector(".connection-progress").getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, w: innerWidth, h: innerHeight }; })()`,
    );
    expect(panel.top).toBeGreaterThanOrEqual(48);
    expect(panel.bottom).toBeLessThanOrEqual(panel.h);
    expect([panel.left >= 0, panel.right <= panel.w]).toEqual([true, true]);
    await scanLanguage("progress and host key");
    const fingerprint = await trustHostKey("hostkey");
    expect(fingerprint).toBe(fingerprintOf(`${sshd.hostKey}.pub`));
    const blob = (await readFile(`${sshd.hostKey}.pub`, "utf8")).split(/\s+/)[1]!;
    expect(await readFile(path.join(work, "data", "known_hosts"), "utf8")).toContain(`[127.0.0.1]:${sshd.port}`);
    expect(await readFile(path.join(work, "data", "known_hosts"), "utf8")).toContain(blob);

    const first = marker();
    expect(await runInTerminal(first, "echo adhoc-$((6*7)) $(whoami)")).toBe(`adhoc-42 ${testUser}\n`);
    // An ad-hoc target that is not saved yet is offered for saving.
    await app.waitFor(".pane:not([hidden]) .pane-offer", "the save offer");
    expect(await text(".tabstrip .tab-active .tab-label")).toContain("127.0.0.1");
    await shot("adhoc-terminal");

    // A saved host, picked from the New-Tab page with a double click.
    await app.click(".tab-add");
    await app.waitFor(".pane:not([hidden]) .newtab-saved", "the saved host's row");
    await app.click(".pane:not([hidden]) .newtab-saved", { double: true });
    await trustHostKey("hostkey-saved");
    const second = marker();
    expect(await runInTerminal(second, "echo saved-$((6*7)) $(whoami)")).toBe(`saved-42 ${testUser}\n`);
    expect(await text(".tabstrip .tab-active .tab-label")).toBe("walk-saved");
    expect(await count(".pane:not([hidden]) .pane-offer")).toBe(0);

    // A local shell that ends, goes offline and comes back in the same tab.
    await app.click(".tab-add");
    await app.click(".pane:not([hidden]) .newtab-local");
    const third = marker();
    expect(await runInTerminal(third, "echo local-$((6*7)) $(ps -o comm= -p $PPID)")).toBe("local-42 velmorane\n");
    // A coding-agent command line is recognised as it is submitted.
    await app.type("codex --version 2>/dev/null");
    await app.key("Return");
    await app.waitUntil("/Codex CLI/.test(document.querySelector('#status')?.textContent ?? '')", "the agent CLI report");
    const tabs = await count(".tabstrip .tab");
    await app.type("exit");
    await app.key("Return");
    await app.waitFor(".pane:not([hidden]) .pane-offline", "the offline pane");
    await shot("offline");
    await scanLanguage("offline");
    await app.click(".pane:not([hidden]) .pane-offline-reconnect");
    await app.waitUntil("!document.querySelector('.pane:not([hidden]) .pane-offline')", "the reconnect").catch(async (e) => {
      await shot("reconnect");
      throw e;
    });
    const fourth = marker();
    expect(await runInTerminal(fourth, "echo again-$((6*7))")).toBe("again-42\n");
    // What the view itself wrote into the terminal on the way.
    const screen = await copyTerminal();
    expect(screen).toContain("[Disconnected]");
    expect(screen).toContain("--- new session ---");
    await scanLanguage("terminal notes", screen.split("\n"));
    expect(await count(".tabstrip .tab")).toBe(tabs);

    // A telnet line from the menu's dialog.
    await app.click("#menu");
    await app.waitFor(".appmenu-item");
    await app.click('.appmenu-item[data-action="telnet"]');
    await app.waitFor(".protocol-dialog");
    await app.click(".protocol-dialog input[type='text']");
    await app.type("127.0.0.1");
    await app.click(".protocol-dialog input[type='number']");
    await app.key("ctrl+a");
    await app.type(String(telnetPort));
    await app.click(".protocol-dialog .dialog-save");
    await app.waitUntil("!document.querySelector('.protocol-dialog')", "the telnet dialog to close", 30_000);
    // The line opens in a tab of its own, behind the one in front.
    await app.click('.tabstrip .tab[title="telnet@127.0.0.1"] .tab-open');
    const fifth = marker();
    // The shell's parent tells which road it came by.
    expect(await runInTerminal(fifth, "echo telnet-$((6*7)) $(ps -o comm= -p $PPID)")).toBe("telnet-42 telnetd\n");

    // A target nobody listens on: the panel reports the failure, and
    // closing it closes the tab.
    const closed = await freePort();
    await app.click(".tab-add");
    await app.click(".pane:not([hidden]) .newtab-search");
    await app.type(`${testUser}@127.0.0.1:${closed}`);
    await app.key("Return");
    await answerWizard();
    await app.waitFor(".connection-progress .progress-step.failed", "the failure", 30_000);
    expect(await text(".connection-progress .progress-step.failed")).toBe("TCP");
    await shot("failed");
    await scanLanguage("failed");
    const before = await count(".tabstrip .tab");
    await app.click(".connection-progress .progress-close");
    await app.waitUntil(`document.querySelectorAll('.tabstrip .tab').length === ${before - 1}`, "the tab to close");

    // Four terminals are open, the failed attempt left no session.
    await app.page.evaluate(`(() => {
      window.walkCount = null;
      const runtime = document.querySelector('link[rel="modulepreload"][href*="/runtime-"]').href;
      import(runtime).then((r) => r.call("ActiveSessionCount")).then((n) => { window.walkCount = n; });
      return true;
    })()`);
    await app.waitUntil("window.walkCount !== null", "the session count");
    expect(await app.page.evaluate<number>("window.walkCount")).toBe(4);
    await shot("end");

    // A workspace's default name carries the date as English writes it.
    await app.page.evaluate(`localStorage.setItem("velmorane.workspaces.enabled.v1", "true")`);
    await app.click(".tab-add");
    await app.click(".pane:not([hidden]) .newtab-create-workspace");
    await app.waitFor(".newtab-workspace-dialog");
    expect(await app.page.evaluate<string>(`document.querySelector(".newtab-workspace-name-field").value`)).toMatch(/^Workspace \d{1,2}\/\d{1,2}\/\d{2}$/);
    await scanLanguage("workspace dialog");
    await shot("workspace-dialog");
    await app.key("Escape");

    // Closing asks first, in English, naming its answers; cancelling keeps
    // the window and its four terminals.
    await closeBox("^Quit Velmorane\\?$", "close-en");
    expect(seenGerman).toEqual([]);

    // After a switch to German in the settings, the box speaks German.
    await app.click("#menu");
    await app.waitFor(".appmenu-item");
    await app.click('.appmenu-item[data-action="settings"]');
    await app.click('.settings-nav-item[data-settings-panel="appearance"]');
    await app.waitFor(".settingscard select.settings-language-select");
    await app.page.evaluate(`(() => { const s = document.querySelector(".settings-language-select"); s.value = "de"; s.dispatchEvent(new Event("change")); return true; })()`);
    await app.waitUntil("document.documentElement.lang === 'de'", "the switch to German");
    await shot("settings-de");
    await app.key("Escape");
    await closeBox("^Velmorane beenden\\?$", "close-de");
}

// Asks the window to close from its own button, waits for the question's
// box with that title, and cancels it with Escape.
async function closeBox(title: string, name: string): Promise<void> {
  await app!.click(".windowbar-close");
  let box = "";
  const end = Date.now() + 20_000;
  while (!(box = await app!.windowNamed(title))) {
    if (Date.now() > end) throw new Error(`no close confirmation titled ${title}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  await shot(name);
  await app!.focusWindow(box);
  await app!.key("Escape");
  const gone = Date.now() + 20_000;
  while (await app!.windowNamed(title)) {
    if (Date.now() > gone) throw new Error("the close confirmation stayed");
    await new Promise((r) => setTimeout(r, 100));
  }
  expect(app!.proc.exitCode).toBeNull();
  expect(await count(".tabstrip .tab-terminal, .tabstrip .tab-local")).toBe(4);
}
