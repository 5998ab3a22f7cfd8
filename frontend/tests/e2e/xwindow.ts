// Drives the real window: Velmorane runs with its GTK window on a private X
// server, the test moves the pointer and types through the X server as a
// user would, and reads the page through the web engine's remote inspector
// (switched on for the test by the engine's own environment variable).

import { execFile, spawn, type ChildProcess } from "node:child_process";
import { promisify } from "node:util";
import WebSocket from "ws";
import { freePort } from "./peers";

const run = promisify(execFile);
const startTimeoutMs = 30_000;
const stopTimeoutMs = 10_000;

export interface XServer {
  display: string;
  stop(): Promise<void>;
}

// -displayfd lets the server pick a free display and tell which.
export function startXvfb(): Promise<XServer> {
  return new Promise((resolve, reject) => {
    const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let said = "";
    let err = "";
    proc.stderr!.on("data", (c: Buffer) => (err += c.toString()));
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display:\n${err}`)), startTimeoutMs);
    (proc.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => {
      said += c.toString();
      if (!said.includes("\n")) return;
      clearTimeout(timer);
      resolve({ display: `:${said.trim()}`, stop: () => stopProcess(proc) });
    });
    proc.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}:\n${err}`)));
  });
}

async function stopProcess(proc: ChildProcess): Promise<void> {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), stopTimeoutMs);
  await exited;
  clearTimeout(timer);
}

// One page of the web engine, seen through its remote inspector. A page
// that navigates may move to another web process; the inspector then names
// a new target, and the newest committed one is the page.
class Inspector {
  private next = 1;
  private target = "";
  private readonly waiting = new Map<number, (reply: Record<string, unknown>) => void>();

  private constructor(private readonly socket: WebSocket) {
    socket.on("message", (data: Buffer) => {
      const outer = JSON.parse(data.toString()) as {
        method?: string;
        params?: { message?: string; targetInfo?: { targetId: string; type: string; isProvisional?: boolean }; newTargetId?: string };
      };
      const info = outer.params?.targetInfo;
      if (outer.method === "Target.targetCreated" && info?.type === "page" && !info.isProvisional) this.target = info.targetId;
      if (outer.method === "Target.didCommitProvisionalTarget" && outer.params?.newTargetId) this.target = outer.params.newTargetId;
      if (outer.method !== "Target.dispatchMessageFromTarget" || !outer.params?.message) return;
      const reply = JSON.parse(outer.params.message) as { id?: number };
      if (reply.id === undefined) return;
      this.waiting.get(reply.id)?.(reply);
      this.waiting.delete(reply.id);
    });
  }

  // A socket opened while the window's page is still loading stays
  // attached to the page that was there before and never answers; such a
  // socket is dropped and another one opened.
  static async connect(port: number): Promise<Inspector> {
    const end = Date.now() + startTimeoutMs;
    for (;;) {
      try {
        const listing = await (await fetch(`http://127.0.0.1:${port}/`)).text();
        const socketPath = /\/socket\/\d+\/\d+\/WebPage/.exec(listing)?.[0];
        if (socketPath) {
          const inspector = await Inspector.open(`ws://127.0.0.1:${port}${socketPath}`);
          const answers = await inspector.waitForAnswer();
          if (answers) return inspector;
          inspector.close();
        }
      } catch {
        // Not listening yet.
      }
      if (Date.now() > end) throw new Error("the window's page never became inspectable");
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  private static open(url: string): Promise<Inspector> {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.once("error", reject);
      socket.once("open", () => resolve(new Inspector(socket)));
    });
  }

  private async waitForAnswer(): Promise<boolean> {
    const end = Date.now() + 3_000;
    while (Date.now() < end) {
      if (await this.evaluate<boolean>("document.readyState === 'complete'").catch(() => false)) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  }

  // The value of a JavaScript expression in the page; it must be JSON.
  evaluate<T>(expression: string): Promise<T> {
    const id = this.next++;
    const message = JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } });
    return new Promise((resolve, reject) => {
      if (!this.target) {
        reject(new Error("no page yet"));
        return;
      }
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`no answer to ${expression}`));
      }, 1_000);
      this.waiting.set(id, (reply) => {
        clearTimeout(timer);
        const result = (reply.result ?? {}) as { result?: { value?: unknown; description?: string }; wasThrown?: boolean };
        if (reply.error || result.wasThrown) reject(new Error(`${expression}: ${JSON.stringify(reply.error ?? result.result)}`));
        else resolve(result.result?.value as T);
      });
      this.socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: this.target, message } }));
    });
  }

  close(): void {
    this.socket.close();
  }
}

// Runs a walk through the window; a failure leaves a picture of the screen
// as it was.
export async function shootOnFailure(walk: () => Promise<void>, shot: () => Promise<void>): Promise<void> {
  try {
    await walk();
  } catch (e) {
    await shot().catch(() => {});
    throw e;
  }
}

