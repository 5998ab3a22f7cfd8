import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, passLockScreen, recordFrames, startBackend, until, type Backend, type Frame } from "./harness";

let browser: Browser;
let backend: Backend | null = null;
let folders: string;

beforeAll(async () => {
  browser = await launchBrowser();
  folders = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-cwd-"));
});
afterAll(async () => {
  await browser?.close();
  await rm(folders, { recursive: true, force: true });
});
afterEach(async () => {
  await backend?.stop();
  backend = null;
});

const sentCalls = (frames: Frame[]) => frames.filter((f) => f.dir === "sent" && f.msg.t === "call").map((f) => f.msg);
function replyTo(frames: Frame[], method: string, nth = 0): Record<string, unknown> | undefined {
  const call = sentCalls(frames).filter((c) => c.method === method)[nth];
  return frames.find((f) => f.dir === "received" && f.msg.t === "reply" && f.msg.id === call?.id)?.msg;
}

async function folder(name: string): Promise<string> {
  const dir = path.join(folders, name);
  await mkdir(dir, { recursive: true });
  return dir;
}

describe("main page against the headless back end", () => {
  it("starts in order, reads the platform, and shows its frame", async () => {
    backend = await startBackend();
    await assertServesCurrentDist(backend.url);
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const frames = recordFrames(page);
    const problems: string[] = [];
    collectProblems(page, problems);

    const response = await page.goto(backend.url);
    expect(response?.headers()["content-security-policy"]).toContain("script-src 'self'");
    await page.locator("#shell > #status").waitFor({ state: "attached" });
    await until(() => replyTo(frames, "TakeLocalShellLaunches") !== undefined, "the launch queue");

    expect(new URL(page.url()).hash).toBe("");
    expect(await page.title()).toBe("Velmorane");
    const root = await page.evaluate(() => ({ ...document.documentElement.dataset, lang: document.documentElement.lang }));
    const platform = replyTo(frames, "Platform")?.result as { os: string; elevated: boolean; qa: boolean };
    expect(platform).toMatchObject({ os: "linux", qa: false });
    expect(root).toEqual({ lang: "en", platform: "linux", elevated: String(platform.elevated) });
    // Written in German, shown in English by the page's translator.
    expect(await page.locator("#shell > .tabstrip > #menu-wrap > #menu").getAttribute("title")).toBe("Menu");
    expect(await page.locator(".window-resize-frame > .window-resize-edge").count()).toBe(4);

    const token = new URL(backend.url.replace("#", "?")).searchParams.get("token");
    const order = frames.filter((f) => f.dir === "sent").map((f) => (f.msg.t === "call" ? `call ${f.msg.method}` : f.msg.t));
    // The back end hears the page's language first; the lock poll asks for
    // the master's state once the page is ready; the overlay gets the
    // (empty) activity list before the launch queue is taken; the New-Tab
    // pages' hosts and history load after it.
    expect(order.slice(0, 7)).toEqual([
      "hello",
      "call SetLocale",
      "call Platform",
      "ready",
      "call Master",
      "call PublishActivityOverlay",
      "call TakeLocalShellLaunches",
    ]);
    expect(frames[0]?.msg).toEqual({ t: "hello", token });
    expect(problems).toEqual([]);

    await page.locator(".window-resize-edge-left").dispatchEvent("pointerdown", { button: 0 });
    await until(() => frames.some((f) => f.msg.t === "window"), "the resize request");
    expect(frames.filter((f) => f.msg.t === "window").map((f) => f.msg)).toEqual([{ t: "window", op: "resize", edge: "left" }]);

    // The page's call layer against the real method table: results, errors
    // with their exact text, and a void method.
    const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
    // Sent as text: the test runner would rewrite a dynamic import in a function.
    const outcomes = (await page.evaluate(`(async () => {
      const runtime = await import(${JSON.stringify(runtimeURL)});
      const settle = (p) => p.then((result) => ({ result }), (e) => ({ error: e.message }));
      return [
        await settle(runtime.call("ClipboardWriteText", "grüße\\n")),
        await settle(runtime.call("ClipboardReadText")),
        await settle(runtime.call("SessionLogs")),
        await settle(runtime.call("Startup")),
        await settle(runtime.call("ClipboardWriteText")),
      ];
    })()`)) as Array<{ result?: unknown; error?: string }>;
    expect(outcomes.slice(0, 4)).toEqual([
      { result: null },
      { result: "grüße\n" },
      { result: [] }, // the vault store opened with an empty session log
      { error: "bridge: unknown method Startup" },
    ]);
    expect(outcomes[4]).toHaveProperty("error");

    // The page refuses inline script.
    const ran = await page.evaluate(async () => {
      const blocked = new Promise((r) => document.addEventListener("securitypolicyviolation", r, { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true";
      document.body.append(s);
      await blocked;
      return (window as unknown as { inlineRan?: boolean }).inlineRan ?? false;
    });
    expect(ran).toBe(false);

    await mkdir(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "main-page.png") });
    await page.close();
  });

  it("serves the activity overlay's page with its own bundle over the same transport", async () => {
    backend = await startBackend();
    const page = await browser.newPage({ viewport: { width: 380, height: 480 } });
    const frames = recordFrames(page);
    const problems: string[] = [];
    collectProblems(page, problems);
    const loaded: string[] = [];
    page.on("requestfinished", (r) => loaded.push(new URL(r.url()).pathname));

    const response = await page.goto(backend.url.replace("/#", "/overlay.html#"));
    expect(response?.status()).toBe(200);
    expect(response?.headers()["content-security-policy"]).toContain("script-src 'self'");
    const token = new URL(backend.url.replace("#", "?")).searchParams.get("token");
    await until(() => frames.some((f) => f.dir === "sent" && f.msg.t === "hello"), "the overlay's connection");
    expect(frames[0]?.msg).toEqual({ t: "hello", token });

    const shown = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      hash: location.hash,
      root: document.querySelector("#overlay")?.childElementCount,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    expect(shown).toEqual({ lang: "en", hash: "", root: 1, background: "rgba(0, 0, 0, 0)" });
    const bundles = loaded.filter((p) => p.startsWith("/assets/")).map((p) => p.replace(/-[A-Z0-9]+\./, "."));
    expect(bundles.sort()).toEqual(["/assets/i18n.js", "/assets/overlay.css", "/assets/overlay.js", "/assets/runtime.js"]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("takes the launch queue at start and on every hand-over, in arrival order", async () => {
    const [first, second, third] = [await folder("first"), await folder("second dir"), await folder("third")];
    backend = await startBackend(["--local-shell", "--cwd", first]);
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const frames = recordFrames(page);
    await page.goto(backend.url);
    await until(() => replyTo(frames, "TakeLocalShellLaunches") !== undefined, "the first take");
    expect(replyTo(frames, "TakeLocalShellLaunches")?.result).toEqual([first]);
    // Each folder opens a local shell in a tab of its own, named after the
    // folder once the terminal's bundles have loaded (slow under ASan).
    const labels = () => page.locator(".tabstrip .tab-label").allTextContents();
    await expect.poll(labels).toEqual(["Vaults", "SFTP", "first"]);
    await page.screenshot({ path: path.join(artifacts, "main-page-launch.png") });

    expect(await backend.again(["--local-shell", `--cwd=${second}`])).toBe(0);
    expect(await backend.again(["--local-shell", "--cwd", third])).toBe(0);
    const events = () => frames.filter((f) => f.dir === "received" && f.msg.t === "event");
    await until(() => events().length >= 2, "two hand-over events");
    expect(events().map((f) => [f.msg.name, f.msg.data])).toEqual([
      ["app:open-local-shell", null],
      ["app:open-local-shell", null],
    ]);
    const taken = async () => {
      const calls = sentCalls(frames).filter((c) => c.method === "TakeLocalShellLaunches");
      return calls.flatMap((_, i) => (replyTo(frames, "TakeLocalShellLaunches", i)?.result as string[] | null) ?? []);
    };
    await until(() => sentCalls(frames).filter((c) => c.method === "TakeLocalShellLaunches").length === 3, "three takes");
    await expect.poll(taken).toEqual([first, second, third]);
    await expect.poll(labels).toEqual(["Vaults", "SFTP", "first", "second dir", "third"]);
    await page.close();
  });

  it("opens the activity target of the start and of every hand-over", async () => {
    backend = await startBackend(["--activity-target", "tab:t2"]);
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(backend.url);
    const active = () => page.locator(".tabstrip .tab-active .tab-label").textContent();
    await expect.poll(active).toBe("SFTP");

    await passLockScreen(page, backend);
    await page.locator(".tab-add").click();
    await page.locator(".tab-vault .tab-open").click();
    expect(await backend.again(["--activity-target", "tab:t3"])).toBe(0);
    await expect.poll(active).toBe("New Tab");
    expect(await backend.again(["--activity-target", "vaults"])).toBe(0);
    await expect.poll(active).toBe("Vaults");
    expect(await backend.again(["--activity-target", "tab:t42"])).toBe(0);
    await expect.poll(() => page.locator("#status .status-toast-text").textContent()).toBe("The related tab is no longer open.");
    expect(await active()).toBe("Vaults");
    await page.close();
  });
});
