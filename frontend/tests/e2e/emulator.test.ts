// The terminal view's emulator side in headless Chromium, fed with scripted
// escape sequences: command blocks from prompt markers and submitted lines,
// the working folder, ghost text over wide characters, and repainting on a
// new appearance. No back end: nothing here needs one.

import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./harness";
import { bufferLines, emulatorPage, newView, painted, write } from "./emulator";

let browser: Browser;
let page: Page;
let problems: string[];
let closePage: () => Promise<void>;

beforeAll(async () => {
  browser = await launchBrowser();
  ({ page, problems, close: closePage } = await emulatorPage(browser));
});
afterAll(async () => {
  await closePage?.();
  await browser?.close();
});
afterEach(() => {
  expect(problems).toEqual([]);
});

async function open(appearance?: unknown, blocks = true): Promise<void> {
  await newView(page, appearance);
  await page.evaluate((on) => (window as any).view.setCommandBlocks(on), blocks);
}

const A = "\x1b]133;A\x07";
const B = "\x1b]133;B\x07";
const C = "\x1b]133;C\x07";
const D = (code: string) => `\x1b]133;D${code === "-" ? "" : `;${code}`}\x07`;
const prompt = `${A}box$ ${B}`;
// What an integrated shell prints for one command, up to its next prompt.
const run = (command: string, output: string, code: string) => `${command}\r\n${C}${output}${D(code)}${prompt}`;

const blockCount = () => page.evaluate(() => (window as any).view.commandBlocks.blockCount as number);
const commands = () => page.evaluate(() => ((window as any).view.commandBlocks.blocks as Array<{ command: string }>).map((b) => b.command));

// The painted decorations from top to bottom.
async function decorations(): Promise<Array<{ exitCode: string | null; classes: string[] }>> {
  await painted(page);
  return page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>(".terminal-command-block"))
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((el) => ({
        exitCode: el.dataset.exitCode ?? null,
        classes: [...el.classList].filter((c) => c.startsWith("terminal-command-block-")),
      })),
  );
}

