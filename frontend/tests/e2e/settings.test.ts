// The settings card as a user meets it, against the real back end in QA mode
// (a vault master and one vault): the card's bundle loads on first opening;
// the SSH-key panel's agent switch hides the agent login from the host
// dialog; the Logs panel leads to the vault tab's logs; a build without an
// update service points to the package manager; both languages.

import { mkdir } from "node:fs/promises";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;
let page: Page;
let problems: string[];

beforeAll(async () => {
  backend = await startBackend(["--qa"]);
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
});

afterEach(async () => {
  expect(problems).toEqual([]);
  await page?.close();
});

async function openPage(locale = "en"): Promise<{ p: Page; assets: string[] }> {
  problems = [];
  const p = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  collectProblems(p, problems);
  const assets: string[] = [];
  p.on("request", (r) => {
    const { pathname } = new URL(r.url());
    if (pathname.startsWith("/assets/")) assets.push(pathname.replace(/-[A-Z0-9]+\./, "."));
  });
  await p.addInitScript((l) => localStorage.setItem("velmorane.locale.v1", l), locale);
  await p.goto(backend.url);
  await p.locator(".vaulttab .vault-context-name").waitFor();
  page = p;
  return { p, assets };
}

async function openSettings(p: Page, panel: string): Promise<void> {
  await p.keyboard.press("Control+,");
  await p.locator(".settingscard").waitFor();
  await p.locator(`.settings-nav-item[data-settings-panel="${panel}"]`).click();
}

const panel = (p: Page, name: string) => p.locator(`.settings-panel[data-settings-panel="${name}"]`);

describe("settings card", () => {
  it("loads its bundle on the first opening only, and hides the agent login once the agent is switched off", async () => {
    const { p, assets } = await openPage();
    expect(assets.filter((a) => a.includes("settingscard"))).toEqual([]);
    await openSettings(p, "ssh");
    const ssh = panel(p, "ssh");
    await ssh.locator(".settings-agent-badge, .settings-agent .settings-error").first().waitFor();
    expect(await ssh.locator(".settings-agent-title strong").textContent()).toBe("Bitwarden SSH agent");
    expect(await ssh.locator(".settings-switch span").textContent()).toBe("On");
    expect(await ssh.locator(".settings-keychain .settings-keychain-counts").allTextContents()).toEqual(["0 keys · 0 identities"]);
    await p.screenshot({ path: path.join(artifacts, "settings-ssh-on.png") });

    await ssh.locator(".settings-agent-switch").uncheck();
    await ssh.locator(".settings-agent-off").waitFor();
    expect([await ssh.locator(".settings-switch span").textContent(), await ssh.locator(".settings-agent-off").textContent()]).toEqual([
      "Off",
      "The agent login is hidden in new host configurations.",
    ]);
    await p.screenshot({ path: path.join(artifacts, "settings-ssh-off.png") });
    await p.keyboard.press("Escape");
    await p.locator(".settingscard").waitFor({ state: "detached" });

    // The host dialog now offers the agent login only as a hint.
    await p.locator(".hosts-new").click();
    const agent = p.locator('.host-dialog select[name="authType"] option[value="agent"]');
    expect([await agent.textContent(), await agent.isDisabled()]).toEqual(["SSH agent (enable in settings)", true]);
    await p.keyboard.press("Escape");

    // A second opening finds the card already loaded.
    await openSettings(p, "logs");
    expect(assets.filter((a) => a.includes("settingscard"))).toEqual(["/assets/settingscard.js"]);
  });

  it("shows the local session log in the Logs panel and leads to the vault tab's logs", async () => {
    const { p } = await openPage();
    await openSettings(p, "logs");
    const logs = panel(p, "logs");
    await logs.locator(".settings-fact").first().waitFor();
    const facts = await logs.locator(".settings-fact").evaluateAll((fs) => fs.map((f) => Array.from(f.children, (c) => c.textContent)));
    expect(facts).toEqual([
      ["Stored sessions", "0"],
      ["Last session", "None yet"],
    ]);
    expect(await logs.locator(".settings-logs-clear").isDisabled()).toBe(true);
    await p.screenshot({ path: path.join(artifacts, "settings-logs.png") });
    await logs.locator(".settings-logs-open").click();
    await p.locator(".settingscard").waitFor({ state: "detached" });
    await p.locator(".rubric-logs .logs-table").waitFor();
    expect(await p.locator(".rail-item.rail-active").getAttribute("data-rubric")).toBe("logs");
  });

  it("points a build without an update service to the package manager, in either language", async () => {
    for (const [locale, text] of [
      ["en", "This build does not look for updates itself: Velmorane is updated through your system's package manager."],
      ["de", "Diese Version sucht nicht selbst nach Updates: Velmorane wird über die Paketverwaltung deines Systems aktualisiert."],
    ] as const) {
      const { p } = await openPage(locale);
      await openSettings(p, "updates");
      const updates = panel(p, "updates");
      await updates.locator(".update-packaged").waitFor();
      expect(await updates.locator(".update-packaged").textContent()).toBe(text);
      expect(await updates.locator(".update-error, .update-check").count()).toBe(0);
      await p.screenshot({ path: path.join(artifacts, `settings-updates-${locale}.png`) });
      await p.close();
    }
  });
});
