// Starts the real back end in headless mode and a headless Chromium for the
// end-to-end tests. Every run gets fresh data and runtime folders, so runs
// never meet each other's single-instance lock or vault.

import type { ChildProcess } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium, type Browser, type Page, type WebSocket as PageSocket } from "playwright-core";
import WebSocket from "ws";
import { waitLimitMs } from "./limits";
import { startAccountDouble, type AccountDouble } from "./peers";
import { spawnOwned, stopOwned } from "./processes";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export const binary = process.env.VELMORANE_BINARY ?? path.resolve(frontend, "../build/src/app/velmorane");
export const artifacts = path.join(frontend, "test-results");
// The account service double of the same build tree.
export const accountDoubleBinary =
  process.env.VELMORANE_ACCOUNT_DOUBLE ?? path.resolve(path.dirname(binary), "../../tests/accountservice/velmorane-account-double");

const urlTimeoutMs = waitLimitMs;
const stopTimeoutMs = 10_000;

export interface Backend {
  url: string;
  env: NodeJS.ProcessEnv;
  // Runs the executable once more with the same folders, as a second start
  // of the program would, and waits for it to end.
  again(args: string[]): Promise<number | null>;
  // SIGTERM, then SIGKILL when it has not ended after a while.
  stop(): Promise<void>;
  stderr(): string;
}

