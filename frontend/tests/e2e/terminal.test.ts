// The terminal view against the real data plane: a local shell on a real
// pseudo-terminal, mounted in the page the way a pane mounts it.

import { createHash } from "node:crypto";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, passLockScreen, startBackend, type Backend } from "./harness";
import { waitLimitMs } from "./limits";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../dist/assets");

let browser: Browser;
let backend: Backend;
let work: string;
let page: Page;
const problems: string[] = [];

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-term-"));
  const shell = path.join(work, "shell.sh");
  // A plain interactive bash: no user start-up files, a prompt that is easy to find.
  await writeFile(shell, "#!/bin/sh\nexport PS1='$ ' HISTFILE=/dev/null INPUTRC=/dev/null\nexec bash --norc --noprofile -i\n");
  await chmod(shell, 0o755);
  backend = await startBackend([], { VELMORANE_LOCAL_SHELL: shell });
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  collectProblems(page, problems);
  await page.goto(backend.url);
  await passLockScreen(page, backend);
  await page.locator("#shell > #status").waitFor({ state: "attached" });
  await mountTerminal(page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(work, { recursive: true, force: true });
});

// The test hook: loads the terminal bundle with its style sheet, opens a local
// shell through the bound calls, and mounts a view into a host element, with
// its size changes going to the bound Resize as a tab sends them.
async function mountTerminal(p: Page): Promise<void> {
  const files = await readdir(dist);
  const script = files.find((f) => /^terminal-.*\.js$/.test(f));
  const style = files.find((f) => /^terminal-.*\.css$/.test(f));
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  // Sent as text: the test runner would rewrite a dynamic import in a function.
  await p.evaluate(`(async () => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = "/assets/${style}";
    const styled = new Promise((resolve, reject) => { link.onload = resolve; link.onerror = reject; });
    document.head.append(link);
    await styled;
    const runtime = await import(${JSON.stringify(runtimeURL)});
    const terminal = await import("/assets/${script}");
    const host = document.createElement("div");
    host.className = "terminal-host";
    host.style.cssText = "position:fixed;left:0;top:0;width:800px;height:400px;z-index:10000;background:#000";
    document.body.append(host);
    const hook = { sizes: [], acked: [], textSent: [], violations: [] };
    document.addEventListener("securitypolicyviolation", (e) => hook.violations.push(e.violatedDirective));
    const sendText = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string" && this.url.includes("/attach?")) hook.textSent.push(data);
      return sendText.call(this, data);
    };
    const clipboard = {
      readText: () => runtime.call("ClipboardReadText"),
      writeText: (t) => runtime.call("ClipboardWriteText", t),
    };
    const session = new terminal.TerminalSession((cols, rows) => {
      hook.sizes.push([cols, rows]);
      if (hook.id) runtime.call("Resize", hook.id, cols, rows).then(() => hook.acked.push([cols, rows]));
    }, clipboard, null, undefined, terminal.openLinkInBrowser);
    session.open(host);
    const response = await runtime.call("ConnectLocalAt", "${work}", session.cols, session.rows);
    hook.id = response.sessionId;
    session.attach(response);
    session.syncSize();
    session.focus();
    Object.assign(hook, { session, runtime, terminal, host });
    window.tv = hook;
  })()`);
}

// The screen and scroll-back as text, one line per row.
function screen(): Promise<string> {
  return page.evaluate(() => {
    const buf = (window as any).tv.session.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
    return lines.join("\n");
  });
}

