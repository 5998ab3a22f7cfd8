import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, launchBrowser, pageScript, passLockScreen, recordFrames, startBackend, until, type Backend } from "./harness";

let browser: Browser;
let backend: Backend | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await backend?.stop();
  backend = null;
});

const labels = (page: Page) => page.locator(".tabstrip .tab-label").allTextContents();
const activeLabel = (page: Page) => page.locator(".tabstrip .tab-active .tab-label").textContent();

// No terminal opens on this page yet: the tab frame is bundled here and run
// on the page with stand-in terminals, under the page's own style sheet and
// translator, to see the grid as the browser lays it out.
function frameModule(): Promise<string> {
  return pageScript(
    `export { TabFrame } from "./frame/tabframe";
     export { SplitPicker } from "./frame/splitpicker";
     export { ActivityTracker } from "./frame/activity";`,
    "velmorane_tabs",
  );
}

describe("tabs and window bar against the headless back end", () => {
  it("opens and closes New-Tab tabs and drives the frameless window from its bar", async () => {
    backend = await startBackend();
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const frames = recordFrames(page);
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(e.message));
    await page.goto(backend.url);
    await passLockScreen(page, backend);
    await page.locator(".tabstrip .tab-vault.tab-active").waitFor();

    expect(await labels(page)).toEqual(["Vaults", "SFTP"]);
    const strip = (await page.locator(".tabstrip").boundingBox())!;
    const bar = (await page.locator(".windowbar").boundingBox())!;
    expect([strip.y, strip.height, bar.y, bar.x + bar.width]).toEqual([0, 48, 0, 1200]);
    // The administrator badge shows when the tests run as root.
    const elevated = await page.evaluate(() => document.documentElement.dataset.elevated === "true");
    expect(await page.locator(".windowbar-admin-badge").count()).toBe(elevated ? 1 : 0);

    // Tabs fill the strip up to the window bar, whatever the bar's width;
    // beyond that they scroll instead of squeezing their labels.
    const fill = async () => {
      const cut = await page.locator(".tabstrip .tab-label").evaluateAll((ls) => ls.some((l) => l.scrollWidth > l.clientWidth));
      const add = (await page.locator(".tab-add").boundingBox())!;
      const barNow = (await page.locator(".windowbar").boundingBox())!;
      return { cut, room: Math.round(barNow.x - (add.x + add.width)), barEnd: barNow.x + barNow.width };
    };
    await page.locator(".tab-add").click();
    await page.locator(".tab-add").click();
    expect(await fill()).toMatchObject({ cut: false, barEnd: 1200 });
    for (let i = 0; i < 3; i++) await page.locator(".tab-add").click();
    expect(await fill()).toMatchObject({ cut: false, room: 0, barEnd: 1200 });
    for (let i = 0; i < 3; i++) await page.locator(".tab-active .tab-close").click();
    expect([await labels(page), await activeLabel(page)]).toEqual([["Vaults", "SFTP", "New Tab", "New Tab (2)"], "New Tab (2)"]);
    const shown = () => page.locator(".panes > .pane:not([hidden])").evaluateAll((ps) => ps.map((p) => (p as HTMLElement).dataset.key));
    expect(await shown()).toEqual(["t4"]);
    await page.screenshot({ path: path.join(artifacts, "tabs.png") });

    await page.locator(".tab", { has: page.locator(".tab-label", { hasText: /^New Tab$/ }) }).click({ button: "middle" });
    expect([await labels(page), await activeLabel(page)]).toEqual([["Vaults", "SFTP", "New Tab (2)"], "New Tab (2)"]);
    await page.locator(".tab-active .tab-close").click();
    // No closable tab left: back to Vaults.
    expect([await labels(page), await activeLabel(page), await shown()]).toEqual([["Vaults", "SFTP"], "Vaults", ["t1"]]);

    await page.locator(".windowbar-minimise").click();
    await page.locator(".windowbar-maximise").click();
    // The bare strip between "+" and the window bar.
    await page.mouse.dblclick(700, 24);
    await page.locator(".tab-sftp .tab-open").dblclick();
    await page.locator(".windowbar-close").click();
    const ops = () => frames.filter((f) => f.dir === "sent" && f.msg.t === "window").map((f) => f.msg.op);
    await until(() => ops().includes("quit"), "the quit request");
    // Pressing the bare strip also starts a window move; tabs and buttons do not.
    expect(ops()).toEqual(["minimise", "toggle-maximise", "drag", "drag", "toggle-maximise", "quit"]);
    expect(problems).toEqual([]);
  });

  it("keeps eight New-Tab tabs readable: the strip scrolls, and “+” and the window bar stay in view", async () => {
    backend = await startBackend();
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(backend.url);
    await passLockScreen(page, backend);
    await page.locator(".tabstrip .tab-vault.tab-active").waitFor();
    for (let i = 0; i < 8; i++) await page.locator(".tab-add").click();
    expect(await labels(page)).toHaveLength(10);
    const strip = await page.evaluate(() => {
      const box = (el: Element) => el.getBoundingClientRect();
      // The element a click at the middle of `el` reaches.
      const reachable = (el: Element) => {
        const r = box(el);
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === el;
      };
      const add = document.querySelector(".tab-add")!;
      const bar = document.querySelector(".windowbar")!;
      const active = document.querySelector(".tab-active")!;
      const covered = Array.from(document.querySelectorAll(".tabstrip .tab-label")).filter((l) => {
        const r = box(l);
        const x = r.x + Math.min(r.width / 2, 20);
        const hit = r.right > 0 && x < window.innerWidth ? document.elementFromPoint(x, r.y + r.height / 2) : l;
        return hit !== null && hit !== l && !l.contains(hit) && !hit.closest(".tab")?.contains(l);
      });
      return {
        // Labels cut below room for several characters.
        squeezed: Array.from(document.querySelectorAll(".tabstrip .tab-label")).filter((l) => box(l).width + 0.5 < Math.min(l.scrollWidth, 48)).length,
        addReachable: reachable(add),
        addBeforeBar: box(add).right <= box(bar).left + 0.5,
        barEnd: Math.round(box(bar).right),
        activeReachable: reachable(active.querySelector(".tab-label")!),
        covered: covered.length,
      };
    });
    // A label keeps room for several characters, and nothing lies over one.
    expect(strip).toEqual({ squeezed: 0, addReachable: true, addBeforeBar: true, barEnd: 1200, activeReachable: true, covered: 0 });
    await page.screenshot({ path: path.join(artifacts, "tabs-eight.png") });
    // The new tab comes into view; "+" still opens one.
    await page.locator(".tab-add").click();
    expect(await activeLabel(page)).toBe("New Tab");
  });

  it("lays out a grid of terminals in the page's own style and picks broadcast targets", async () => {
    backend = await startBackend();
    const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
    await page.goto(backend.url);
    await passLockScreen(page, backend);
    await page.locator(".tabstrip .tab-vault.tab-active").waitFor();
    await page.evaluate(await frameModule());
    await page.evaluate(() => {
      type Tabs = typeof import("../../src/frame/tabframe") & typeof import("../../src/frame/splitpicker") & typeof import("../../src/frame/activity");
      const { TabFrame, SplitPicker, ActivityTracker } = (window as unknown as { velmorane_tabs: Tabs }).velmorane_tabs;
      const app = document.querySelector("#app")!;
      const shell = document.createElement("div");
      app.replaceChildren(shell);
      shell.id = "shell";
      const frame = new TabFrame({
        shell,
        lead: null,
        trail: null,
        picker: new SplitPicker(document.body),
        tracker: new ActivityTracker(),
        bindings: { Disconnect: async () => {} },
        status: () => {},
        toggleMaximise: () => {},
      });
      const hosts = ["web-01", "web-02", "db-01", "cache", "<b>edge</b>"];
      const received: Record<string, string> = {};
      for (const host of hosts) {
        const container = document.createElement("div");
        container.className = "terminal-pane";
        container.style.cssText = "height:100%;font:13px monospace;padding:8px;background:#10141a;color:#cfe";
        container.textContent = `ada@${host}:~$ `;
        const item = frame.registry.add({ label: host, target: `ada@${host}`, closable: true, value: { kind: "new", page: null } });
        const term = {
          open() {},
          focus() {},
          refit() {},
          redraw() {},
          broadcastInput: (text: string) => {
            received[host] = (received[host] ?? "") + text;
            container.append(text);
          },
          dispose() {},
        };
        frame.registry.replace(item.key, {
          label: host,
          target: `ada@${host}`,
          value: { kind: "terminal", sessionId: item.key, term, container, workspace: null, user: "ada", protocol: "ssh", elevated: false, offline: false },
        });
        frame.strip.adopt(item.key, container);
      }
      frame.grid = ["t3", "t4", "t5", "t6", "t7"];
      frame.activate("t3");
      (window as unknown as Record<string, unknown>).tabFrame = frame;
      (window as unknown as Record<string, unknown>).received = received;
    });

    // Cells of the shown panes as [column x, row y, right edge touches the window].
    const cells = () =>
      page.locator(".panes > .pane:not([hidden])").evaluateAll((ps) =>
        ps.map((p) => {
          const r = p.getBoundingClientRect();
          return [Math.round(r.x), Math.round(r.y), p.classList.contains("pane-window-right")];
        }),
      );
    const distinct = (xs: number[]) => new Set(xs).size;
    const layout = async () => {
      const c = await cells();
      return { panes: c.length, columns: distinct(c.map((x) => x[0] as number)), rows: distinct(c.map((x) => x[1] as number)) };
    };
    expect(await layout()).toEqual({ panes: 5, columns: 2, rows: 3 });
    const right = (await cells()).filter((c) => c[2]).map((c) => c[0]);
    expect(distinct(right as number[])).toBe(1);
    await page.screenshot({ path: path.join(artifacts, "grid-1400.png") });

    await page.setViewportSize({ width: 1600, height: 800 });
    await expect.poll(layout).toEqual({ panes: 5, columns: 3, rows: 2 });
    await page.screenshot({ path: path.join(artifacts, "grid-1600.png") });

    await page.evaluate(() => (window as unknown as { tabFrame: { toggleBroadcast(k: string): void } }).tabFrame.toggleBroadcast("t3"));
    const picker = page.locator(".split-picker");
    await expect.poll(() => picker.locator(".split-picker-hint").textContent()).toBe("Input from “web-01” goes only to the selected sessions.");
    expect(await picker.locator(".split-picker-target-label").allTextContents()).toEqual(["web-02", "db-01", "cache", "<b>edge</b>"]);
    await picker.locator(".split-picker-target", { hasText: "db-01" }).click();
    expect(await picker.locator(".split-picker-apply").textContent()).toBe("Start broadcast (3)");
    await page.screenshot({ path: path.join(artifacts, "broadcast-picker.png") });
    await picker.locator(".split-picker-apply").click();
    await page.evaluate(() => (window as unknown as { tabFrame: { broadcastInput(k: string, t: string): void } }).tabFrame.broadcastInput("t3", "uptime"));
    expect(await page.evaluate(() => (window as unknown as { received: unknown }).received)).toEqual({
      "web-02": "uptime",
      cache: "uptime",
      "<b>edge</b>": "uptime",
    });
  });
});
