// The vault tab with a vault of 5,000 hosts and 10,000 records in all, in
// headless Chromium against the real back end: the time from opening the
// tab to a painted hosts list, and from a key typed in the search field to
// the filtered list. Goals: 300 ms and one frame (16 ms).
//
//   make build && node bench/vaulttab_bench.mjs [path/to/velmorane]

import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(path.join(root, "frontend", "package.json"))("playwright-core");
const binary = process.argv[2] ?? path.join(root, "build/src/app/velmorane");
const hosts = 5000;
const otherRecords = 5000;
const rounds = 7;

const dir = await mkdtemp(path.join(os.tmpdir(), "velmorane-bench-"));
await mkdir(path.join(dir, "data"));
await mkdir(path.join(dir, "run"), { mode: 0o700 });
const env = { ...process.env, VELMORANE_DATA_DIR: path.join(dir, "data"), XDG_RUNTIME_DIR: path.join(dir, "run") };
const proc = spawn(binary, ["--headless", "--qa"], { env, stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve, reject) => {
  let out = "";
  const timer = setTimeout(() => reject(new Error("no page URL")), 20_000);
  proc.stdout.on("data", (c) => {
    out += c;
    const line = out.split("\n").find((l) => l.startsWith("http://"));
    if (line) {
      clearTimeout(timer);
      resolve(line.trim());
    }
  });
});

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

async function open() {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(url);
  await page.locator(".vaulttab .vault-context-name").waitFor();
  return page;
}

