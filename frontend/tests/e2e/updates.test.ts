// Updates and the diagnostics report as a user meets them: the back end
// checks a loopback update service over HTTPS (a certificate of the test's
// own authority, a manifest signed with the test's release key), the
// window bar announces the update, the settings card downloads and verifies
// it, and the Logs panel saves a report through the save dialog.

import { execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import https from "node:https";
import type { AddressInfo } from "node:net";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifacts, launchBrowser, passLockScreen, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend;
let work: string;
let page: Page;
let server: https.Server;
const hits: string[] = [];
const installer = Buffer.from("velmorane 0.3.0 package ".repeat(4096));

function openssl(...args: string[]): void {
  execFileSync("openssl", args, { cwd: work, stdio: "ignore" });
}

// The manifest and the bytes its signature covers (ASCII texts without
// "<", ">" or "&", so plain JSON is the signed form).
function signedManifest(privateKey: Parameters<typeof sign>[2]): string {
  const fields = {
    version: "v0.3.0",
    channel: "stable",
    platform: "linux-amd64",
    url: "/downloads/updates/velmorane-0.3.0-linux-amd64.tar.gz",
    sha256: createHash("sha256").update(installer).digest("hex"),
    size: installer.length,
    publishedAt: "2026-12-01T10:00:00Z",
    notes: "- Signierte Updates\n- Diagnosebericht",
  };
  const signature = sign(null, Buffer.from(JSON.stringify(fields)), privateKey).toString("base64");
  return JSON.stringify({ ...fields, signature });
}

const shot = (name: string) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-updates-"));
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
    "-subj", "/CN=Velmorane Test CA", "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  await writeFile(path.join(work, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf");

  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const rawPublic = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
  const manifest = signedManifest(privateKey);
  server = https.createServer(
    { key: await readFile(path.join(work, "server.key")), cert: await readFile(path.join(work, "server.pem")) },
    (req, res) => {
      hits.push(req.url ?? "");
      if (req.url === "/v1/updates/linux-amd64") {
        res.writeHead(200, { "Content-Type": "application/json" }).end(manifest);
      } else if (req.url === "/downloads/updates/velmorane-0.3.0-linux-amd64.tar.gz") {
        res.writeHead(200, { "Content-Type": "application/gzip" }).end(installer);
      } else {
        res.writeHead(404).end();
      }
    },
  );
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;

  backend = await startBackend([], {
    SSL_CERT_FILE: path.join(work, "ca.pem"),
    VELMORANE_UPDATE_ORIGIN: `https://127.0.0.1:${port}`,
    VELMORANE_UPDATE_PUBLIC_KEY: rawPublic,
    // The save dialog: first a name without extension, then a cancel.
    VELMORANE_TEST_DIALOG_ANSWERS: `${path.join(work, "bericht")}\n\n`,
  });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(backend.url);
  await passLockScreen(page, backend);
  await page.locator("#shell > #status").waitFor({ state: "attached" });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  server?.close();
  await rm(work, { recursive: true, force: true });
});

describe("updates", () => {
  it("announces a signed update in the window bar, with the package manager's part on Linux", async () => {
    const indicator = page.locator(".windowbar .update-indicator");
    await indicator.waitFor({ state: "visible" });
    expect(await indicator.getAttribute("title")).toBe("v0.3.0 is available");
    const notice = page.locator(".update-notice");
    await notice.waitFor();
    expect(await notice.locator(".update-notice-title").textContent()).toBe("Update available");
    expect(await notice.locator(".update-notice-message").textContent()).toBe(
      "A new signed Velmorane version is available. Install it with your system's package manager.",
    );
    expect(await notice.locator(".update-notice-notes").textContent()).toBe("- Signierte Updates\n- Diagnosebericht");
    expect(await notice.locator("button").allTextContents()).toEqual(["×", "Later"]);
    await shot("update-notice");
    // Nothing is downloaded on its own where nothing can install it.
    expect(hits.filter((h) => h.startsWith("/downloads/"))).toEqual([]);
    await notice.getByRole("button", { name: "Later" }).click();
    await notice.waitFor({ state: "detached" });
  });

  it("downloads and verifies the update from the settings card", async () => {
    await page.keyboard.press("Control+,");
    await page.locator('.settings-nav-item[data-settings-panel="updates"]').click();
    const panel = page.locator('[data-settings-panel="updates"].settings-panel');
    await panel.locator(".update-card").waitFor();
    expect(await panel.locator(".update-card strong").textContent()).toBe("v0.3.0 is available");
    expect(await panel.locator(".automatic-updates").count()).toBe(0);
    await shot("update-settings");
    await panel.getByRole("button", { name: "Download update" }).click();
    await panel.getByText("The update was verified. Install it with your system's package manager.").waitFor();
    const saved = await readFile(path.join(backend.env.VELMORANE_DATA_DIR!, "updates", "velmorane-0.3.0-linux-amd64.tar.gz"));
    expect(saved.equals(installer)).toBe(true);
    await shot("update-downloaded");
  });

  it("exports a diagnostics report through the save dialog", async () => {
    await page.locator('.settings-nav-item[data-settings-panel="logs"]').click();
    const panel = page.locator('[data-settings-panel="logs"].settings-panel');
    await panel.getByRole("button", { name: "Export logs" }).click();
    const file = path.join(work, "bericht.log");
    await page.locator("#status").getByText(`Diagnostics report saved: ${file}`).first().waitFor({ state: "attached" });
    const report = await readFile(file, "utf8");
    expect(report).toMatch(/^Velmorane Diagnosebericht\nErstellt: \d{4}-\d\d-\d\dT[\d:.]+Z\nVersion: v0\.2\.85\n/);
    expect(report).toContain("Plattform: linux\n");
    expect((await stat(file)).mode & 0o777).toBe(0o600);
    await shot("diagnostics-exported");

    // Cancelled: nothing written, nothing reported as saved.
    await panel.getByRole("button", { name: "Export logs" }).click();
    await expect.poll(async () => panel.getByRole("button", { name: "Export logs" }).isEnabled()).toBe(true);
    const names = (await import("node:fs/promises")).readdir(work);
    expect((await names).filter((n) => n.startsWith("bericht"))).toEqual(["bericht.log"]);
  });
});
