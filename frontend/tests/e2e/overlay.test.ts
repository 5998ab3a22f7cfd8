// The activity overlay's page in a browser against the real back end: the
// list the main window publishes comes back through the state file, the
// page reads it at the pace of what it shows, and the completion tone plays
// only when something it saw running has succeeded.

import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { collectProblems, launchBrowser, recordFrames, startBackend, until, type Backend, type Frame } from "./harness";
import { waitLimitMs } from "./limits";

let browser: Browser;
let backend: Backend | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await backend?.stop();
  backend = null;
});

const item = (id: string, state: string, now: number) => ({
  id,
  kind: "terminal",
  title: id,
  detail: "ssh",
  state,
  startedAt: now - 5000,
  updatedAt: now,
  target: "vaults",
});

// Publishes as the main window's page does, over a connection of its own.
async function publisher(url: string): Promise<(items: unknown[]) => Promise<void>> {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector("#shell");
  return async (items) => {
    // A string, so the test runner leaves the page's import() alone.
    await page.evaluate(`(async () => {
      const href = document.querySelector('link[rel="modulepreload"][href*="/runtime-"]').href;
      const runtime = await import(href);
      await runtime.call("PublishActivityOverlay", ${JSON.stringify(JSON.stringify(items))});
    })()`);
  };
}

// The page's audio, recorded instead of played.
async function recordTones(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { tones: Array<Record<string, unknown>> };
    w.tones = [];
    class Param {
      constructor(private readonly log: unknown[]) {}
      setValueAtTime(v: number, t: number) {
        this.log.push(["set", v, t]);
      }
      exponentialRampToValueAtTime(v: number, t: number) {
        this.log.push(["ramp", v, t]);
      }
    }
    class FakeAudio {
      currentTime = 0;
      destination = {};
      tone: Record<string, unknown> & { frequency: unknown[]; gain: unknown[] } = { frequency: [], gain: [], closed: false };
      constructor() {
        w.tones.push(this.tone);
      }
      createOscillator() {
        const tone = this.tone;
        const osc = {
          type: "",
          frequency: new Param(tone.frequency),
          onended: null as null | (() => void),
          connect: (g: unknown) => g,
          start: () => {},
          stop: (t: number) => {
            tone.type = osc.type;
            tone.stop = t;
            void Promise.resolve().then(() => osc.onended?.());
          },
        };
        return osc;
      }
      createGain() {
        return { gain: new Param(this.tone.gain), connect: (d: unknown) => d };
      }
      close() {
        this.tone.closed = true;
        return Promise.resolve();
      }
    }
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeAudio;
    localStorage.setItem("velmorane.activity-overlay.v1", JSON.stringify({ sound: true }));
  });
}

// The page's one timer is its next poll. Counted as it is set, that is once
// the answer of the poll before has been handled, and as it fires, so that
// the test moves the clock only from a moment the page has reached. Added
// after the fake clock, it counts the clock's timers.
async function countTimers(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { timers: { set: number; fired: number; onFakeClock: boolean } };
    w.timers = { set: 0, fired: 0, onFakeClock: "__pwClock" in window };
    const set = window.setTimeout;
    window.setTimeout = ((fn: () => void, ms?: number) => {
      w.timers.set++;
      return set(() => {
        w.timers.fired++;
        fn();
      }, ms);
    }) as typeof window.setTimeout;
  });
}

const timers = (page: Page) =>
  page.evaluate(() => (window as unknown as { timers: { set: number; fired: number; onFakeClock: boolean } }).timers);

