// Every process an end-to-end test starts ends with the test. Each runs in
// a process group of its own, which `stopOwned` ends whole; whatever a
// test file leaves running is ended after the file (setup.ts), also when a
// test failed half-way; and should the test process itself die, the kernel
// ends what it started (setpriv sets the parent-death signal before the
// program runs).

import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";

const running = new Set<ChildProcess>();
const graceMs = 10_000;

export function spawnOwned(file: string, args: string[], options: SpawnOptions = {}): ChildProcess {
  const proc = spawn("setpriv", ["--pdeathsig", "KILL", "--", file, ...args], { ...options, detached: true });
  running.add(proc);
  // What the program left in its group goes with it. Sent as the exit is
  // reported, before its number can be given to another group.
  proc.once("exit", () => {
    running.delete(proc);
    signalGroup(proc, "SIGKILL");
  });
  proc.once("error", () => running.delete(proc));
  return proc;
}

export function hasEnded(proc: ChildProcess): boolean {
  return proc.exitCode !== null || proc.signalCode !== null || proc.pid === undefined;
}

// SIGTERM (or `signal`) to the process's group, SIGKILL when it has not
// ended within `waitMs`; resolves once it has ended.
export async function stopOwned(proc: ChildProcess, signal: NodeJS.Signals = "SIGTERM", waitMs = graceMs): Promise<void> {
  if (hasEnded(proc)) return;
  const exited = new Promise((r) => proc.once("exit", r));
  signalGroup(proc, signal);
  const timer = setTimeout(() => signalGroup(proc, "SIGKILL"), waitMs);
  await exited;
  clearTimeout(timer);
}

export async function stopAllOwned(): Promise<void> {
  await Promise.all([...running].map((p) => stopOwned(p, "SIGTERM", 5_000)));
}

function signalGroup(proc: ChildProcess, signal: NodeJS.Signals): void {
  if (proc.pid === undefined) return;
  try {
    process.kill(-proc.pid, signal);
  } catch {
    // The group has ended.
  }
}

// A test process that ends without its hooks (a worker torn down early)
// still ends the groups of what it started.
process.once("exit", () => {
  for (const p of running) signalGroup(p, "SIGKILL");
});
