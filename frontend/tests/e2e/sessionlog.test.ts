// Every kind of terminal enters the session log, including the kinds that
// reach their target without a network port: local shells, coding agents,
// the administrator shell and serial lines.

import type { ChildProcess } from "node:child_process";
import { chmod, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, passLockScreen, startBackend, until, type Backend } from "./harness";
import { waitLimitMs } from "./limits";
import { spawnOwned, stopOwned } from "./processes";

let browser: Browser;
let backend: Backend;
let work: string;
let page: Page;
let socat: ChildProcess;

beforeAll(async () => {
  work = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-log-"));
  const script = async (name: string, body: string) => {
    await writeFile(path.join(work, name), `#!/bin/sh\n${body}\n`);
    await chmod(path.join(work, name), 0o755);
  };
  await script("shell.sh", "exec cat");
  // A coding agent that only waits for input.
  await script("codex", "exec cat");
  // Stands in for pkexec where no polkit authority runs: the helper is
  // started as the (root) test user, who needs no consent.
  await script("pkexec", 'exec "$@"');
  socat = spawnOwned("socat", [`pty,raw,echo=0,link=${path.join(work, "line-a")}`, `pty,raw,echo=0,link=${path.join(work, "line-b")}`], {
    stdio: "ignore",
  });
  await until(() => existsSync(path.join(work, "line-a")), "the serial line");
  backend = await startBackend([], { VELMORANE_LOCAL_SHELL: path.join(work, "shell.sh"), PATH: `${work}:${process.env.PATH}` });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(backend.url);
  await passLockScreen(page, backend);
  await page.locator("#shell > #status").waitFor({ state: "attached" });
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  if (socat) await stopOwned(socat);
  await rm(work, { recursive: true, force: true });
});

async function call(method: string, ...args: unknown[]): Promise<unknown> {
  const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
  return page.evaluate(`import(${JSON.stringify(runtimeURL)}).then((r) => r.call(${JSON.stringify(method)}, ...${JSON.stringify(args)}))`);
}

interface LogRow {
  sessionId: string;
  host: string;
  port: number;
  user: string;
  endedAt?: string;
  result: string;
}

describe("session log", () => {
  // The host of a local program is its display name; the folders exist
  // only once the run has begun.
  const kinds: { kind: string; open: () => Promise<unknown>; host: () => string | null; user: string }[] = [
    { kind: "local shell", open: () => call("ConnectLocal", 80, 24), host: () => null, user: "local" },
    { kind: "coding agent", open: () => call("ConnectLocalAgentAt", "codex", "", work, 80, 24), host: () => null, user: "local" },
    { kind: "administrator shell", open: () => call("ConnectElevatedLocalAt", work, 80, 24), host: () => "Administrator", user: "local" },
    {
      kind: "serial line",
      open: () => call("ConnectSerial", { port: path.join(work, "line-a"), cols: 80, rows: 24 }),
      host: () => path.join(work, "line-a"),
      user: "serial",
    },
  ];
  it.each(kinds)("logs a $kind with port 0 from start to end", async ({ open, host, user }) => {
    const opened = (await open()) as { sessionId: string };
    await call("Disconnect", opened.sessionId);
    let row: LogRow | undefined;
    for (const end = Date.now() + waitLimitMs; !row?.endedAt && Date.now() < end; ) {
      const rows = ((await call("SessionLogs")) as LogRow[] | null) ?? [];
      row = rows.find((r) => r.sessionId === opened.sessionId);
      if (!row?.endedAt) await new Promise((r) => setTimeout(r, 50));
    }
    expect(row, backend.stderr()).toBeDefined();
    expect(row!.port).toBe(0);
    expect(row!.user).toBe(user);
    if (host() !== null) expect(row!.host).toBe(host());
    expect(row!.host).not.toBe("");
    expect(row!.endedAt).toBeDefined();
    expect(row!.result).toBe("closed");
  });
});