// A data folder given in `extraEnv` (VELMORANE_DATA_DIR) is the caller's:
// it is used and left in place.
export async function startBackend(args: string[] = [], extraEnv: NodeJS.ProcessEnv = {}): Promise<Backend> {
  const dir = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-"));
  const runtimeDir = path.join(dir, "run");
  await mkdir(path.join(dir, "data"));
  await mkdir(runtimeDir, { mode: 0o700 });
  const dataDir = extraEnv.VELMORANE_DATA_DIR ?? path.join(dir, "data");
  const env = { ...process.env, ...extraEnv, VELMORANE_DATA_DIR: dataDir, XDG_RUNTIME_DIR: runtimeDir };
  const proc = spawnOwned(binary, ["--headless", ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr!.on("data", (chunk: Buffer) => (err += chunk.toString()));
  const exited = new Promise<number | null>((resolve) => proc.on("exit", (code) => resolve(code)));

  let url: string;
  try {
    url = await firstURL(proc, exited);
  } catch (e) {
    await stopOwned(proc, "SIGKILL");
    await rm(dir, { recursive: true, force: true });
    throw new Error(`${(e as Error).message}\n${binary} said:\n${err}`);
  }

  return {
    url,
    env,
    stderr: () => err,
    again: (more) =>
      new Promise((resolve, reject) => {
        const second = spawnOwned(binary, ["--headless", ...more], { env, stdio: "ignore" });
        const timer = setTimeout(() => {
          void stopOwned(second, "SIGKILL");
          reject(new Error("second start did not end"));
        }, stopTimeoutMs);
        second.on("exit", (code) => {
          clearTimeout(timer);
          resolve(code);
        });
      }),
    stop: async () => {
      await stopOwned(proc, "SIGTERM", stopTimeoutMs);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

function firstURL(proc: ChildProcess, exited: Promise<number | null>): Promise<string> {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no page URL within ${urlTimeoutMs} ms`)), urlTimeoutMs);
    proc.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const line = out.split("\n").find((l) => l.startsWith("http://"));
      if (line) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    proc.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    void exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`back end exited with ${code} before printing its URL`));
    });
  });
}

export async function launchBrowser(): Promise<Browser> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  // A page's own waits (a locator, a navigation) get the limit of every
  // other wait; new pages come from new contexts.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(waitLimitMs);
    return context;
  };
  return browser;
}

// Page errors and console errors, for a test to assert that there were
// none. Chromium asks for a favicon the app does not have; that 404 is not
// the page's.
export function collectProblems(page: Page, problems: string[]): void {
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) problems.push(m.text());
  });
}

// Without WebGL the emulator draws its rows into the DOM, where a test can
// read them.
export async function withoutWebGL(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
      return kind.startsWith("webgl") ? null : (get as (...a: unknown[]) => unknown).call(this, kind, ...rest);
    } as typeof get;
  });
}

// Source modules bundled into a script that a test evaluates on the page;
// `source` is module text resolved against frontend/src. Evaluated code keeps
// its `var` to itself, so the script hands its exports to the page's window
// under `globalName`.
export async function pageScript(source: string, globalName: string): Promise<string> {
  const out = await build({
    stdin: { contents: source, resolveDir: path.join(frontend, "src"), loader: "ts" },
    bundle: true,
    write: false,
    format: "iife",
    globalName,
    target: "es2022",
  });
  return `${out.outputFiles[0]!.text};window.${globalName} = ${globalName};`;
}

export interface Frame {
  dir: "sent" | "received";
  msg: Record<string, unknown>;
}

// Records the page's transport traffic, both directions, in order.
export function recordFrames(page: Page): Frame[] {
  const frames: Frame[] = [];
  page.on("websocket", (ws: PageSocket) => {
    const add = (dir: Frame["dir"]) => (data: { payload: string | Buffer }) => {
      if (typeof data.payload === "string") frames.push({ dir, msg: JSON.parse(data.payload) });
    };
    ws.on("framesent", add("sent"));
    ws.on("framereceived", add("received"));
  });
  return frames;
}

// The addresses the back end opened in the system browser: headless, it
// logs them instead.
export function openedInBrowser(backend: Backend): string[] {
  return Array.from(backend.stderr().matchAll(/open in browser: (\S+)/g), (m) => m[1]!);
}

// Plays the user's browser for the next sign-in: opens its authorization
// page, which the account double approves at once.
export async function approveNextSignIn(backend: Backend, before: number, timeoutMs = waitLimitMs): Promise<void> {
  await until(() => openedInBrowser(backend).length > before, "the sign-in page to open", timeoutMs);
  const answer = await fetch(openedInBrowser(backend)[before]!);
  if (!answer.ok) throw new Error(`the sign-in page answered ${answer.status}`);
}

// One account double for the tests of a file that only need to get past the
// lock screen; it ends with the file (setup.ts).
let sharedDouble: Promise<AccountDouble> | null = null;
export function accountDouble(): Promise<AccountDouble> {
  sharedDouble ??= startAccountDouble(accountDoubleBinary);
  return sharedDouble;
}

export async function endSharedDouble(): Promise<void> {
  const double = sharedDouble;
  sharedDouble = null;
  await double?.then((d) => d.stop(), () => {});
}

// A fresh data folder has no account: the lock screen asks for a sign-in
// before anything else can be used. Signs in the way a user does, against
// the account double; nothing when the page shows no lock screen.
export async function passLockScreen(p: Page, backend: Backend): Promise<void> {
  await p.locator("#shell > #status").waitFor({ state: "attached" });
  if ((await p.locator("#lock-overlay").count()) === 0) return;
  await p.waitForFunction(() => document.querySelector("#lock-overlay")?.hasAttribute("data-lock-state"), null, { timeout: waitLimitMs });
  const state = await p.locator("#lock-overlay").getAttribute("data-lock-state");
  if (state === "hidden") return;
  if (state !== "setup") throw new Error(`the lock screen shows "${state}", not the sign-in`);
  const before = openedInBrowser(backend).length;
  await p.locator("details.account-advanced summary").click();
  await p.locator("#account-server").fill((await accountDouble()).url);
  await p.locator("#account-login").click();
  await approveNextSignIn(backend, before);
  await p.locator("#lock-overlay").waitFor({ state: "hidden", timeout: waitLimitMs });
}

// A program that holds the page's token (read from the page's address, as
// anything able to read the page could) calls one bound method.
export function callAsPage(pageURL: string, method: string, args: unknown[]): Promise<{ result?: unknown; error?: string }> {
  const url = new URL(pageURL);
  const fragment = new URLSearchParams(url.hash.slice(1));
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(fragment.get("ws")!, { origin: url.origin });
    const timer = setTimeout(() => reject(new Error(`no answer to ${method}`)), waitLimitMs);
    ws.on("open", () => {
      ws.send(JSON.stringify({ t: "hello", token: fragment.get("token") }));
      ws.send(JSON.stringify({ t: "call", id: 1, method, args }));
    });
    ws.on("message", (data) => {
      const { t, id, ...answer } = JSON.parse(data.toString()) as { t: string; id?: number; result?: unknown; error?: string };
      if (t !== "reply" || id !== 1) return;
      clearTimeout(timer);
      ws.close();
      resolve(answer);
    });
    ws.on("error", reject);
  });
}

// Waits until `check` holds, polling; bounded.
export async function until(check: () => boolean, what: string, timeoutMs = waitLimitMs): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The back end embeds dist/ when it is built; testing a page older than the
// sources would prove nothing.
export async function assertServesCurrentDist(pageURL: string): Promise<void> {
  const served = await (await fetch(new URL("/", pageURL))).text();
  const built = await readFile(path.join(frontend, "dist", "index.html"), "utf8");
  if (served !== built) {
    throw new Error(`${binary} serves another build of frontend/dist: run "npm run build" in frontend/, then rebuild the back end`);
  }
}

// The visible terminal pane's screen, its prompt, and typing a line into it.
const visibleTerminal = ".pane:not([hidden]) .terminal-pane";

export async function terminalText(p: Page): Promise<string> {
  return (await p.locator(`${visibleTerminal} .xterm-rows`).innerText()).replace(/\u00a0/g, " ");
}

export async function waitForTerminal(p: Page, test: (screen: string) => boolean, what: string, timeoutMs = waitLimitMs): Promise<string> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const shown = await terminalText(p).catch(() => "");
    if (test(shown)) return shown;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${shown}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const promptShown = (screen: string) => /\$\s*$/.test(screen.trimEnd());

export async function typeLine(p: Page, line: string): Promise<void> {
  await p.locator(`${visibleTerminal} .xterm-helper-textarea`).focus();
  await p.keyboard.type(line);
  await p.keyboard.press("Enter");
}
