// WireGuard as a user sets it up, against the real back end in QA mode:
// profile files added in the settings' WireGuard panel and one made the
// global default; a saved host given its own file through the host dialog;
// a connect of that host goes into the tunnel (whose peer does not cover
// the server's address) rather than straight to the server.

import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, assertServesCurrentDist, collectProblems, launchBrowser, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;
let work: string;
let office: string;
let lab: string;

const profile = (endpoint: string) =>
  "[Interface]\nPrivateKey = //////////////////////////////////////////8=\nAddress = 10.0.0.2/32\n" +
  `[Peer]\nPublicKey = Gx3xQU/DIs3y9voUj6KKhetpTelwd3vNCKh3H1H/614=\nEndpoint = ${endpoint}\nAllowedIPs = 10.0.0.0/8\n`;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-wireguard-"));
  office = path.join(work, "office.conf");
  lab = path.join(work, "lab.conf");
  await writeFile(office, profile("127.0.0.1:9"));
  await writeFile(lab, profile("127.0.0.1:10"));
  // The settings' multi-file chooser, then the host dialog's single one.
  backend = await startBackend(["--qa"], { VELMORANE_TEST_DIALOG_ANSWERS: `${office}\t${lab}\n${lab}` });
  await assertServesCurrentDist(backend.url);
  browser = await launchBrowser();
  await mkdir(artifacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(work, { recursive: true, force: true });
});

async function call(p: Page, method: string, ...args: unknown[]): Promise<any> {
  const runtimeURL = await p.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return p.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`);
}

describe("WireGuard", () => {
  it("adds profiles, picks a default and routes a host through its own file", async () => {
    const problems: string[] = [];
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    collectProblems(page, problems);
    await page.addInitScript(() => localStorage.setItem("velmorane.locale.v1", "en"));
    await page.goto(backend.url);
    await page.locator(".vaulttab .vault-context-name").waitFor();

    await page.keyboard.press("Control+,");
    await page.locator(".settingscard").waitFor();
    await page.locator('.settings-nav-item[data-settings-panel="wireguard"]').click();
    const panel = page.locator(".wireguard-settings-scopes");
    await panel.locator(".wireguard-empty").waitFor();
    await page.locator(".wireguard-add").click();
    await expect.poll(() => panel.locator(".wireguard-profile-name").allTextContents()).toEqual(["office", "lab"]);
    expect(await page.locator(".wireguard-settings-status").textContent()).toBe("Profiles added");
    await page.locator('[name="wireGuardDefault"]').selectOption(office);
    await expect.poll(() => page.locator(".wireguard-settings-status").textContent()).toBe("Default saved");
    expect(await panel.locator(".wireguard-profile-default").count()).toBe(1);
    // The default cannot go while it is the default.
    await panel.locator(".wireguard-remove").first().click();
    expect(await page.locator(".wireguard-settings-status").textContent()).toBe("Choose another default first.");
    await page.screenshot({ path: path.join(artifacts, "wireguard-settings.png") });
    expect((await call(page, "WireGuardProfiles")) as unknown).toEqual({ paths: [office, lab], defaultPath: office });
    await page.keyboard.press("Escape");
    await page.locator(".settingscard").waitFor({ state: "detached" });

    // A host with its own file, picked in the host dialog.
    await page.locator(".rubric-hosts .hosts-new").click();
    const d = page.locator(".host-dialog");
    await d.locator('[name="label"]').fill("tunnel host");
    await d.locator('[name="host"]').fill("127.0.0.1");
    await d.locator('[name="port"]').fill("22");
    await d.locator('[name="user"]').fill("nobody");
    await d.locator('[name="authType"]').selectOption("password");
    await d.locator('[name="password"]').fill("x");
    await d.locator("summary", { hasText: "SSH connection" }).click();
    await d.locator('[name="wireGuardMode"]').selectOption("file");
    await d.locator(".host-wg-choose").click();
    await expect.poll(() => d.locator(".host-wg-file").textContent()).toBe("lab.conf");
    await page.screenshot({ path: path.join(artifacts, "wireguard-host-dialog.png") });
    await d.locator(".dialog-save").click();
    await d.waitFor({ state: "detached" });

    const vaults = (await call(page, "Vaults")) as Array<{ id: string; unlocked: boolean }>;
    const vaultId = vaults.find((v) => v.unlocked)!.id;
    const hosts = (await call(page, "Hosts", vaultId)) as Array<{ uuid: string; label: string; wireGuardEnabled?: boolean; wireGuardPath?: string }>;
    const saved = hosts.find((h) => h.label === "tunnel host")!;
    expect([saved.wireGuardEnabled, saved.wireGuardPath]).toEqual([true, lab]);
    const refused = await call(page, "ConnectSaved", vaultId, saved.uuid, 80, 24).then(
      () => "connected",
      (e: Error) => e.message,
    );
    expect(refused).toContain("WireGuard: destination is outside the configured AllowedIPs");
    expect(problems).toEqual([]);
    await page.close();
  });
});
