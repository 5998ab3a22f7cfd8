// A group connect of ten saved hosts and one that cannot be reached, against
// a real OpenSSH server on loopback: the split grid, the further tabs, the
// report and a command run in one of the grid's terminals.
// The group is connected the way a user does it: the "Split" button of its
// card in the vault tab's hosts rubric.

import { readFile, writeFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, withoutWebGL, type Backend } from "./harness";
import { freePort, sessionTerminalSizes, startSshd, stopSshd, testPassword, testUser, type Sshd } from "./peers";
import { waitLimitMs } from "./limits";

let browser: Browser;
let backend: Backend;
let work: string;
let sshd: Sshd;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-group-"));
  sshd = await startSshd(path.join(work, "sshd"));
  backend = await startBackend(["--qa"]);
  await assertServesCurrentDist(backend.url);
  // Trusted beforehand: ten host-key cards would stand in the way.
  const [type, blob] = (await readFile(`${sshd.hostKey}.pub`, "utf8")).split(/\s+/);
  await writeFile(path.join(backend.env.VELMORANE_DATA_DIR!, "known_hosts"), `[127.0.0.1]:${sshd.port} ${type} ${blob}\n`, { mode: 0o600 });
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await stopSshd(sshd);
  if (work) await rm(work, { recursive: true, force: true });
});

async function openPage(problems: string[]): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  await withoutWebGL(page);
  // The status texts as the road wrote them, before the page's translator
  // turns them into English.
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { statusSeen: string[] }).statusSeen = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        if (!(r.target instanceof HTMLElement) || !r.target.matches(".status-toast-text")) continue;
        for (const n of r.addedNodes) if (n.textContent) seen.push(n.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  collectProblems(page, problems);
  await page.goto(backend.url);
  await page.locator("#shell > #status").waitFor({ state: "attached" });
  await page.locator(".vaulttab .vault-context-name").waitFor();
  return page;
}