// Waits until the page has handled the answer of its poll number `n`.
async function answered(page: Page, n: number, what: string): Promise<void> {
  const end = Date.now() + waitLimitMs;
  while ((await timers(page)).set < n) {
    if (Date.now() > end) throw new Error(`timed out waiting for the answer to ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe("the activity overlay page", () => {
  it("polls at the pace of what it shows and sounds only when a running item succeeds", async () => {
    backend = await startBackend();
    const publish = await publisher(backend.url);
    const now = Date.now();
    await publish([item("build", "running", now)]);

    const page = await browser.newPage({ viewport: { width: 380, height: 480 } });
    const problems: string[] = [];
    collectProblems(page, problems);
    const frames: Frame[] = recordFrames(page);
    const polls = () => frames.filter((f) => f.dir === "sent" && f.msg.method === "ActivityOverlaySnapshot").length;
    // Polls the page started: the first at load, the others from its timer.
    const started = async () => 1 + (await timers(page)).fired;
    // A poll asked the back end, and the page has handled the answer.
    const polled = async (n: number, what: string) => {
      await until(() => polls() === n, what);
      await answered(page, n, what);
    };
    await recordTones(page);
    // Time stands still but for what the test lets run. The fake clock runs
    // from its install until it is paused, so the pause lies an hour on,
    // beyond any gap between the two calls.
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 3_600_000);
    await countTimers(page);
    await page.goto(backend.url.replace("/#", "/overlay.html#"));
    await polled(1, "the first poll");
    expect((await timers(page)).onFakeClock).toBe(true);
    await page.waitForSelector(".overlay-item");
    // The pace while something runs: 750 ms.
    await page.clock.runFor(740);
    expect(await started()).toBe(1);
    await page.clock.runFor(10);
    await polled(2, "the second poll");

    // The first load played nothing; the finish does, once.
    await publish([item("build", "success", now + 1000)]);
    await page.clock.runFor(750);
    await polled(3, "the poll after the finish");
    await page.waitForSelector(".overlay-item-dot.success");
    const tones = () => page.evaluate(() => (window as unknown as { tones: unknown[] }).tones);
    expect(await tones()).toHaveLength(1);
    expect((await tones())[0]).toEqual({
      type: "sine",
      frequency: [
        ["set", 620, 0],
        ["ramp", 860, 0.12],
      ],
      gain: [
        ["set", 0.0001, 0],
        ["ramp", 0.07, 0.02],
        ["ramp", 0.0001, 0.22],
      ],
      stop: 0.23,
      closed: true,
    });

    // Nothing runs: every 2 s, and an unchanged list plays nothing again.
    await page.clock.runFor(1990);
    expect(await started()).toBe(3);
    await page.clock.runFor(10);
    await polled(4, "the idle poll");

    // A run that fails, and one that appears already finished, play nothing.
    await publish([item("deploy", "running", now + 3000), item("build", "success", now + 1000)]);
    await page.clock.runFor(2000);
    await polled(5, "the poll that sees the new run");
    await publish([item("deploy", "error", now + 4000), item("build", "success", now + 1000), item("lint", "success", now + 4000)]);
    await page.clock.runFor(750);
    await polled(6, "the poll that sees the failure");
    await page.waitForSelector(".overlay-item-dot.error");
    expect(await tones()).toHaveLength(1);

    // Hidden, it reads every 3 s.
    await page.evaluate(() => Object.defineProperty(document, "hidden", { configurable: true, get: () => true }));
    await page.clock.runFor(2000);
    await polled(7, "the last visible poll");
    await page.clock.runFor(2990);
    expect(await started()).toBe(7);
    await page.clock.runFor(10);
    await polled(8, "the hidden poll");

    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the empty text before the main window published anything, and refused lists change nothing", async () => {
    backend = await startBackend();
    const page = await browser.newPage({ viewport: { width: 380, height: 480 } });
    await countTimers(page);
    await page.goto(backend.url.replace("/#", "/overlay.html#"));
    await page.waitForSelector(".overlay-empty");
    expect(await page.textContent(".overlay-empty")).toBe("Terminal, agent and project activity appears here automatically.");
    const publish = await publisher(backend.url);
    const tooMany = Array.from({ length: 33 }, (_, i) => item(`t${i}`, "running", Date.now()));
    await expect(publish(tooMany)).rejects.toThrow("activity overlay: too many items");
    // A poll that started after the refusal has been answered.
    const { fired } = await timers(page);
    await answered(page, fired + 2, "a poll after the refusal");
    expect(await page.locator(".overlay-item").count()).toBe(0);
    await page.close();
  });
});
