// A real shell in a pseudo-terminal, reached from the page over a loopback
// WebSocket that speaks what the terminal view expects of the data plane:
// output as binary messages, input as binary messages, flow-control text
// messages ignored. The test decides how output is cut into messages, so
// that a marker can arrive split over two of them.

import type { ChildProcess } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { WebSocketServer, type WebSocket } from "ws";
import { spawnOwned, stopOwned } from "./processes";

const doneMarker = Buffer.from("\x1b]633;VelmoraneBootstrapDone\x07");

export interface ShellRelayOptions {
  // Cut the message that carries the done marker in the middle of it.
  splitMarker?: boolean;
  // Hold the shell's output back this long after the bootstrap arrived, so
  // that the test can type while the install runs.
  holdAfterBootstrapMs?: number;
}

export interface ShellRelay {
  // The ConnectResponse the view attaches with.
  response: { sessionId: string; wsUrl: string; token: string };
  // Everything the page sent, and everything the shell printed, so far.
  input(): Buffer;
  output(): Buffer;
  // Resolves once the page has sent the bootstrap line.
  bootstrapSent: Promise<void>;
  // Whether the done marker went out cut in two.
  splitSeen(): boolean;
  stop(): Promise<void>;
}

export async function startShellRelay(command: string, options: ShellRelayOptions = {}): Promise<ShellRelay> {
  const home = await mkdtemp(path.join(os.tmpdir(), "velmorane-shell-"));
  // `script` gives the shell a pseudo-terminal of its own; its size is set
  // inside, since the relay's standard input is no terminal.
  const proc: ChildProcess = spawnOwned("script", ["-qfec", `stty cols 100 rows 30; exec ${command}`, "/dev/null"], {
    cwd: home,
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TERM: "xterm-256color",
      LANG: "C.UTF-8",
      PS1: "relay$ ",
      HOSTNAME: "relayhost",
      // The mark scripts/test-all finds leftover processes by.
      ...(process.env.VELMORANE_TEST_RUN ? { VELMORANE_TEST_RUN: process.env.VELMORANE_TEST_RUN } : {}),
    },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const sent: Buffer[] = [];
  const printed: Buffer[] = [];
  let pending: Buffer[] = [];
  let client: WebSocket | null = null;
  let holdUntil = 0;
  let split = false;
  let bootstrapped!: () => void;
  const bootstrapSent = new Promise<void>((r) => (bootstrapped = r));

  const deliver = (chunk: Buffer) => {
    if (!client) return void pending.push(chunk);
    const at = chunk.indexOf(doneMarker);
    if (options.splitMarker && at >= 0) {
      const cut = at + 9;
      client.send(chunk.subarray(0, cut));
      client.send(chunk.subarray(cut));
      split = true;
    } else {
      client.send(chunk);
    }
  };
  let queue: Promise<void> = Promise.resolve();
  proc.stdout!.on("data", (chunk: Buffer) => {
    printed.push(chunk);
    // In order, and later than the hold when one is on.
    queue = queue.then(async () => {
      const wait = holdUntil - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      deliver(chunk);
    });
  });

  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((r) => server.once("listening", () => r()));
  let connections = 0;
  server.on("connection", (ws) => {
    client?.close();
    client = ws;
    // A shell reached again says something, as a new session's prompt would.
    if (++connections > 1) proc.stdin!.write("\r");
    for (const chunk of pending) deliver(chunk);
    pending = [];
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      const bytes = Buffer.from(data as Buffer);
      sent.push(bytes);
      if (bytes.includes("VelmoraneBootstrapDone")) {
        if (options.holdAfterBootstrapMs) holdUntil = Date.now() + options.holdAfterBootstrapMs;
        bootstrapped();
      }
      proc.stdin!.write(bytes);
    });
  });
  const port = (server.address() as { port: number }).port;

  return {
    response: { sessionId: "relay", wsUrl: `ws://127.0.0.1:${port}`, token: "t" },
    input: () => Buffer.concat(sent),
    output: () => Buffer.concat(printed),
    bootstrapSent,
    splitSeen: () => split,
    stop: async () => {
      for (const c of server.clients) c.terminate();
      await new Promise<void>((r) => server.close(() => r()));
      await stopOwned(proc, "SIGKILL");
      await rm(home, { recursive: true, force: true });
    },
  };
}
