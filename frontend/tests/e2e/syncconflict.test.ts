// A sync conflict made the honest way: two devices of one account hold the
// same vault, the second loses its line to the account service, both edit
// one host, and the second comes back after the first has synchronised. The
// conflict is then compared and settled in the page's conflict dialog, and
// the choice travels to the other device.

import { mkdir } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, approveNextSignIn, artifacts, collectProblems, launchBrowser, openedInBrowser, startBackend, type Backend } from "./harness";
import { startAccountDouble, type AccountDouble } from "./peers";

let browser: Browser;
let double: AccountDouble;
const backends: Backend[] = [];
let line: Line | null = null;

// A loopback line to the account double that both devices use, so that
// both know the service by the same address. While the line is cut for a
// device, its requests are dropped as a lost network would drop them; the
// other device's go through. Devices are told apart by the access tokens
// they send: `keep` remembers the ones seen so far as the device that stays
// online.
interface Line {
  url: string;
  keep(): void;
  cut(): void;
  mend(): void;
  close(): Promise<void>;
}

async function openLine(target: string): Promise<Line> {
  const to = new URL(target);
  const seen = new Set<string>();
  let kept = new Set<string>();
  let cut = false;
  // Each open connection with the token it last carried.
  const sockets = new Map<net.Socket, string>();
  const dropped = (token: string) => cut && !kept.has(token);
  const server = http.createServer((req, res) => {
    const token = req.headers.authorization ?? "";
    seen.add(token);
    sockets.set(req.socket, token);
    if (dropped(token)) return void req.socket.destroy();
    const upstream = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    upstream.on("error", () => req.socket.destroy());
    req.pipe(upstream);
  });
  server.on("connection", (s) => {
    sockets.set(s, "");
    s.on("close", () => sockets.delete(s));
  });
  server.on("upgrade", (req, client: net.Socket, head: Buffer) => {
    const token = req.headers.authorization ?? "";
    seen.add(token);
    sockets.set(client, token);
    if (dropped(token)) return void client.destroy();
    const upstream = net.connect(Number(to.port), to.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      upstream.write(head);
      client.pipe(upstream).pipe(client);
    });
    for (const s of [client, upstream]) s.on("error", () => (client.destroy(), upstream.destroy()));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as net.AddressInfo).port}`,
    keep: () => void (kept = new Set(seen)),
    cut: () => {
      cut = true;
      for (const [s, token] of sockets) if (dropped(token)) s.destroy();
    },
    mend: () => void (cut = false),
    close: () => {
      for (const s of sockets.keys()) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

beforeAll(async () => {
  [double, browser] = await Promise.all([startAccountDouble(accountDoubleBinary), launchBrowser()]);
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await double?.stop();
});

afterEach(async () => {
  for (const b of backends.splice(0)) await b.stop();
  await line?.close();
  line = null;
});

const shot = (p: Page, name: string) => p.screenshot({ path: path.join(artifacts, `syncconflict-${name}.png`) });

async function device(server: string, answers: string[], problems: string[]): Promise<Page> {
  const backend = await startBackend([], { VELMORANE_ACCOUNT_SERVER_URL: server, VELMORANE_TEST_DIALOG_ANSWERS: answers.join("\n") });
  backends.push(backend);
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  collectProblems(page, problems);
  await page.goto(backend.url);
  await page.locator("#account-setup").waitFor();
  const before = openedInBrowser(backend).length;
  await page.locator("#account-login").click();
  await approveNextSignIn(backend, before);
  await page.locator("#lock-overlay").waitFor({ state: "hidden" });
  return page;
}

// A bound method called the way the page's own modules call it. Sent as
// text: the test runner would rewrite a dynamic import in a function.
async function call<T>(p: Page, name: string, ...args: unknown[]): Promise<T> {
  const runtime = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return (await p.evaluate(`(async () => {
    const runtime = await import(${JSON.stringify(runtime)});
    return runtime.call(${JSON.stringify(name)}, ...${JSON.stringify(args)});
  })()`)) as T;
}

const vaultID = async (p: Page) => (await call<Array<{ id: string; name: string }>>(p, "Vaults")).find((v) => v.name === "Personal")!.id;
const hostLabel = async (p: Page, vault: string, uuid: string) =>
  (await call<Array<{ uuid: string; label: string }>>(p, "Hosts", vault)).find((h) => h.uuid === uuid)?.label;

async function openVaultsPanel(p: Page): Promise<void> {
  if (!(await p.locator(".settingscard").count())) await p.keyboard.press("Control+,");
  await p.locator('.settings-nav-item[data-settings-panel="vaults"]').click();
}

const vaultCard = (p: Page) => p.locator(".settings-vault-card", { has: p.locator("strong", { hasText: "Personal" }) });
const syncStatus = (p: Page) => vaultCard(p).locator(".settings-sync-status").textContent();
const toast = (p: Page, text: string) => p.locator("#status").getByText(text).first().waitFor({ state: "attached" });

// The vault's pull cursor: an edit has reached the service once this
// device's run has pulled it back, past the cursor it had before the edit.
// (The toasts of earlier runs look alike, and the outbox fills only when a
// run starts.)
const cursor = async (p: Page, vault: string) => (await call<{ cursor: number }>(p, "ServerSyncState", vault)).cursor;
const syncNow = (p: Page) => vaultCard(p).locator(".settings-vault-sync-now").click();
async function syncedPast(p: Page, vault: string, mark: number): Promise<void> {
  await syncNow(p);
  await expect.poll(async () => {
    const now = await call<{ connected: boolean; pending: number; cursor: number }>(p, "ServerSyncState", vault);
    return now.connected && now.pending === 0 && now.cursor > mark;
  }).toBe(true);
}

describe("sync conflict", () => {
  it("shows a conflict of two devices in the vaults panel and syncs the version chosen in its dialog", async () => {
    const problems: string[] = [];

    // Device A holds one host, synchronised.
    line = await openLine(double.url);
    const a = await device(line.url, [], problems);
    await expect.poll(() => a.locator(".vault-context-name").textContent()).toBe("Personal");
    const vaultA = await vaultID(a);
    let mark = await cursor(a, vaultA);
    const { uuid } = await call<{ uuid: string }>(a, "SaveHost", { vaultId: vaultA, label: "Datenbank", host: "db.example", user: "ada" });
    await openVaultsPanel(a);
    await syncedPast(a, vaultA, mark);

    // Device B: A's next run hands the vault's key over, B's next try
    // imports the vault, and a sync brings the host.
    line.keep();
    const b = await device(line.url, [], problems);
    await openVaultsPanel(b);
    const state = () => vaultCard(b).locator(".settings-vault-title .hint").textContent();
    await expect.poll(state, { timeout: 150_000, interval: 500 }).toBe("Unlocked");
    const vaultB = await vaultID(b);
    await expect.poll(() => hostLabel(b, vaultB, uuid)).toBe("Datenbank");

    // Offline, B renames the host after A has renamed it and synchronised.
    // B's edit is a second later, so that B's version wins the merge on
    // both devices (times are kept in whole seconds).
    line.cut();
    mark = await cursor(a, vaultA);
    await call(a, "SaveHost", { uuid, vaultId: vaultA, label: "Datenbank A", host: "db.example", user: "ada" });
    const second = Math.floor(Date.now() / 1000);
    await syncedPast(a, vaultA, mark);
    await expect.poll(() => Math.floor(Date.now() / 1000)).toBeGreaterThan(second);
    await call(b, "SaveHost", { uuid, vaultId: vaultB, label: "Datenbank B", host: "db.example", user: "ada" });

    // Back online, B's edit meets A's at the service.
    line.mend();
    await syncNow(b);
    const row = vaultCard(b).locator(".settings-vault-conflict").first();
    await expect.poll(() => row.textContent()).toContain(`Object ${uuid.slice(0, 8)} · revision`);
    await expect.poll(() => syncStatus(b)).toBe("1 conflict");
    await shot(b, "panel");
    await syncNow(a);
    await expect.poll(() => hostLabel(a, vaultA, uuid)).toBe("Datenbank B");

    // The dialog shows both versions; B takes the one from the service.
    await row.locator("button", { hasText: "Compare" }).click();
    const dialog = b.locator(".settings-conflict-dialog");
    await dialog.waitFor();
    await expect.poll(() => dialog.locator(".settings-conflict-side.local").textContent()).toContain("label: Datenbank B");
    await expect.poll(() => dialog.locator(".settings-conflict-side.remote").textContent()).toContain("label: Datenbank A");
    await shot(b, "dialog");
    await dialog.locator("button", { hasText: "Use server version" }).click();
    await toast(b, "Conflict resolved and synchronized.");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => syncStatus(b)).toBe("Synchronized");
    expect(await hostLabel(b, vaultB, uuid)).toBe("Datenbank A");

    // The choice reaches A.
    await syncNow(a);
    await expect.poll(() => hostLabel(a, vaultA, uuid)).toBe("Datenbank A");
    expect(problems).toEqual([]);
  }, 300_000);
});
