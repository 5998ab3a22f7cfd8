// The interface lock in the real window, keyboard and pointer through the X
// server: a user at a locked window, whose terminal had the keyboard a
// moment ago, types a command, presses Tab to get behind the lock screen
// and tries a quick connect. Nothing of it may reach the shell or open
// anything; the PIN opens the window again, with the terminal as it was.

import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, approveNextSignIn, artifacts, binary, callAsPage, startBackend } from "./harness";
import { startAccountDouble, startSshd, stopSshd, testUser, type AccountDouble, type Sshd } from "./peers";
import { shootOnFailure, startWindowApp, startXvfb, type WindowApp, type XServer } from "./xwindow";

const pin = "2468";
let work: string;
let env: NodeJS.ProcessEnv;
let x: XServer;
let double: AccountDouble;
let sshd: Sshd;
let app: WindowApp | null = null;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-lock-"));
  await mkdir(path.join(work, "data"));
  await mkdir(path.join(work, "run"), { mode: 0o700 });
  await mkdir(artifacts, { recursive: true });
  const shell = path.join(work, "shell.sh");
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  [double, sshd, x] = await Promise.all([startAccountDouble(accountDoubleBinary), startSshd(path.join(work, "sshd")), startXvfb()]);
  // The same folders for the set-up run and the window: the profile's
  // sealing key lives in a private config folder, with no session bus.
  env = {
    VELMORANE_DATA_DIR: path.join(work, "data"),
    XDG_RUNTIME_DIR: path.join(work, "run"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velmorane-walk-bus",
    VELMORANE_ACCOUNT_SERVER_URL: double.url,
    VELMORANE_LOCAL_SHELL: shell,
  };
});

afterAll(async () => {
  await app?.stop();
  await x?.stop();
  await double?.stop();
  await stopSshd(sshd);
  await rm(work, { recursive: true, force: true });
});

// A signed-in account with a PIN, made through the program's own calls in
// a first, headless run.
async function signInWithPIN(): Promise<void> {
  const backend = await startBackend([], env);
  try {
    const signIn = callAsPage(backend.url, "LoginWithOIDC", ["", "walk"]);
    await approveNextSignIn(backend, 0);
    expect((await signIn).error).toBeUndefined();
    expect(await callAsPage(backend.url, "SetInterfaceLock", [true, pin, ""])).not.toHaveProperty("error");
  } finally {
    await backend.stop();
  }
}

const shot = (name: string) => app!.screenshot(path.join(artifacts, `lockwindow-${name}.png`));
const count = (selector: string) => app!.page.evaluate<number>(`document.querySelectorAll(${JSON.stringify(selector)}).length`);
const focusInLockScreen = () => app!.page.evaluate<boolean>("document.querySelector('#lock-overlay').contains(document.activeElement)");
const focused = () => app!.page.evaluate<string>("document.activeElement?.id ?? ''");
const terminal = ".pane:not([hidden]):not(.pane-staging) .terminal-pane";

// A file name in the work folder that the local shell writes.
let markers = 0;
const marker = () => path.join(work, `marker-${++markers}`);

async function fileAppears(file: string): Promise<string> {
  const end = Date.now() + 20_000;
  while (!existsSync(file) || !(await readFile(file, "utf8")).endsWith("\n")) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${file}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return readFile(file, "utf8");
}

async function unlock(): Promise<void> {
  await app!.click("#interface-pin");
  await app!.type(pin);
  await app!.key("Return");
  await app!.waitUntil("document.querySelector('#lock-overlay').hidden", "the unlock", 30_000);
}

describe("the locked window", () => {
  it("lets no key, Tab or quick connect through to what lies behind it", () => shootOnFailure(walk, () => shot("failure")), 240_000);
});

async function walk(): Promise<void> {
  await signInWithPIN();
  // A start that asks for a local shell in a folder, behind the PIN.
  app = await startWindowApp(binary, x, ["--local-shell", "--cwd", work], env);

  // The lock screen has the keyboard at once.
  await app.waitFor("#lock-overlay:not([hidden]) #interface-unlock:not([hidden])", "the PIN form", 30_000);
  expect(await focused()).toBe("interface-pin");
  await app.focusWindow(await app.windowNamed("^Velmorane"));
  await app.type(pin);
  await app.key("Return");
  await app.waitUntil("document.querySelector('#lock-overlay').hidden", "the unlock", 30_000);

  // The shell the start asked for opens with the unlock, in its folder,
  // and has the keyboard.
  await app.waitFor(`${terminal} .xterm`, "the terminal", 30_000);
  await app.click(`${terminal} .xterm-screen`);
  const before = marker();
  await app.type(`pwd > ${before}`);
  await app.key("Return");
  expect(await fileAppears(before)).toBe(`${work}\n`);
  const tabs = await count(".tabstrip .tab");

  // Locked from the keyboard while the terminal has it.
  await app.key("ctrl+k");
  await app.waitFor(".command-palette .command-search", "the palette");
  await app.type("Lock all vaults");
  await app.key("Return");
  await app.waitFor("#lock-overlay:not([hidden]) #interface-unlock:not([hidden])", "the lock screen", 30_000);
  expect(await focused()).toBe("interface-pin");
  await shot("locked");

  // Whatever the user types goes to the lock screen, never to the shell.
  const typedWhileLocked = marker();
  await app.type(`echo locked > ${typedWhileLocked}`);
  await app.key("Return");
  await app.waitUntil("document.querySelector('#lock-error').textContent !== ''", "the refused PIN");
  // Tab goes round the lock screen's controls and never behind it.
  for (let i = 0; i < 6; i++) {
    await app.key("Tab");
    expect(await focusInLockScreen()).toBe(true);
  }
  await app.key("shift+Tab");
  expect(await focusInLockScreen()).toBe(true);
  // Quick connect and the palette from the keyboard, and a pointer on the
  // new-tab button: none of them is reached.
  await app.key("ctrl+t");
  await app.type(`${testUser}@127.0.0.1:${sshd.port}`);
  await app.key("Return");
  await app.key("ctrl+k");
  await expect(app.click(".tab-add")).rejects.toThrow(/covered/);
  expect(await count(".wizard, .connection-progress, .command-palette")).toBe(0);
  expect(await count(".tabstrip .tab")).toBe(tabs);
  expect(await focusInLockScreen()).toBe(true);
  await shot("tried");

  // The PIN opens the window on the terminal as it was: the next line runs,
  // and nothing typed behind the lock ran before it.
  await unlock();
  await app.click(`${terminal} .xterm-screen`);
  const after = marker();
  await app.type(`echo after > ${after}`);
  await app.key("Return");
  expect(await fileAppears(after)).toBe("after\n");
  expect(existsSync(typedWhileLocked)).toBe(false);
  expect(await count(".tabstrip .tab")).toBe(tabs);
  await shot("unlocked");
}
