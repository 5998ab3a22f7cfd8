// Shell integration typed into real shells: bash, zsh, dash and fish in a
// pseudo-terminal each, reached by the terminal view in headless Chromium
// over a loopback data-plane double that decides how output is cut into
// messages. The SSH road to the same shells is in workspace.test.ts.

import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, until } from "./harness";
import { bufferLines, emulatorPage, newView } from "./emulator";
import { startShellRelay, type ShellRelay, type ShellRelayOptions } from "./shellrelay";

let browser: Browser;
let page: Page;
let problems: string[];
let closePage: () => Promise<void>;
let relay: ShellRelay | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
  ({ page, problems, close: closePage } = await emulatorPage(browser));
});
afterAll(async () => {
  await closePage?.();
  await browser?.close();
});
afterEach(async () => {
  await page.evaluate(() => (window as any).view?.detach());
  await relay?.stop();
  relay = null;
  expect(problems).toEqual([]);
});

const shells = {
  bash: "bash --norc --noprofile -i",
  zsh: "zsh -f -i",
  dash: "dash -i",
  fish: "fish --no-config -i",
};

// A fresh SSH-like view with command blocks on, attached to a fresh shell.
async function attach(shell: keyof typeof shells, options: ShellRelayOptions = {}): Promise<ShellRelay> {
  relay = await startShellRelay(shells[shell], options);
  await newView(page);
  await page.evaluate((response) => {
    const view = (window as any).view;
    view.configureCommandBlocks({ target: "me@relayhost", shell: "ssh" }, true);
    view.setCommandBlocks(true);
    view.attach(response);
  }, relay.response);
  return relay;
}

const screen = async () => (await bufferLines(page)).join("\n");
async function waitForScreen(test: (s: string) => boolean, what: string, timeoutMs = 15_000): Promise<string> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const s = await screen();
    if (test(s)) return s;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${s}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const state = () =>
  page.evaluate(() => {
    const blocks = (window as any).view.commandBlocks;
    return {
      integrated: blocks.hasShellIntegration as boolean,
      commands: (blocks.blocks as Array<{ command: string; exitCode?: number }>).map((b) => `${b.command} → ${b.exitCode ?? "?"}`),
      cwd: blocks.workingDirectory as string,
    };
  });

async function type(text: string): Promise<void> {
  await page.locator("#host .xterm-helper-textarea").focus();
  await page.keyboard.type(text);
}

async function runCommand(line: string): Promise<void> {
  await type(line);
  await page.keyboard.press("Enter");
}

const installed = (r: ShellRelay) => until(() => r.output().includes("\x1b]133;A"), "the first marked prompt");
const count = (haystack: Buffer, needle: string) => haystack.toString("latin1").split(needle).length - 1;

describe.each(["bash", "zsh"] as const)("%s", (shell) => {
  it("installs once, hides the bootstrap, and then reports commands, exit codes and the folder", async () => {
    const r = await attach(shell);
    await r.bootstrapSent;
    await installed(r);
    const shown = await waitForScreen((s) => /relay\$\s*$|%\s*$|#\s*$/.test(s), "the marked prompt");
    expect(shown).not.toContain("Velmorane");
    expect(shown).not.toContain("base64");
    await runCommand("mkdir -p 'a b' && cd 'a b' && (exit 3)");
    await until(() => r.output().includes("\x1b]133;D;3"), "the exit status");
    await runCommand("true");
    await expect.poll(async () => (await state()).commands).toEqual(["mkdir -p 'a b' && cd 'a b' && (exit 3) → 3", "true → 0"]);
    const s = await state();
    expect(s.integrated).toBe(true);
    expect(s.cwd.endsWith("/a b")).toBe(true);
    expect(await page.locator(".terminal-command-block-failed").count()).toBe(1);
  });

  it("changes nothing when it runs a second time in the same shell", async () => {
    const r = await attach(shell);
    await installed(r);
    // A new socket to the same shell installs again; the script returns at once.
    await page.evaluate((response) => (window as any).view.reattach(response), r.response);
    await until(() => count(r.input(), "VelmoraneBootstrapDone") === 2, "the second bootstrap");
    // The prompt to wait for is the one after the second run's done marker:
    // the shell may have printed it before the poll above saw the input.
    const done = "\x1b]633;VelmoraneBootstrapDone\x07";
    await until(() => count(r.output(), done) === 2, "the second run's done marker");
    const before = r.output().lastIndexOf(done);
    await until(() => r.output().subarray(before).includes("\x1b]133;A"), "a prompt after the second run");
    const mark = r.output().length;
    await runCommand("echo once");
    await until(() => r.output().subarray(mark).includes("\x1b]133;A"), "the next prompt");
    const after = r.output().subarray(mark);
    expect([count(after, "\x1b]133;D"), count(after, "\x1b]133;A"), count(after, "\x1b]133;C")]).toEqual([1, 1, 1]);
  });

  it("finds the done marker split over two messages and shows only what follows it", async () => {
    const r = await attach(shell, { splitMarker: true });
    await installed(r);
    await waitForScreen((s) => s.trim() !== "", "the prompt");
    expect(r.splitSeen()).toBe(true);
    expect(await screen()).not.toMatch(/Velmorane|printf|base64/);
    expect(await state()).toMatchObject({ integrated: true });
  });

  it("holds keys typed during the install and sends them after it, in order", async () => {
    const r = await attach(shell, { holdAfterBootstrapMs: 800 });
    await r.bootstrapSent;
    await runCommand("echo typed-while-installing");
    await waitForScreen((s) => /^typed-while-installing$/m.test(s), "the held command's output");
    // Sent once, after the bootstrap line.
    const input = r.input().toString();
    expect(input.indexOf("echo typed-while-installing")).toBeGreaterThan(input.indexOf("VelmoraneBootstrapDone"));
    expect(count(r.input(), "echo typed-while-installing")).toBe(1);
    await expect.poll(async () => (await state()).commands).toEqual(["echo typed-while-installing → 0"]);
  });
});

describe("other shells", () => {
  it("dash ends the install at once without markers; blocks then come from submitted lines", async () => {
    const r = await attach("dash");
    await r.bootstrapSent;
    await waitForScreen((s) => s.includes("relay$"), "dash's prompt");
    await runCommand("echo plain");
    await waitForScreen((s) => /^plain$/m.test(s), "the output");
    expect(r.output().includes("\x1b]133;")).toBe(false);
    expect(await screen()).not.toMatch(/Shell.integration/i);
    await page.evaluate(() => (window as any).view.commandSubmitted("echo plain"));
    expect(await state()).toMatchObject({ integrated: false, commands: ["echo plain → ?"] });
  });

  it("fish never prints the marker: after 5 s a note, Ctrl+C, and the keys typed meanwhile", async () => {
    const r = await attach("fish");
    await r.bootstrapSent;
    await type("echo after-ctrl-c");
    await page.keyboard.press("Enter");
    const shown = await waitForScreen((s) => /^after-ctrl-c$/m.test(s), "the held command after the timeout", 20_000);
    expect(shown).toContain("[Shell integration could not be activated]");
    const input = r.input().toString("latin1");
    const ctrlC = input.indexOf("\x03");
    expect(ctrlC).toBeGreaterThan(input.indexOf("VelmoraneBootstrapDone"));
    expect(input.indexOf("echo after-ctrl-c")).toBeGreaterThan(ctrlC);
    // What fish printed about the line during the 5 s never reached the screen.
    expect(shown).not.toContain("VelmoraneBootstrapDone");
  });
});
