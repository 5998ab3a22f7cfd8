// The activity overlay as a user meets it on X11 with a window manager: the
// main window's menu opens it, the window manager keeps it above the others
// and off the taskbar and pager, a click on an item brings the main window's
// view back, and its close button ends it.

import { execFile, type ChildProcess } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, binary } from "./harness";
import { waitLimitMs } from "./limits";
import { spawnOwned, stopOwned } from "./processes";
import { startWindowApp, startXvfb, type WindowApp, type XServer } from "./xwindow";

const run = promisify(execFile);

let work: string;
let x: XServer;
let wm: ChildProcess | null = null;
let app: WindowApp | null = null;

async function until<T>(what: string, probe: () => Promise<T | null | undefined | false>, timeoutMs = waitLimitMs): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const got = await probe().catch(() => null);
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const onX = (cmd: string, ...args: string[]) => run(cmd, args, { env: { ...process.env, DISPLAY: x.display } });

beforeAll(async () => {
  // Short: the overlay's single-instance socket, with its long name, must
  // fit a socket address.
  work = await mkdtemp(path.join(os.tmpdir(), "vmo-"));
  await mkdir(path.join(work, "data"));
  await mkdir(path.join(work, "run"), { mode: 0o700 });
  await mkdir(artifacts, { recursive: true });
  x = await startXvfb();
  // A light window manager: the hints below are its to honour.
  wm = spawnOwned("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: x.display }, stdio: "ignore" });
  await until("the window manager", async () => (await onX("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")).stdout.includes("window id"));
});

afterAll(async () => {
  await app?.stop();
  if (wm) await stopOwned(wm);
  await x?.stop();
  await rm(work, { recursive: true, force: true });
});

describe("the activity overlay window", () => {
  it("opens from the menu above the other windows, leads back to the main window and closes", async () => {
    app = await startWindowApp(binary, x, ["--qa"], {
      VELMORANE_DATA_DIR: path.join(work, "data"),
      XDG_RUNTIME_DIR: path.join(work, "run"),
    });
    // Plain QA mode publishes its four demonstration items (after the
    // empty list of the page's start).
    await until("the demonstration items", async () => {
      const state = JSON.parse(await readFile(path.join(work, "data", "activity-overlay.json"), "utf8")) as unknown[];
      return state.length === 4;
    });

    // Away from the Vaults tab, so that the overlay's way back shows.
    await app.click('.tab[data-key="t2"]');
    await app.waitUntil(`document.querySelector('.tab[data-key="t2"]').classList.contains("tab-active")`, "the SFTP tab");
    await app.click("#menu");
    await app.click('.appmenu-item[data-action="activity"]');

    const id = await until("the overlay window", async () => (await onX("xdotool", "search", "--onlyvisible", "--name", "Activity Overlay")).stdout.trim().split("\n")[0]);
    const props = (await onX("xprop", "-id", id, "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE")).stdout;
    expect(props).toContain("_NET_WM_STATE_ABOVE");
    expect(props).toContain("_NET_WM_STATE_SKIP_TASKBAR");
    expect(props).toContain("_NET_WM_STATE_SKIP_PAGER");
    expect(props).toContain("_NET_WM_WINDOW_TYPE_UTILITY");

    const geometry = (await onX("xdotool", "getwindowgeometry", "--shell", id)).stdout;
    const value = (k: string) => Number(new RegExp(`^${k}=(\\d+)`, "m").exec(geometry)?.[1]);
    // The first start sits near the top right of the 1400-pixel screen.
    expect([value("X"), value("Y"), value("WIDTH"), value("HEIGHT")]).toEqual([996, 24, 380, 480]);
    await new Promise((r) => setTimeout(r, 1500));
    await app.screenshot(path.join(artifacts, "overlay-window.png"));

    // The first item ("web-01", running) leads to the Vaults tab.
    await onX("xdotool", "mousemove", "--sync", String(value("X") + 120), String(value("Y") + 100));
    await onX("xdotool", "click", "1");
    await app.waitUntil(`document.querySelector('.tab[data-key="t1"]').classList.contains("tab-active")`, "the Vaults tab");

    // The close button, at the header's right end.
    await onX("xdotool", "mousemove", "--sync", String(value("X") + value("WIDTH") - 26), String(value("Y") + 28));
    await onX("xdotool", "click", "1");
    await until("the overlay to close", async () => {
      const found = await onX("xdotool", "search", "--onlyvisible", "--name", "Activity Overlay").catch(() => ({ stdout: "" }));
      return found.stdout.trim() === "";
    });
  });
});