// Calls a bound method through the page's own connection.
async function call<T>(page: Page, method: string, ...args: unknown[]): Promise<T> {
  const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  // Sent as text: the test runner would rewrite a dynamic import in a function.
  return page.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`) as Promise<T>;
}

async function rows(page: Page, key: string): Promise<string> {
  return (await page.locator(`.pane[data-key="${key}"] .terminal-pane .xterm-rows`).innerText()).replace(/\u00a0/g, " ");
}

async function waitForRows(page: Page, key: string, test: (screen: string) => boolean, what: string): Promise<string> {
  const end = Date.now() + waitLimitMs;
  for (;;) {
    const shown = await rows(page, key).catch(() => "");
    if (test(shown)) return shown;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; screen:\n${shown}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

interface Tab {
  key: string;
  label: string;
  kind: string;
  active: boolean;
}

const tabs = (page: Page): Promise<Tab[]> =>
  page.locator(".tabstrip .tab").evaluateAll((els) =>
    els.map((el) => ({
      key: (el as HTMLElement).dataset.key ?? "",
      label: el.querySelector(".tab-label")?.textContent ?? "",
      kind: [...el.classList].find((c) => c.startsWith("tab-") && c !== "tab-active") ?? "",
      active: el.classList.contains("tab-active"),
    })),
  );

// The grid as laid out: its custom properties, and per shown pane its key,
// its cell and whether it touches the window's right edge.
const grid = (page: Page) =>
  page.locator(".panes").evaluate((area) => {
    const style = getComputedStyle(area);
    const panes = [...area.querySelectorAll<HTMLElement>(":scope > .pane:not([hidden])")].sort((a, b) => Number(a.style.order) - Number(b.style.order));
    return {
      isGrid: area.classList.contains("panes-grid"),
      columns: style.getPropertyValue("--pane-grid-columns").trim(),
      rows: style.getPropertyValue("--pane-grid-rows").trim(),
      templateColumns: style.gridTemplateColumns.split(" ").length,
      items: panes.filter((p) => p.classList.contains("pane-grid-item")).length,
      panes: panes.map((p) => {
        const r = p.getBoundingClientRect();
        return { key: p.dataset.key ?? "", x: Math.round(r.x), y: Math.round(r.y), right: p.classList.contains("pane-window-right") };
      }),
    };
  });

describe("group connect against a real sshd", () => {
  it("puts eight of ten hosts in the split, the rest in further tabs, and reports the one that failed", async () => {
    const problems: string[] = [];
    const setup = await openPage(problems);

    const vaults = await call<Array<{ id: string }>>(setup, "Vaults");
    const vaultId = vaults[0]!.id;
    const closed = await freePort();
    const labels = Array.from({ length: 11 }, (_, i) => `h${i + 1}`);
    for (const label of labels) {
      await call(setup, "SaveHost", {
        vaultId,
        label,
        host: "127.0.0.1",
        port: label === "h11" ? closed : sshd.port,
        user: testUser,
        authType: "password",
        password: testPassword,
        group: "lab",
      });
    }
    // The group in the order the vault lists it.
    const group = (await call<Array<{ uuid: string; label: string; group: string }>>(setup, "Hosts", vaultId)).filter((h) => h.group === "lab");
    expect(group.map((h) => h.label).sort()).toEqual([...labels].sort());
    const labelOf = new Map(group.map((h) => [h.uuid, h.label]));
    const connected = group.map((h) => h.label).filter((l) => l !== "h11");

    // The hosts were saved behind the page's back: a page opened now lists them.
    await setup.close();
    const page = await openPage(problems);
    const card = page.locator('.rubric-hosts .rubric-card[data-key="group:lab"]');
    expect(await card.locator(".rubric-card-subtitle").textContent()).toBe("11 hosts");
    await card.locator(".rubric-card-action").nth(1).click();
    await expect
      .poll(async () => (await page.evaluate(() => (window as unknown as { statusSeen: string[] }).statusSeen)).some((t) => t.includes("Gruppen-Hosts")))
      .toBe(true);

    // Ten terminal tabs, the first of them active; the unreachable host's
    // New-Tab tab stays with its failure. All ten name the same server; each
    // tab reads the label its host was saved under, and the last-session
    // list holds the same hosts in tab order.
    const strip = (await tabs(page)).slice(2);
    const terminals = strip.filter((t) => t.kind === "tab-terminal");
    expect(terminals.map((t) => t.label)).toEqual(connected);
    expect(strip.filter((t) => t.kind !== "tab-terminal").map((t) => [t.kind, t.label])).toEqual([["tab-new", "h11"]]);
    expect(strip.filter((t) => t.active).map((t) => t.key)).toEqual([terminals[0]!.key]);
    const lastSession = await page.evaluate(() => JSON.parse(localStorage.getItem("velmorane.last-session.v1") ?? "[]") as Array<{ uuid: string }>);
    expect(lastSession.map((e) => labelOf.get(e.uuid))).toEqual(connected);
    expect(await call(page, "ActiveSessionCount")).toBe(10);

    // 8 panes: 4 columns by count, 3 by a width of 1600 pixels.
    const split = terminals.slice(0, 8).map((t) => t.key);
    const laidOut = await grid(page);
    expect(laidOut).toMatchObject({ isGrid: true, columns: "3", rows: "3", templateColumns: 3, items: 8 });
    expect(laidOut.panes.map((p) => p.key)).toEqual(split);
    expect(new Set(laidOut.panes.map((p) => p.x)).size).toBe(3);
    expect(new Set(laidOut.panes.map((p) => p.y)).size).toBe(3);
    expect(laidOut.panes.filter((p) => p.right).map((p) => p.key)).toEqual([split[2], split[5]]);

    // The report as the road wrote it, and as the page shows it in English.
    const refused = `dial 127.0.0.1:${closed}: connect: Connection refused`;
    const written = (await page.evaluate(() => (window as unknown as { statusSeen: string[] }).statusSeen)).filter((t) => t.includes("Gruppen-Hosts"));
    expect(written).toEqual([`10 Gruppen-Hosts verbunden, 8 im Split, 2 in weiteren Tabs, 1 fehlgeschlagen (h11: Fehler: ${refused}).`]);
    const entry = page.locator(".status-history-entry").first();
    expect(await entry.evaluate((e) => e.classList.contains("error"))).toBe(true);
    expect(await entry.locator("p").textContent()).toBe(`10 group hosts connected, 8 in the split, 2 in further tabs, 1 failed (h11: Fehler: ${refused}).`);

    // Every grid terminal reached its login shell; a command typed into the
    // third one runs there and nowhere else.
    for (const key of split) await waitForRows(page, key, (s) => /\$\s*$/.test(s.trimEnd()), `the prompt in ${key}`);
    await page.screenshot({ path: path.join(artifacts, "group-grid.png") });
    const target = split[2]!;
    await page.locator(`.pane[data-key="${target}"] .xterm-helper-textarea`).focus();
    await page.keyboard.type("echo group-$((6*7)) $(whoami)");
    await page.keyboard.press("Enter");
    await waitForRows(page, target, (s) => s.includes(`group-42 ${testUser}`), "the command's output");
    for (const key of split.filter((k) => k !== target)) expect(await rows(page, key)).not.toContain("group-42");

    // No remote terminal shrank to a sliver while its pane was hidden: the
    // grid's have their cell's size (about 60 columns), the further tabs the
    // size they were opened with.
    const sizes = sessionTerminalSizes(sshd);
    expect(sizes).toHaveLength(10);
    for (const size of sizes) expect(size.cols).toBeGreaterThan(40);

    // A narrower window lays the grid out again: two columns of four.
    await page.setViewportSize({ width: 1200, height: 900 });
    await expect.poll(async () => {
      const g = await grid(page);
      return [g.columns, g.rows, new Set(g.panes.map((p) => p.x)).size];
    }).toEqual(["2", "4", 2]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
