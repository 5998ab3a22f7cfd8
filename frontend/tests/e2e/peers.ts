// Real peers on this machine for the end-to-end tests: an OpenSSH server of
// the test's own, and the helpers around it.

import { execFileSync, type ChildProcess } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import path from "node:path";
import { waitLimitMs } from "./limits";
import { spawnOwned, stopOwned } from "./processes";

// The throw-away account scripts/setup makes for password logins; its
// password is a fixture value, never used outside tests.
export const testUser = "velmorane-test";
export const testPassword = "velmorane-test-password";

// A real sshd with its own host key and configuration in a folder of its own.
export interface Sshd {
  port: number;
  hostKey: string;
  proc: ChildProcess;
  log(): string;
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// `extra` lines end the server's configuration (a ForceCommand that starts
// another shell, say). `authorizedKeys`, when given, is the file of public
// keys sshd accepts for key logins; it must be readable by the test user.
export async function startSshd(dir: string, extra: string[] = [], authorizedKeys = ""): Promise<Sshd> {
  await mkdir(dir, { recursive: true });
  const hostKey = path.join(dir, "ssh_host_ed25519_key");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", hostKey]);
  // sshd refuses to start as root without its privilege-separation folder.
  await mkdir("/run/sshd", { recursive: true });
  // A free port can be taken by another test before sshd binds it; sshd
  // then ends, and another port is tried.
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const config = path.join(dir, "sshd_config");
    await writeFile(
      config,
      [
        `Port ${port}`,
        "ListenAddress 127.0.0.1",
        `HostKey ${hostKey}`,
        "PidFile none",
        "StrictModes no",
        "LogLevel VERBOSE",
        // Password logins go through PAM.
        "UsePAM yes",
        "PasswordAuthentication yes",
        "KbdInteractiveAuthentication yes",
        `AllowUsers ${testUser}`,
        ...(authorizedKeys ? [`AuthorizedKeysFile ${authorizedKeys}`] : []),
        ...extra,
        "",
      ].join("\n"),
    );
    const proc = spawnOwned("/usr/sbin/sshd", ["-D", "-e", "-f", config], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    // Its own word that it listens, not a connection that anything on the
    // port would accept.
    const listening = await new Promise<boolean>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`sshd did not listen on ${port}:\n${log}`)), waitLimitMs);
      proc.stderr!.on("data", (chunk: Buffer) => {
        log += chunk.toString();
        if (log.includes(`Server listening on 127.0.0.1 port ${port}.`)) {
          clearTimeout(timer);
          resolve(true);
        }
      });
      proc.once("exit", () => {
        clearTimeout(timer);
        resolve(false);
      });
    }).catch(async (e: Error) => {
      await stopOwned(proc);
      throw e;
    });
    if (listening) return { port, hostKey, proc, log: () => log };
    if (attempt === 5 || !log.includes("Address already in use")) throw new Error(`sshd exited with ${proc.exitCode}:\n${log}`);
  }
}

// Ends the server and waits for it; nothing when it never started.
export async function stopSshd(server: Sshd | undefined): Promise<void> {
  if (server) await stopOwned(server.proc);
}

// The processes sshd started for connections: ending them ends those
// connections from the server's side.
export function connectionProcesses(server: Sshd): number[] {
  try {
    return execFileSync("pgrep", ["-P", String(server.proc.pid)], { encoding: "utf8" })
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map(Number);
  } catch {
    return []; // pgrep exits 1 when there is none
  }
}

export function fingerprintOf(publicKey: string): string {
  const line = execFileSync("ssh-keygen", ["-l", "-E", "sha256", "-f", publicKey], { encoding: "utf8" });
  const fp = line.split(/\s+/).find((w) => w.startsWith("SHA256:"));
  if (!fp) throw new Error(`no fingerprint in ${line}`);
  return fp;
}

// The window size of every pseudo-terminal the server's sessions hold, as
// the remote programs see it.
export function sessionTerminalSizes(server: Sshd): Array<{ rows: number; cols: number }> {
  const table = execFileSync("ps", ["-e", "-o", "pid=,ppid=,tty="], { encoding: "utf8" })
    .split("\n")
    .map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length === 3)
    .map(([pid, ppid, tty]) => ({ pid: Number(pid), ppid: Number(ppid), tty: tty! }));
  const ours = new Set([server.proc.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of table) {
      if (ours.has(p.ppid) && !ours.has(p.pid)) {
        ours.add(p.pid);
        grew = true;
      }
    }
  }
  const ttys = new Set(table.filter((p) => ours.has(p.pid) && p.tty.startsWith("pts/")).map((p) => p.tty));
  return [...ttys].map((tty) => {
    const [rows, cols] = execFileSync("stty", ["-F", `/dev/${tty}`, "size"], { encoding: "utf8" }).trim().split(" ").map(Number);
    return { rows: rows!, cols: cols! };
  });
}

// The account service double as its own program, on an ephemeral loopback
// port. Browser sign-ins are approved as `user` as soon as their
// authorization page is opened.
export interface AccountDouble {
  url: string;
  // One line to the double's command channel and its answer (only when
  // started with commands).
  command(line: string): Promise<string>;
  stop(): Promise<void>;
}

export async function startAccountDouble(binary: string, user = "ada@velmorane.test", options: { commands?: boolean } = {}): Promise<AccountDouble> {
  const args = ["--user", user, "--quiet", ...(options.commands ? ["--commands"] : [])];
  const proc = spawnOwned(binary, args, { stdio: [options.commands ? "pipe" : "ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr!.on("data", (chunk: Buffer) => (err += chunk.toString()));
  // Lines after the URL answer commands, one each, in order.
  const answers: string[] = [];
  const waiting: Array<(line: string) => void> = [];
  let out = "";
  const url = await new Promise<string>((resolve, reject) => {
    let found = false;
    const timer = setTimeout(() => reject(new Error(`the account double printed no URL:\n${err}`)), waitLimitMs);
    proc.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      for (let nl = out.indexOf("\n"); nl >= 0; nl = out.indexOf("\n")) {
        const line = out.slice(0, nl).trim();
        out = out.slice(nl + 1);
        if (!found && line.startsWith("http")) {
          found = true;
          clearTimeout(timer);
          resolve(line);
        } else if (found) {
          const next = waiting.shift();
          if (next) next(line);
          else answers.push(line);
        }
      }
    });
    proc.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the account double exited with ${code}:\n${err}`));
    });
  });
  return {
    url,
    command: (line) => {
      if (!proc.stdin) return Promise.reject(new Error("the account double takes no commands"));
      const answer = new Promise<string>((resolve) => {
        const ready = answers.shift();
        if (ready !== undefined) resolve(ready);
        else waiting.push(resolve);
      });
      proc.stdin.write(`${line}\n`);
      return answer;
    },
    stop: () => stopOwned(proc),
  };
}
