// The git key-publishing dialog and the password-manager actions, bundled
// from their modules into the page and run against the real back end: real
// git with a local bare repository behind an https address, and the stand-in
// `bw` on the back end's PATH.

import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { artifacts, launchBrowser, pageScript, startBackend, type Backend } from "./harness";

const fakeBw = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../tests/support/bitwarden");

let browser: Browser;
let backend: Backend | null = null;
let dir = "";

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
  if (dir) await rm(dir, { recursive: true, force: true });
});

interface PageWindow {
  keys: typeof import("../../src/vault/gitpublish") &
    typeof import("../../src/vault/passwordmanager") & { setBoundCaller: (c: unknown) => void };
  vaultId: string;
  statuses: string[];
  publisher: InstanceType<typeof import("../../src/vault/gitpublish").GitPublisher>;
  imported?: unknown;
  exported?: boolean;
}

// Mounts the modules in the page, wired to the page's own transport.
async function mount(page: Page): Promise<void> {
  await page.locator("#shell > #status").waitFor({ state: "attached" });
  const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  await page.evaluate(
    await pageScript(
      `export * from "./vault/gitpublish"; export * from "./vault/passwordmanager"; export { setBoundCaller } from "./core/bindings.gen";`,
      "keys",
    ),
  );
  await page.evaluate(`(async () => {
    const runtime = await import(${JSON.stringify(runtimeURL)});
    window.keys.setBoundCaller((method, args) => runtime.call(method, ...args));
    window.statuses = [];
    window.vaultId = (await runtime.call("Vaults"))[0].id;
    await runtime.call("GenerateKey", window.vaultId, "deploy");
    window.publisher = new window.keys.GitPublisher({
      selectedVaultId: () => window.vaultId,
      isUnlocked: () => true,
      status: (text) => window.statuses.push(text),
    });
    await window.publisher.loadRepository(window.vaultId);
    window.publisher.keychainLoaded(window.vaultId, await runtime.call("Keys", window.vaultId));
  })()`);
}

describe("public keys and the password manager through the page", () => {
  it("links a repository, publishes the chosen key, and moves keys to and from the tool", async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "velmorane-keypub-"));
    const remote = path.join(dir, "remote");
    const bwDir = path.join(dir, "bw");
    await mkdir(remote);
    await mkdir(bwDir);
    execFileSync("git", ["init", "-q", "--bare", path.join(remote, "keys.git")]);
    await writeFile(
      path.join(dir, "gitconfig"),
      `[url "file://${remote}/"]\n\tinsteadOf = https://git.example.test/\n[init]\n\tdefaultBranch = main\n`,
    );
    backend = await startBackend(["--qa"], {
      GIT_CONFIG_GLOBAL: path.join(dir, "gitconfig"),
      GIT_CONFIG_NOSYSTEM: "1",
      FAKE_BW_DIR: bwDir,
      PATH: `${fakeBw}:${process.env.PATH}`,
    });
    const page = await browser.newPage();
    await page.goto(backend.url);
    await mount(page);

    await page.evaluate(() => {
      const w = window as unknown as PageWindow;
      w.keys.openGitPublishDialog(document.body, w.publisher, { id: w.vaultId, name: "QA-Projektlabor" });
    });
    const dialog = page.locator(".gitpub-dialog");
    await dialog.locator(".gitpub-url").fill("https://git.example.test/keys.git");
    await dialog.locator(".gitpub-test").click();
    await expect.poll(() => dialog.locator(".gitpub-status").textContent()).toBe("Repository reachable.");
    await dialog.locator(".gitpub-save").click();
    await expect.poll(() => dialog.locator(".gitpub-status").textContent()).toBe("Repository saved.");
    expect(await dialog.locator(".gitpub-repo").textContent()).toBe("keys");
    await dialog.locator(".gitpub-key input").check();
    await page.screenshot({ path: path.join(artifacts, "git-public-keys.png") });
    await dialog.locator(".gitpub-sync").click();
    await expect.poll(() => dialog.locator(".gitpub-status").textContent()).toBe("Public keys synchronised.");
    const tree = execFileSync("git", ["--git-dir", path.join(remote, "keys.git"), "ls-tree", "-r", "--name-only", "HEAD"]).toString();
    expect(tree).toMatch(/^Velmorane\/QA-Projektlabor--[0-9a-f]{16}\/deploy--[0-9a-f]{16}\.pub\n$/u);
    await page.keyboard.press("Escape");
    expect(await page.locator(".gitpub-dialog").count()).toBe(0);

    // A key from the tool, then back into it as a new item.
    const keyFile = path.join(dir, "k");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "ci", "-f", keyFile]);
    const publicLine = (await readFile(`${keyFile}.pub`, "utf8")).trim();
    await writeFile(
      path.join(bwDir, "item-ci key"),
      JSON.stringify({ type: 5, name: "ci key", sshKey: { privateKey: await readFile(keyFile, "utf8"), publicKey: publicLine } }),
    );
    await page.evaluate(() => {
      const w = window as unknown as PageWindow;
      void w.keys
        .importKeyFromPasswordManager({ vaultId: w.vaultId, status: (t) => w.statuses.push(t), reloadKeychain: () => {} })
        .then((k) => (w.imported = k));
    });
    await page.locator(".messagebox-input").fill("ci key");
    await page.locator(".messagebox-action-primary").click();
    await expect.poll(() => page.evaluate(() => (window as unknown as PageWindow).imported ?? null)).toMatchObject({
      name: "ci key",
      publicKey: publicLine,
      pairedPublic: true,
    });
    await page.evaluate(() => {
      const w = window as unknown as PageWindow;
      const key = w.imported as { vaultId: string; uuid: string; name: string };
      void w.keys
        .exportKeyToPasswordManager({ key, busy: (a) => a(), status: (t) => w.statuses.push(t), closeDialog: () => {} })
        .then((done) => (w.exported = done));
    });
    await page.locator(".messagebox-action-primary").click();
    await expect.poll(() => page.evaluate(() => (window as unknown as PageWindow).exported ?? null)).toBe(true);
    expect(await page.evaluate(() => (window as unknown as PageWindow).statuses)).toEqual([
      "Öffentliche Schlüssel im Git-Repository aktualisiert.",
      "SSH-Key aus Bitwarden importiert.",
      "SSH-Key in Bitwarden angelegt.",
    ]);
    expect(await readFile(path.join(bwDir, "calls"), "utf8")).toBe("<get><item><ci key>\n<get><template><item>\n<create><item>\n");
    const sent = JSON.parse(Buffer.from((await readFile(path.join(bwDir, "stdin-3"), "utf8")).trim(), "base64").toString());
    expect(sent).toMatchObject({ type: 5, name: "ci key", sshKey: { publicKey: publicLine.replace(/ ci$/u, "") } });
  });
});
