// Main-page helpers of a terminal view: the size sender, the mirror of the
// command line being typed, and the rule that spots a command line starting
// a local coding agent.

export type ResizeSend = (sessionId: string, cols: number, rows: number) => Promise<unknown>;

// Keeps at most one Resize in flight per view; sizes requested meanwhile
// collapse into the newest, so the size sent last is always the current one.
export function ResizeSender(send: ResizeSend): (sessionId: string, cols: number, rows: number) => void {
  let latest: { sessionId: string; cols: number; rows: number } | null = null;
  let running = false;
  const loop = async () => {
    running = true;
    try {
      while (latest) {
        const next = latest;
        latest = null;
        try {
          await send(next.sessionId, next.cols, next.rows);
        } catch {
          // The next size, or the tab's own sync after a reconnect, repairs it.
        }
      }
    } finally {
      running = false;
    }
  };
  return (sessionId, cols, rows) => {
    latest = { sessionId, cols, rows };
    if (!running) void loop();
  };
}

export const INPUT_LINE_LIMIT = 4096;

// Follows the command line as typed keystrokes shape it. Whenever a key's
// effect depends on the shell (completion, history, cursor movement), the
// line is no longer known and the mirror turns blind until the next line.
export class InputLineMirror {
  private line: string[] = [];
  private blind = false;
  private surrendered = false;

  get current(): string {
    return this.blind || this.surrendered ? "" : this.line.join("");
  }

  get atEmptyPrompt(): boolean {
    return !this.blind && !this.surrendered && this.line.length === 0;
  }

  reset(): void {
    this.line = [];
    this.blind = false;
    this.surrendered = false;
  }

  // A full-screen program runs: nothing typed is a command line.
  giveUp(): void {
    this.surrendered = true;
    this.line = [];
  }

  newLine(): void {
    this.line = [];
    this.blind = false;
  }

  feed(text: string): boolean {
    if (this.surrendered) return false;
    const before = this.current;
    for (const ch of text) {
      const code = ch.codePointAt(0)!;
      if (code === 13 || code === 10 || code === 21 || code === 3 || code === 4) {
        this.newLine();
      } else if (code === 127 || code === 8) {
        this.line.pop();
      } else if (code === 23) {
        this.eraseWord();
      } else if (code < 32) {
        this.blind = true;
      } else if (this.line.length >= INPUT_LINE_LIMIT) {
        this.blind = true;
      } else {
        this.line.push(ch);
      }
    }
    return this.current !== before;
  }

  private eraseWord(): void {
    while (this.line.length > 0 && /\s/.test(this.line[this.line.length - 1]!)) this.line.pop();
    let keep = this.line.length;
    while (keep > 0 && !/\s/.test(this.line[keep - 1]!)) keep--;
    this.line.length = keep;
  }
}

export interface AgentCommand {
  provider: "codex" | "claude";
  model: string;
}

function unquote(word: string): string {
  if (word.length >= 2 && (word[0] === '"' || word[0] === "'") && word[word.length - 1] === word[0]) {
    return word.slice(1, -1);
  }
  return word;
}

function commandName(word: string): string {
  const base = word.replace(/\\/g, "/").split("/").pop()!.toLowerCase();
  return base.replace(/\.(exe|cmd|bat|ps1)$/, "");
}

const assignment = /^[A-Za-z_][A-Za-z0-9_]*=/;

// The agent a submitted command line starts, with the model it asks for.
export function detectAgentCommand(line: string): AgentCommand | null {
  const words = (line.trim().match(/"[^"]*"|'[^']*'|\S+/g) ?? []).map(unquote);
  let i = 0;
  if (words[i] === "&") i++;
  if (i < words.length && commandName(words[i]!) === "command") i++;
  if (i < words.length && commandName(words[i]!) === "env") {
    i++;
    while (i < words.length && assignment.test(words[i]!)) i++;
  }
  if (i < words.length && commandName(words[i]!) === "sudo") {
    i++;
    while (i < words.length && words[i]!.startsWith("-")) {
      const option = words[i]!;
      i += option === "-u" || option === "--user" ? 2 : 1;
    }
  }
  if (i >= words.length) return null;
  const provider = commandName(words[i]!);
  if (provider !== "codex" && provider !== "claude") return null;
  for (let j = i + 1; j < words.length; j++) {
    const w = words[j]!;
    if (w === "--model" || w === "-m") return { provider, model: words[j + 1] ?? "" };
    if (w.startsWith("--model=")) return { provider, model: w.slice("--model=".length) };
  }
  return { provider, model: "" };
}

// A line that leaves a running coding agent.
export function isAgentExit(line: string): boolean {
  return ["/exit", "/quit", "exit", "quit"].includes(line.trim().toLowerCase());
}