async function waitForScreen(re: RegExp, what: string, timeoutMs = waitLimitMs): Promise<RegExpMatchArray> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const m = (await screen()).match(re);
    if (m) return m;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${await screen()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("terminal view on a local shell", () => {
  it("sends typed keys and clipboard pastes to the program and shows its echo", async () => {
    await waitForScreen(/^\$ ?$/m, "the prompt");
    await page.keyboard.type("echo typed-$((6*7))");
    await page.keyboard.press("Enter");
    await waitForScreen(/^typed-42$/m, "the command's output");
    // The shell echoed the keystrokes back as they were typed.
    expect(await screen()).toContain("$ echo typed-$((6*7))");

    // Ctrl+Shift+V pastes the clipboard's text; Ctrl+Shift+C copies the selection.
    await page.evaluate(() => (window as any).tv.runtime.call("ClipboardWriteText", "echo clip-$((2+3))"));
    await page.keyboard.press("Control+Shift+V");
    await page.keyboard.press("Enter");
    await waitForScreen(/^clip-5$/m, "the pasted command's output");
    await mkdir(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "terminal-view.png") });
    await page.evaluate(() => (window as any).tv.session.term.selectAll());
    await page.keyboard.press("Control+Shift+C");
    await expect
      .poll(() => page.evaluate(() => (window as any).tv.runtime.call("ClipboardReadText") as Promise<string>))
      .toContain("typed-42");
  });

  it("keeps every paste inside bracketed paste, even one that holds the end marker", async () => {
    const dump = path.join(work, "paste.bin");
    // The program turns bracketed paste on and records its raw input.
    await page.keyboard.type(`stty raw -echo; printf '\\033[?2004hRE''ADY'; cat > ${dump}`);
    await page.keyboard.press("Enter");
    // The shell's own line editor has bracketed paste on at its prompt; the
    // paste must wait until the program runs.
    await waitForScreen(/READY/, "the program");
    expect(await page.evaluate(() => (window as any).tv.session.term.modes.bracketedPasteMode)).toBe(true);
    const evil = "echo one\r\n\x1b[201~touch pwned\r\x1b[20\x1b[201~1~echo two";
    await page.evaluate((text) => (window as any).tv.session.paste(text), evil);
    // The clipboard key takes the same road: three lines arrive as one paste.
    await page.evaluate(() => (window as any).tv.runtime.call("ClipboardWriteText", "echo 1\r\necho 2\necho 3"));
    await page.keyboard.press("Control+Shift+V");
    const want = Buffer.from(
      "\x1b[200~echo one\ntouch pwned\necho two\x1b[201~" + "\x1b[200~echo 1\necho 2\necho 3\x1b[201~",
      "latin1",
    );
    await expect.poll(async () => (await stat(dump).catch(() => null))?.size ?? 0).toBe(want.length);
    expect(await readFile(dump)).toEqual(want);
  });

  it("passes 50 MB of output complete and in order under flow control", async () => {
    const session = await page.evaluate(() => (window as any).tv.id as string);
    // A fresh shell: the last one sits in cat.
    await page.evaluate(`(async () => {
      const tv = window.tv;
      await tv.runtime.call("Disconnect", tv.id);
      const r = await tv.runtime.call("ConnectLocalAt", ${JSON.stringify(work)}, tv.session.cols, tv.session.rows);
      tv.id = r.sessionId;
      tv.session.reattach(r);
      tv.session.syncSize();
      // Every byte the view hands to the emulator, in order.
      tv.chunks = [];
      const write = tv.session.term.write.bind(tv.session.term);
      tv.session.term.write = (data, cb) => {
        if (data instanceof Uint8Array) tv.chunks.push(data.slice());
        return write(data, cb);
      };
    })()`);
    expect(await page.evaluate(() => (window as any).tv.id)).not.toBe(session);
    await waitForScreen(/--- new session ---[\s\S]*^\$ ?$/m, "the new prompt");

    const count = 6_400_000;
    // Output processing off, so the bytes arrive exactly as seq writes them;
    // the markers are split in the command so that its echo does not hold them.
    await page.keyboard.type(`stty -opost; printf 'BEG''IN\\n'; seq 1 ${count}; printf 'E''ND\\n'; stty opost`);
    await page.keyboard.press("Enter");
    // Watching the stream, not the screen: reading the scroll-back over and
    // over would compete with the emulator for the page's one thread.
    const progress = () =>
      page.evaluate(() => {
        const chunks = (window as any).tv.chunks as Uint8Array[];
        const tail = chunks.slice(-4).map((c) => new TextDecoder("latin1").decode(c.subarray(-256))).join("");
        return { bytes: chunks.reduce((n, c) => n + c.length, 0), done: /\nEND\n/.test(tail.slice(-256)) };
      });
    const end = Date.now() + 280_000;
    for (;;) {
      const now = await progress();
      if (now.done) break;
      if (Date.now() > end) throw new Error(`output stalled at ${now.bytes} bytes`);
      await new Promise((r) => setTimeout(r, 500));
    }

    const got = (await page.evaluate(`(async () => {
      const tv = window.tv;
      // Once the emulator has processed everything, the last pause is resumed.
      await new Promise((resolve) => tv.session.term.write("", resolve));
      const total = tv.chunks.reduce((n, c) => n + c.length, 0);
      const all = new Uint8Array(total);
      let at = 0;
      for (const c of tv.chunks) { all.set(c, at); at += c.length; }
      tv.chunks = [];
      const text = new TextDecoder("latin1");
      const find = (needle, from) => {
        const n = new TextEncoder().encode(needle);
        outer: for (let i = from; i <= all.length - n.length; i++) {
          for (let j = 0; j < n.length; j++) if (all[i + j] !== n[j]) continue outer;
          return i;
        }
        return -1;
      };
      const begin = find("BEGIN\\n", 0) + 6;
      const end = find("\\nEND\\n", begin) + 1;
      const digest = await crypto.subtle.digest("SHA-256", all.subarray(begin, end));
      return {
        bytes: end - begin,
        sha256: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join(""),
        signals: tv.textSent,
      };
    })()`)) as { bytes: number; sha256: string; signals: string[] };

    const hash = createHash("sha256");
    let expected = 0;
    for (let from = 1; from <= count; from += 100_000) {
      const part = Array.from({ length: Math.min(100_000, count - from + 1) }, (_, i) => `${from + i}\n`).join("");
      hash.update(part);
      expected += part.length;
    }
    expect(expected).toBeGreaterThan(50_000_000);
    expect(got.bytes).toBe(expected);
    expect(got.sha256).toBe(hash.digest("hex"));
    // The emulator could not keep up, so the view paused the back end and
    // resumed it every time it had caught up.
    const pauses = got.signals.filter((s) => s === '{"t":"pause"}').length;
    expect(pauses).toBeGreaterThan(0);
    expect(got.signals).toEqual(Array.from({ length: pauses }, () => ['{"t":"pause"}', '{"t":"resume"}']).flat());
  }, 300_000);

  it("reports a new size to the program", async () => {
    await page.evaluate(() => {
      (window as any).tv.host.style.width = "640px";
      (window as any).tv.host.style.height = "300px";
    });
    const size = () => page.evaluate(() => [(window as any).tv.session.cols, (window as any).tv.session.rows] as [number, number]);
    await expect.poll(async () => (await size())[0]).toBeLessThan(80);
    const [cols, rows] = await size();
    // The last size reported is the current one, and the back end has it.
    await expect.poll(() => page.evaluate(() => (window as any).tv.sizes.at(-1))).toEqual([cols, rows]);
    await expect.poll(() => page.evaluate(() => (window as any).tv.acked.at(-1))).toEqual([cols, rows]);
    await page.keyboard.type("stty size");
    await page.keyboard.press("Enter");
    await waitForScreen(new RegExp(`^${rows} ${cols}$`, "m"), `"${rows} ${cols}" from stty`);
    await page.screenshot({ path: path.join(artifacts, "terminal-view-resized.png") });
    // The emulator's renderers live within the page's Content-Security-Policy.
    expect(await page.evaluate(() => (window as any).tv.violations)).toEqual([]);
    expect(problems).toEqual([]);
  });
});