try {
  // Filling the vault through the page's own connection.
  const setup = await open();
  const runtimeURL = await setup.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  const fill = await setup.evaluate(
    `(async () => {
      const r = await import(${JSON.stringify(runtimeURL)});
      const vaultId = (await r.call("Vaults"))[0].id;
      // Filling takes minutes: the idle lock must not end it.
      await r.call("SetLockAfterSeconds", 0);
      const started = performance.now();
      for (let i = 0; i < ${hosts}; i += 250) {
        await Promise.all(Array.from({ length: Math.min(250, ${hosts} - i) }, (_, k) => {
          const n = i + k;
          return r.call("SaveHost", { vaultId, label: "host-" + n, host: "10." + (n >> 8 & 255) + "." + (n & 255) + ".1", user: "ops", group: "rack " + (n % 40), tags: ["t" + (n % 25)], wireGuardPath: null });
        }));
      }
      // Snippets up to the vault's limit of 10,000 records: the QA vault
      // holds a few records of its own.
      let full = false;
      for (let i = 0; i < ${otherRecords} && !full; i += 250) {
        await Promise.all(Array.from({ length: Math.min(250, ${otherRecords} - i) }, (_, k) => {
          const id = "s" + (i + k);
          return r.call("SavePortableRecord", vaultId, "snippet", id, JSON.stringify({ id, name: "snippet " + id, command: "echo " + id })).catch((e) => {
            if (!String(e.message).includes("record limit reached")) throw e;
            full = true;
          });
        }));
      }
      return performance.now() - started;
    })()`,
  );
  console.log(`filled ${hosts} hosts and ${otherRecords} further records in ${(fill / 1000).toFixed(1)} s`);
  await setup.close();

  const page = await open();
  await page.locator('.rubric-hosts .rubric-card[data-key^="host:"]').first().waitFor({ timeout: 60_000 });
  const shown = await page.locator('.rubric-hosts .rubric-card[data-key^="host:"]').count();

  // Opening the tab: from the click on the Vaults tab to the first frame
  // after its hosts list is painted anew (the vault chosen again in the
  // tab's menu reloads the list from the back end).
  const openTimes = [];
  for (let i = 0; i < rounds; i++) {
    await page.locator(".tab-add").click();
    await page.locator(".tab-vault .tab-label").click();
    const t = await page.evaluate(async () => {
      const body = document.querySelector(".rubric-hosts .hosts-body");
      const menu = document.querySelector(".tab-vault .tab-menu");
      const painted = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!body.querySelector(".rubric-card")) return;
          seen.disconnect();
          requestAnimationFrame(() => resolve(performance.now()));
        });
        seen.observe(body, { childList: true });
      });
      menu.click();
      const started = performance.now();
      // The vault is left for none and chosen again, so its hosts load anew.
      document.querySelector(".vaultmenu .vaultmenu-active").click();
      return (await painted) - started;
    });
    openTimes.push(t);
    await page.locator(".tab-new .tab-close").first().click();
  }

  // One more opening, traced apart from the timed ones because recording
  // the page's frames slows it: each bound call of the opening with its
  // round trip and answer size, and the page's own share after the hosts
  // answer arrived.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const calls = new Map();
  const frameTime = (e) => e.timestamp * 1000;
  cdp.on("Network.webSocketFrameSent", (e) => {
    const m = JSON.parse(e.response.payloadData);
    if (m.t === "call") calls.set(m.id, { method: m.method, sent: frameTime(e) });
  });
  cdp.on("Network.webSocketFrameReceived", (e) => {
    const text = e.response.payloadData;
    const id = /^\{"t":"reply","id":(\d+)/.exec(text)?.[1];
    const c = id && calls.get(Number(id));
    if (c) Object.assign(c, { got: frameTime(e), bytes: text.length });
  });
  await page.locator(".tab-add").click();
  await page.locator(".tab-vault .tab-label").click();
  await page.waitForTimeout(500);
  calls.clear();
  const traced = await page.evaluate(async () => {
    const body = document.querySelector(".rubric-hosts .hosts-body");
    const painted = new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (!body.querySelector(".rubric-card")) return;
        seen.disconnect();
        requestAnimationFrame(() => resolve(performance.now()));
      });
      seen.observe(body, { childList: true });
    });
    document.querySelector(".tab-vault .tab-menu").click();
    const started = performance.now();
    document.querySelector(".vaultmenu .vaultmenu-active").click();
    return { started: performance.timeOrigin + started, painted: performance.timeOrigin + (await painted) };
  });
  await page.waitForTimeout(1000);
  await cdp.detach();
  await page.locator(".tab-new .tab-close").first().click();
  // Frame timestamps run on another clock than the page's; the first call
  // leaves at the click, which lines the two up.
  const rows = [...calls.values()].filter((c) => c.got !== undefined);
  const origin = Math.min(...rows.map((c) => c.sent));
  const breakdown = rows.map((c) => `  ${c.method.padEnd(20)} sent +${(c.sent - origin).toFixed(0)} ms, answered +${(c.got - origin).toFixed(0)} ms (${(c.bytes / 1024).toFixed(0)} KiB)`);
  const hostsAnswer = rows.find((c) => c.method === "Hosts");

  // A key typed in the search field: from the keydown to the first frame
  // after the filtered list is in the page.
  const keyTimes = [];
  const search = page.locator(".rubric-hosts .hosts-search");
  for (let i = 0; i < rounds; i++) {
    await search.fill(`host-4${i}`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const t = await page.evaluate(async () => {
      const field = document.querySelector(".rubric-hosts .hosts-search");
      const started = performance.now();
      field.value += "7";
      field.dispatchEvent(new Event("input", { bubbles: true }));
      const sync = performance.now() - started;
      const frame = await new Promise((r) => requestAnimationFrame(() => r(performance.now() - started)));
      return { sync, frame };
    });
    keyTimes.push(t);
  }
  const filtered = await page.locator('.rubric-hosts .rubric-card[data-key^="host:"]').count();

  console.log(`hosts painted: ${shown}; after the last key: ${filtered}`);
  console.log(`open the tab → painted hosts list: ${fmt(openTimes)} (goal 300 ms)`);
  console.log(`one traced opening: painted after ${(traced.painted - traced.started).toFixed(0)} ms; its bound calls:\n${breakdown.join("\n")}`);
  if (hostsAnswer) console.log(`  page after the hosts answer: ${(traced.painted - traced.started - (hostsAnswer.got - origin)).toFixed(0)} ms`);
  console.log(`key → filtered list in the page: ${fmt(keyTimes.map((k) => k.sync))}`);
  console.log(`key → next frame: ${fmt(keyTimes.map((k) => k.frame))} (goal 16 ms)`);
} finally {
  await browser.close();
  proc.kill("SIGTERM");
  await new Promise((r) => proc.once("exit", r));
  await rm(dir, { recursive: true, force: true });
}
