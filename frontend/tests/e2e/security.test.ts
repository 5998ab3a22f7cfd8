// The page transport must turn away anything that is not the app's own page
// before a single call runs. TakeLocalShellLaunches empties the queue, so the
// queued folder still reaching the real page afterwards proves that none of
// the refused connections got a call through.

import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { launchBrowser, recordFrames, startBackend, until, type Backend } from "./harness";

let backend: Backend;
let folder: string;
let wsURL: string;
let token: string;
let origin: string;

beforeAll(async () => {
  folder = await mkdtemp(path.join(os.tmpdir(), "velmorane-e2e-queued-"));
  backend = await startBackend(["--local-shell", "--cwd", folder]);
  const page = new URL(backend.url);
  const fragment = new URLSearchParams(page.hash.slice(1));
  wsURL = fragment.get("ws")!;
  token = fragment.get("token")!;
  origin = page.origin;
});
afterAll(async () => {
  await backend?.stop();
  await rm(folder, { recursive: true, force: true });
});

interface Outcome {
  opened: boolean;
  messages: unknown[];
}

// Connects, says hello and calls a method; reports what came back before the
// server closed the connection or a second passed.
function attempt(opts: { origin?: string; host?: string; token: string; method: string }): Promise<Outcome> {
  return new Promise((resolve) => {
    const headers: Record<string, string> = {};
    if (opts.host) headers.Host = opts.host;
    const ws = new WebSocket(wsURL, { origin: opts.origin, headers });
    const out: Outcome = { opened: false, messages: [] };
    const done = () => {
      clearTimeout(timer);
      ws.terminate();
      resolve(out);
    };
    const timer = setTimeout(done, 1000);
    ws.on("open", () => {
      out.opened = true;
      ws.send(JSON.stringify({ t: "hello", token: opts.token }));
      ws.send(JSON.stringify({ t: "call", id: 1, method: opts.method, args: [] }));
    });
    ws.on("message", (data) => {
      out.messages.push(JSON.parse(data.toString()));
      done();
    });
    ws.on("close", done);
    ws.on("error", () => {});
    ws.on("unexpected-response", done);
  });
}

describe("page transport", () => {
  it("answers the app's own page", async () => {
    const ok = await attempt({ origin, token, method: "ActiveSessionCount" });
    expect(ok.messages).toEqual([{ t: "reply", id: 1, result: 0 }]);
  });

  it.each([
    ["a wrong token", () => ({ origin, token: "0".repeat(token.length) })],
    ["no token", () => ({ origin, token: "" })],
    ["a foreign Origin", () => ({ origin: "http://evil.example", token })],
    ["no Origin", () => ({ token })],
    ["the desktop window's Origin", () => ({ origin: "app://main", token })],
    ["a foreign Host", () => ({ origin, token, host: `evil.example:${new URL(wsURL).port}` })],
    ["a rebound name for the loopback address", () => ({ origin, token, host: `localhost:${new URL(wsURL).port}` })],
  ])("refuses %s before any call runs", async (_, make) => {
    const outcome = await attempt({ ...make(), method: "TakeLocalShellLaunches" });
    expect(outcome.messages).toEqual([]);
  });

  it("still holds the queued folder for the real page", async () => {
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      const frames = recordFrames(page);
      await page.goto(backend.url);
      const take = () => frames.find((f) => f.dir === "sent" && f.msg.method === "TakeLocalShellLaunches")?.msg.id;
      const reply = () => frames.find((f) => f.dir === "received" && f.msg.t === "reply" && f.msg.id === take());
      await until(() => reply() !== undefined, "the page's first take");
      expect(reply()?.msg.result).toEqual([folder]);
    } finally {
      await browser.close();
    }
  });
});
