// The vault tab with a vault of saved hosts in headless Chromium against
// the real back end: the time from opening the tab to a painted hosts list,
// and from a key typed in the search field to the filtered list. With the
// default 5,000 hosts the vault is filled with snippets up to its limit of
// 10,000 records; larger counts, which no save path takes past that limit,
// are completed by bench/vaulttab_fill while the program is stopped. Goals:
// 200 ms to paint at 5,000 hosts, 500 ms at 20,000; one frame (16 ms) from
// a key to the next frame.
//
// Filling takes minutes; with VAULTTAB_SEED=<folder> the filled data folder
// is kept there after the first run and copied from it by later runs of the
// same host count, so that repeated runs measure only the tab.
//
//   make build && node bench/vaulttab_bench.mjs [path/to/velmorane] [hosts]

import { spawn, execFileSync } from "node:child_process";
import { cp, mkdir, mkdtemp, rm, stat } from "node:fs/promises";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(path.join(root, "frontend", "package.json"))("playwright-core");
const args = process.argv.slice(2);
const binary = args.find((a) => !/^\d+$/.test(a)) ?? path.join(root, "build/src/app/velmorane");
const hosts = Number(args.find((a) => /^\d+$/.test(a)) ?? 5000);
const fillTool = process.env.VAULTTAB_FILL ?? path.join(root, "build/bench/vaulttab_fill");
const recordLimit = 10000;
const otherRecords = Math.max(0, recordLimit - hosts);
const rounds = 7;
const seed = process.env.VAULTTAB_SEED ? path.resolve(process.env.VAULTTAB_SEED, `hosts-${hosts}`) : "";
const seeded = seed !== "" && (await stat(seed).then(() => true, () => false));

const dir = await mkdtemp(path.join(os.tmpdir(), "velmorane-bench-"));
if (seeded) await cp(seed, path.join(dir, "data"), { recursive: true });
else await mkdir(path.join(dir, "data"));
await mkdir(path.join(dir, "run"), { mode: 0o700 });
const qaSecret = "velmorane-bench-qa-secret";
const env = {
  ...process.env,
  VELMORANE_DATA_DIR: path.join(dir, "data"),
  XDG_RUNTIME_DIR: path.join(dir, "run"),
  VELMORANE_QA_MASTER_SECRET: qaSecret,
};

// The program in headless QA mode: its process and page address.
async function start() {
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
  return { proc, url };
}

async function stop(p) {
  p.proc.kill("SIGTERM");
  await new Promise((r) => p.proc.once("exit", r));
}

let app = await start();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

async function open() {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(app.url);
  await page.locator(".vaulttab .vault-context-name").waitFor();
  return page;
}

// Fills the vault through the page's own connection.
async function fillVault() {
  const setup = await open();
  const runtimeURL = await setup.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  const fill = await setup.evaluate(
    `(async () => {
      const r = await import(${JSON.stringify(runtimeURL)});
      const vaultId = (await r.call("Vaults"))[0].id;
      // Filling takes minutes: the idle lock must not end it.
      await r.call("SetLockAfterSeconds", 0);
      const started = performance.now();
      // Hosts as far as the vault takes them.
      let saved = 0;
      let full = false;
      for (let i = 0; i < ${hosts} && !full; i += 250) {
        const batch = await Promise.all(Array.from({ length: Math.min(250, ${hosts} - i) }, (_, k) => {
          const n = i + k;
          return r.call("SaveHost", { vaultId, label: "host-" + n, host: "10." + (n >> 8 & 255) + "." + (n & 255) + ".1", user: "ops", group: "rack " + (n % 40), tags: ["t" + (n % 25)], wireGuardPath: null }).then(() => true, (e) => {
            if (!String(e.message).includes("record limit reached")) throw e;
            full = true;
            return false;
          });
        }));
        saved += batch.filter(Boolean).length;
      }
      // Snippets up to the vault's limit: the QA vault holds a few records
      // of its own.
      for (let i = 0; i < ${otherRecords} && !full; i += 250) {
        await Promise.all(Array.from({ length: Math.min(250, ${otherRecords} - i) }, (_, k) => {
          const id = "s" + (i + k);
          return r.call("SavePortableRecord", vaultId, "snippet", id, JSON.stringify({ id, name: "snippet " + id, command: "echo " + id })).catch((e) => {
            if (!String(e.message).includes("record limit reached")) throw e;
            full = true;
          });
        }));
      }
      return { vaultId, saved, ms: performance.now() - started };
    })()`,
  );
  console.log(`filled ${fill.saved} hosts and up to ${otherRecords} further records through the page in ${(fill.ms / 1000).toFixed(1)} s`);
  await setup.close();
  if (fill.saved < hosts) {
    // Hosts the vault does not take through any save path.
    await stop(app);
    const out = execFileSync(fillTool, [path.join(dir, "data", "vaults.db"), qaSecret, fill.vaultId, String(fill.saved), String(hosts)]);
    console.log(`vaulttab_fill: ${String(out).trim()} past the record limit`);
    app = await start();
  }
}

try {
  if (seeded) {
    console.log(`vault filled with ${hosts} hosts taken from ${seed}`);
  } else {
    await fillVault();
    if (seed !== "") {
      await stop(app);
      await cp(path.join(dir, "data"), seed, { recursive: true });
      app = await start();
    }
  }

  const page = await open();
  const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  await page.locator('.rubric-hosts .rubric-card[data-key^="host:"]').first().waitFor({ timeout: 60_000 });
  const shown = await page.locator('.rubric-hosts .rubric-card[data-key^="host:"]').count();

  // Opening the tab: from the click on the Vaults tab to the first frame
  // after its hosts list is painted anew (the vault chosen again in the
  // tab's menu reloads the list from the back end). The back end keeps its
  // last answer while nothing is written; before every other opening a
  // setting is written, so that the answer is made anew.
  const openTimes = [];
  const freshTimes = [];
  for (let i = 0; i < 2 * rounds; i++) {
    await page.locator(".tab-add").click();
    await page.locator(".tab-vault .tab-label").click();
    const fresh = i % 2 === 1;
    if (fresh) {
      await page.evaluate(`(async () => (await import(${JSON.stringify(runtimeURL)})).call("SetLockAfterSeconds", 0))()`);
    }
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
    (fresh ? freshTimes : openTimes).push(t);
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
  console.log(`open the tab → painted hosts list, ${hosts} hosts: ${fmt(openTimes)} (goal ${hosts > 5000 ? 500 : 200} ms)`);
  console.log(`  the same with the answer made anew after a write: ${fmt(freshTimes)}`);
  console.log(`one traced opening: painted after ${(traced.painted - traced.started).toFixed(0)} ms; its bound calls:\n${breakdown.join("\n")}`);
  if (hostsAnswer) console.log(`  page after the hosts answer: ${(traced.painted - traced.started - (hostsAnswer.got - origin)).toFixed(0)} ms`);
  console.log(`key → filtered list in the page: ${fmt(keyTimes.map((k) => k.sync))}`);
  console.log(`key → next frame: ${fmt(keyTimes.map((k) => k.frame))} (goal 16 ms)`);
} finally {
  await browser.close();
  await stop(app);
  await rm(dir, { recursive: true, force: true });
}
