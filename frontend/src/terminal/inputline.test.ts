import { describe, expect, it } from "vitest";
import { InputLineMirror, ResizeSender, detectAgentCommand, isAgentExit } from "./inputline";

describe("InputLineMirror", () => {
  // Each row feeds the pieces in order and checks what the mirror knows after.
  it.each([
    ["plain typing", ["ls -l"], "ls -l", false],
    ["backspace and DEL edit the line", ["ls", "\x7f", "s -l", "\b", "a"], "ls -a", false],
    ["Enter starts a new, known line", ["echo hi\r", "pw"], "pw", false],
    ["Tab makes it blind", ["ec", "\t"], "", true],
    ["blind until the next line", ["ec\t", "ho x"], "", true],
    ["Ctrl+U makes it exact again", ["ec\t", "\x15", "ls"], "ls", false],
    ["Ctrl+C and Ctrl+D clear it", ["abc\x03de", "\x04f"], "f", false],
    ["ESC (arrow keys) makes it blind", ["ls\x1b[A"], "", true],
    ["Ctrl+W drops the last word and trailing blanks", ["git commit  ", "\x17"], "git ", false],
    ["Ctrl+W on a single word empties it", ["word\x17"], "", false],
    ["characters beyond astral planes count once", ["é😀\x7f"], "é", false],
    ["more than 4096 characters make it blind", ["x".repeat(4097)], "", true],
    ["exactly 4096 characters stay known", ["x".repeat(4096)], "x".repeat(4096), false],
  ])("%s", (_, pieces, current, blind) => {
    const m = new InputLineMirror();
    for (const p of pieces) m.feed(p);
    expect(m.current).toBe(current);
    expect(m.atEmptyPrompt).toBe(!blind && current === "");
  });

  it("reports changes, and ignores everything after giving up until reset", () => {
    const m = new InputLineMirror();
    expect(m.feed("a")).toBe(true);
    expect(m.feed("\t")).toBe(true); // "a" → blind ""
    expect(m.feed("b")).toBe(false);
    m.giveUp();
    expect(m.feed("\r")).toBe(false);
    expect(m.current).toBe("");
    expect(m.atEmptyPrompt).toBe(false);
    m.newLine(); // keeps surrendered
    expect(m.feed("x")).toBe(false);
    m.reset();
    expect(m.atEmptyPrompt).toBe(true);
    expect(m.feed("x")).toBe(true);
  });
});

describe("agent command rule", () => {
  it.each([
    ["codex", { provider: "codex", model: "" }],
    ["  claude --model opus-4 --verbose", { provider: "claude", model: "opus-4" }],
    ["codex -m", { provider: "codex", model: "" }],
    ["sudo -u root C:\\TOOLS\\BIN\\CODEX.EXE --model=gpt-5-codex", { provider: "codex", model: "gpt-5-codex" }],
    ["& command env A=1 _B2=x sudo -E --user bob /usr/bin/claude -m sonnet", { provider: "claude", model: "sonnet" }],
    ['"/opt/my tools/claude.cmd" --model=a --model b', { provider: "claude", model: "a" }],
    ["Claude.PS1 --model 'x y'", { provider: "claude", model: "x y" }],
    ["echo codex", null],
    ["codexx", null],
    ["env A=1 ls", null],
    ["sudo -u", null],
    ["", null],
  ])("%j", (line, want) => {
    expect(detectAgentCommand(line)).toEqual(want);
  });

  it.each([
    ["/exit", true],
    [" QUIT ", true],
    ["Exit", true],
    ["/quit", true],
    ["exit 0", false],
    ["logout", false],
  ])("leaving: %j", (line, want) => {
    expect(isAgentExit(line)).toBe(want);
  });
});

describe("ResizeSender", () => {
  it("keeps one call in flight and sends the newest size last, despite failures", async () => {
    const calls: string[] = [];
    const releases: Array<(fail: boolean) => void> = [];
    const send = ResizeSender((id, c, r) => {
      calls.push(`${id} ${c}x${r}`);
      return new Promise((resolve, reject) => releases.push((fail) => (fail ? reject(new Error("gone")) : resolve(null))));
    });
    send("s1", 80, 24);
    send("s1", 81, 24);
    send("s1", 82, 25);
    expect(calls).toEqual(["s1 80x24"]);
    releases.shift()!(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(["s1 80x24", "s1 82x25"]);
    releases.shift()!(false);
    await new Promise((r) => setTimeout(r, 0));
    send("s2", 100, 30);
    expect(calls).toEqual(["s1 80x24", "s1 82x25", "s2 100x30"]);
  });
});
