// Signing in from a desktop that has no browser to open: the real window
// on a private X server, where no program handles web addresses. The lock
// screen shows the sign-in address to open elsewhere; Cancel ends the wait,
// and the address opened elsewhere finishes the sign-in here.

import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accountDoubleBinary, artifacts, binary } from "./harness";
import { startAccountDouble, type AccountDouble } from "./peers";
import { shootOnFailure, startWindowApp, startXvfb, type WindowApp, type XServer } from "./xwindow";

let work: string;
let x: XServer;
let double: AccountDouble;
let app: WindowApp | null = null;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-nobrowser-"));
  await mkdir(path.join(work, "data"));
  await mkdir(path.join(work, "run"), { mode: 0o700 });
  // The one browser installed here is taken off the web addresses.
  await mkdir(path.join(work, "config"));
  const removed = "x-scheme-handler/https=chromium.desktop;\nx-scheme-handler/http=chromium.desktop;\n";
  await writeFile(path.join(work, "config", "mimeapps.list"), `[Removed Associations]\n${removed}`);
  await mkdir(artifacts, { recursive: true });
  [double, x] = await Promise.all([startAccountDouble(accountDoubleBinary), startXvfb()]);
});

afterAll(async () => {
  await app?.stop();
  await x?.stop();
  await double?.stop();
  await rm(work, { recursive: true, force: true });
});

// The X server's picture lags the page's last change a little; the pause is
// for the picture only, never for what the test checks.
const shot = async (name: string) => {
  await new Promise((r) => setTimeout(r, 500));
  await app?.screenshot(path.join(artifacts, `nobrowser-${name}.png`));
};
const value = (selector: string) => app!.page.evaluate<string>(`document.querySelector(${JSON.stringify(selector)})?.value ?? ""`);

describe("a desktop without a browser", () => {
  it("shows the sign-in address to open elsewhere, cancels, and signs in from elsewhere", () => shootOnFailure(walk, () => shot("failure")), 240_000);
});

async function walk(): Promise<void> {
  app = await startWindowApp(binary, x, [], {
    VELMORANE_DATA_DIR: path.join(work, "data"),
    XDG_RUNTIME_DIR: path.join(work, "run"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    VELMORANE_ACCOUNT_SERVER_URL: double.url,
  });
  await app.waitFor("#lock-overlay[data-lock-state='setup']", "the sign-in");

  await app.click("#account-login");
  await app.waitFor(".signin-address:not([hidden])", "the sign-in address");
  const first = await value(".signin-address input");
  expect(first.startsWith(`${double.url}/v1/auth/oidc/authorize`)).toBe(true);
  expect(await app.page.evaluate<string>("document.querySelector('.signin-address .error').textContent")).toMatch(/^account: open browser: /);
  await shot("address");
  await app.click(".signin-cancel");
  await app.waitUntil("document.querySelector('.signin-address').hidden && !document.querySelector('#account-login').disabled", "the cancelled sign-in");
  expect(await app.page.evaluate<string>("document.querySelector('#lock-error').textContent")).toBe("");

  // Opened elsewhere (here: fetched, which the double approves), the
  // address finishes the sign-in in the window.
  await app.click("#account-login");
  await app.waitUntil(`(document.querySelector('.signin-address input')?.value ?? '') !== ${JSON.stringify(first)} && !document.querySelector('.signin-address').hidden`, "the next address");
  const answer = await fetch(await value(".signin-address input"));
  expect(answer.ok).toBe(true);
  await app.waitUntil("document.querySelector('#lock-overlay').hidden", "the signed-in window");
  await shot("signed-in");
}