describe("command blocks", () => {
  it("frames each command with the class its exit status gives, or none", async () => {
    await open();
    await write(page, prompt);
    // A mirrored line wins over the screen; without one the screen is read.
    await page.evaluate(() => (window as any).view.commandSubmitted("true"));
    await write(page, run("true", "", "0") + run("ls nope", "ls: nope\r\n", "2") + run("echo", "\r\n", "-") + run("odd", "y\r\n", "x1"));
    expect(await commands()).toEqual(["true", "ls nope", "echo", "odd"]);
    expect(await decorations()).toEqual([
      { exitCode: "0", classes: ["terminal-command-block-success"] },
      { exitCode: "2", classes: ["terminal-command-block-failed"] },
      { exitCode: null, classes: [] },
      { exitCode: null, classes: [] },
    ]);
    // The markers never reach the screen.
    expect(await bufferLines(page)).toEqual(["box$ true", "box$ ls nope", "ls: nope", "box$ echo", "", "box$ odd", "y", "box$"]);
  });

  it("reads a command the mirror missed back from the screen, wrapped lines joined without breaks", async () => {
    await open();
    const long = `echo ${"x".repeat(120)}`;
    await write(page, prompt + run(long, "", "0"));
    expect(await commands()).toEqual([long]);
  });

  it("keeps at most 200 blocks, dropping the oldest", async () => {
    await open();
    await page.evaluate(async () => {
      const view = (window as any).view;
      for (let i = 0; i <= 200; i++) {
        view.commandSubmitted(`echo ${i}`);
        await new Promise((r) => view.term.write(`echo ${i}\r\n${i}\r\n$ `, r));
      }
    });
    const list = await commands();
    expect([list.length, list[0], list[199]]).toEqual([200, "echo 1", "echo 200"]);
  });

  it.each([
    ["erase display 2", "\x1b[2J", 0],
    ["erase display 3", "\x1b[3J", 0],
    ["erase below the cursor", "\x1b[J", 2],
  ])("%s leaves the blocks it should", async (_name, erase, left) => {
    await open();
    await write(page, prompt + run("a", "1\r\n", "0") + run("b", "2\r\n", "0"));
    await write(page, erase);
    expect(await blockCount()).toBe(left);
  });

  it("creates nothing in the alternate screen or while off, but still swallows the markers", async () => {
    await open(undefined, false);
    await write(page, prompt + run("a", "1\r\n", "0"));
    await page.evaluate(() => (window as any).view.commandSubmitted("b"));
    expect(await blockCount()).toBe(0);
    expect(await bufferLines(page)).toEqual(["box$ a", "1", "box$"]);

    await page.evaluate(() => (window as any).view.setCommandBlocks(true));
    await write(page, "\x1b[?1049h" + prompt + run("vim", "", "0"));
    await page.evaluate(() => (window as any).view.commandSubmitted("q"));
    expect(await blockCount()).toBe(0);
    await write(page, "\x1b[?1049l" + prompt + run("c", "3\r\n", "0"));
    expect(await blockCount()).toBe(1);
    // Switching off and on starts with none.
    await page.evaluate(() => {
      const view = (window as any).view;
      view.setCommandBlocks(false);
      view.setCommandBlocks(true);
    });
    expect(await blockCount()).toBe(0);
  });

  it.each([
    ["a file URL with an encoded space", "file://box/home/me/My%20Folder", "/home/me/My Folder"],
    ["a URL with a stray percent", "file://box/tmp/100%", "/tmp/100%"],
    ["no URL", "file://bad host/x y", "/x y"],
  ])("takes the working folder from %s", async (_name, payload, folder) => {
    await open();
    await write(page, `\x1b]7;${payload}\x07`);
    expect(await page.evaluate(() => (window as any).view.commandBlocks.workingDirectory)).toBe(folder);
    expect(await bufferLines(page)).toEqual([]);
  });

  it("copies block, command and output from the block's actions", async () => {
    await open();
    await write(page, prompt + run("cat f", "line1\r\nline2\r\n", "0") + run("true", "", "0"));
    await painted(page);
    const blocks = page.locator(".terminal-command-block");
    const first = blocks.nth(0);
    const copy = first.locator(".terminal-command-block-copy:not(.terminal-command-block-more)");
    // "Copied" shows for a moment only: every label the button takes is
    // recorded, so that no poll has to catch it.
    await copy.evaluate((el) => {
      const labels: string[] = ((window as any).copyLabels = []);
      new MutationObserver(() => labels.push(el.textContent ?? "")).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await copy.click();
    await expect.poll(() => page.evaluate(() => (window as any).copyLabels)).toEqual(["Copied", "⧉"]);

    const chooseFromMenu = async (block: number, item: string) => {
      await blocks.nth(block).locator(".terminal-command-block-more").click();
      await page.locator(".terminal-command-block-menu button", { hasText: item }).click();
      expect(await page.locator(".terminal-command-block-menu").count()).toBe(0);
    };
    await chooseFromMenu(0, "Befehl kopieren");
    await chooseFromMenu(0, "Ausgabe kopieren");
    // A block without output copies its command line; its output is nothing.
    await blocks.nth(1).locator(".terminal-command-block-copy:not(.terminal-command-block-more)").click();
    await chooseFromMenu(1, "Ausgabe kopieren");
    expect(await page.evaluate(() => (window as any).copied)).toEqual(["box$ cat f\nline1\nline2", "cat f", "line1\nline2", "box$ true"]);

    // A press outside closes an open menu.
    await blocks.nth(0).locator(".terminal-command-block-more").click();
    expect(await page.locator(".terminal-command-block-menu").count()).toBe(1);
    await page.mouse.click(850, 500);
    expect(await page.locator(".terminal-command-block-menu").count()).toBe(0);
  });
});

describe("ghost text", () => {
  it.each([
    ["plain", "ls -la"],
    ["wide", "echo 日本語"],
    ["combining", "cd cafe\u0301s"],
  ])("leaves the cursor where the typing stopped (%s)", async (_name, suggestion) => {
    await open();
    await write(page, "$ ls");
    await page.evaluate((s) => (window as any).view.showSuggestion(s), suggestion);
    await write(page, "");
    const state = await page.evaluate(() => {
      const buf = (window as any).view.term.buffer.active;
      return { x: buf.cursorX, line: buf.getLine(buf.cursorY).translateToString(true) };
    });
    expect(state).toEqual({ x: 4, line: `$ ls${suggestion}` });
  });
});

describe("appearance", () => {
  it("opens with the given appearance and repaints on a new one", async () => {
    await open({ theme: "velmLight", fontSize: 12 });
    const look = () =>
      page.evaluate(() => {
        const view = (window as any).view;
        return {
          background: getComputedStyle(document.querySelector(".xterm-scrollable-element")!).backgroundColor,
          fontSize: view.term.options.fontSize,
          blink: view.term.options.cursorBlink,
          red: view.term.options.theme.red,
        };
      });
    expect(await look()).toEqual({ background: "rgb(244, 246, 248)", fontSize: 12, blink: true, red: "#c23b3b" });
    await page.evaluate(() => (window as any).view.applyAppearance({ theme: "dracula", fontSize: 30, cursorBlink: false }));
    await painted(page);
    expect(await look()).toEqual({ background: "rgb(40, 42, 54)", fontSize: 24, blink: false, red: "#ff5555" });
  });
});