export interface WindowApp {
  proc: ChildProcess;
  page: Inspector;
  stderr(): string;
  // Waits until the page shows an element matching the selector.
  waitFor(selector: string, what?: string, timeoutMs?: number): Promise<void>;
  waitUntil(expression: string, what: string, timeoutMs?: number): Promise<void>;
  click(selector: string, options?: { double?: boolean }): Promise<void>;
  // Presses the pointer near the element's top-left corner and lets go near
  // its bottom-right one, as a user selects what it shows.
  drag(selector: string): Promise<void>;
  type(text: string): Promise<void>;
  key(name: string): Promise<void>;
  // The id of a shown top-level window whose title matches, or "" when
  // there is none.
  windowNamed(pattern: string): Promise<string>;
  // Gives a window the keyboard (there is no window manager to do it).
  focusWindow(id: string): Promise<void>;
  screenshot(file: string): Promise<void>;
  stop(): Promise<void>;
}

export async function startWindowApp(
  binary: string,
  x: XServer,
  args: string[],
  env: NodeJS.ProcessEnv,
): Promise<WindowApp> {
  const inspectorPort = await freePort();
  const fullEnv: NodeJS.ProcessEnv = {
    ...process.env,
    ...env,
    DISPLAY: x.display,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
    // No desktop session: nothing may start a bus tied to the test's X
    // server, and settings stay in memory.
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velmorane-walk-bus",
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
  };
  delete fullEnv.WAYLAND_DISPLAY;
  const proc = spawn(binary, args, { env: fullEnv, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  proc.stderr!.on("data", (c: Buffer) => (err += c.toString()));
  let page: Inspector;
  try {
    page = await Inspector.connect(inspectorPort);
  } catch (e) {
    await stopProcess(proc);
    throw new Error(`${(e as Error).message}\n${binary} said:\n${err}`);
  }
  const xdo = (...a: string[]) => run("xdotool", a, { env: fullEnv });

  const until = async (expression: string, what: string, timeoutMs = 20_000) => {
    const end = Date.now() + timeoutMs;
    let problem = "";
    for (;;) {
      if (proc.exitCode !== null) throw new Error(`the program ended while waiting for ${what}:\n${err}`);
      const holds = await page.evaluate<boolean>(`Boolean(${expression})`).catch((e: Error) => ((problem = e.message), false));
      if (holds) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${problem ? ` (${problem})` : ""}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const windowOrigin = async () => {
    const { stdout } = await xdo("search", "--onlyvisible", "--name", "^Velmorane");
    const id = stdout.trim().split("\n")[0];
    if (!id) throw new Error("no Velmorane window on the X server");
    const geometry = (await xdo("getwindowgeometry", "--shell", id)).stdout;
    const value = (k: string) => Number(new RegExp(`^${k}=(\\d+)`, "m").exec(geometry)?.[1] ?? NaN);
    return { x: value("X"), y: value("Y") };
  };

  await until("document.querySelector('#shell > #status')", "the page");
  return {
    proc,
    page,
    stderr: () => err,
    waitFor: (selector, what = selector, timeoutMs) => until(`document.querySelector(${JSON.stringify(selector)})`, what, timeoutMs),
    waitUntil: until,
    async click(selector, options = {}) {
      await until(`document.querySelector(${JSON.stringify(selector)})`, selector);
      // The middle of the element, and whether the element (not something
      // over it) is what a click there reaches.
      const rect = await page.evaluate<{ x: number; y: number; w: number; h: number; hit: string }>(
        `(() => {
          const el = document.querySelector(${JSON.stringify(selector)});
          const r = el.getBoundingClientRect();
          const over = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const hit = !over || el.contains(over) ? "" : over.outerHTML.slice(0, 120);
          return { x: r.left, y: r.top, w: r.width, h: r.height, hit };
        })()`,
      );
      if (rect.w === 0 || rect.h === 0) throw new Error(`${selector} is not on screen`);
      if (rect.hit) throw new Error(`${selector} is covered by ${rect.hit}`);
      const origin = await windowOrigin();
      const px = Math.round(origin.x + rect.x + rect.w / 2);
      const py = Math.round(origin.y + rect.y + rect.h / 2);
      await xdo("mousemove", "--sync", String(px), String(py));
      await xdo("click", ...(options.double ? ["--repeat", "2", "--delay", "120"] : []), "1");
    },
    async drag(selector) {
      await until(`document.querySelector(${JSON.stringify(selector)})`, selector);
      const r = await page.evaluate<{ x: number; y: number; w: number; h: number }>(
        `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`,
      );
      const origin = await windowOrigin();
      await xdo("mousemove", "--sync", String(Math.round(origin.x + r.x + 4)), String(Math.round(origin.y + r.y + 4)));
      await xdo("mousedown", "1");
      await xdo("mousemove", "--sync", String(Math.round(origin.x + r.x + r.w - 4)), String(Math.round(origin.y + r.y + r.h - 4)));
      await xdo("mouseup", "1");
    },
    async windowNamed(pattern) {
      const found = await xdo("search", "--onlyvisible", "--name", pattern).catch(() => ({ stdout: "" }));
      return found.stdout.trim().split("\n")[0] ?? "";
    },
    async focusWindow(id) {
      await xdo("windowfocus", "--sync", id);
    },
    async type(text) {
      await xdo("type", "--delay", "30", "--", text);
    },
    async key(name) {
      await xdo("key", name);
    },
    async screenshot(file) {
      await run("import", ["-display", x.display, "-window", "root", file]);
    },
    async stop() {
      page.close();
      await stopProcess(proc);
    },
  };
}
