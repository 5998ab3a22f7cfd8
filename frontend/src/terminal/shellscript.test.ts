// The bootstrap line run by the real shells: what it leaves behind in bash
// and zsh, and that every other POSIX shell still prints the done marker.

import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { bootstrapCommand } from "./shellintegration";

const marker = "\r\x1b[2K\x1b]633;VelmoraneBootstrapDone\x07";

function run(shell: string, args: string[], before: string, after: string): string {
  return execFileSync(shell, [...args, `${before}\n${bootstrapCommand()}\n${after}`], {
    encoding: "utf8",
    env: { PATH: process.env.PATH, HOME: "/nonexistent", HOSTNAME: "box" },
    cwd: "/tmp",
  });
}

const bash = (before: string, after: string) => run("bash", ["--norc", "--noprofile", "-c"], before, after);

describe("bootstrap in bash", () => {
  it.each([
    ["unset", "unset PROMPT_COMMAND", 'declare -- PROMPT_COMMAND="__velm_prompt_marker"'],
    ["empty", "PROMPT_COMMAND=", 'declare -- PROMPT_COMMAND="__velm_prompt_marker"'],
    ["one command", "PROMPT_COMMAND='history -a'", 'declare -- PROMPT_COMMAND="__velm_prompt_marker;history -a"'],
    ["an array", "PROMPT_COMMAND=(a 'b c')", 'declare -a PROMPT_COMMAND=([0]="__velm_prompt_marker" [1]="a" [2]="b c")'],
  ])("puts the marker first in a PROMPT_COMMAND that is %s", (_name, before, want) => {
    const out = bash(before, "declare -p PROMPT_COMMAND");
    expect(out).toBe(`${marker}${want}\n`);
  });

  it("marks the prompt once however often it runs, and keeps the exit status", () => {
    const out = bash(
      "PS1='$ '; PS0=''; PROMPT_COMMAND='history -a'",
      [bootstrapCommand(), "printf '%s|%s|%s\\n' \"$PROMPT_COMMAND\" \"$PS1\" \"$PS0\"", '(exit 3); __velm_prompt_marker; echo " status=$?"'].join("\n"),
    );
    expect(out).toBe(
      marker +
        marker +
        "__velm_prompt_marker;history -a|$ \\[\x1b]133;B\x07\\]|\\[\x1b]133;C\x07\\]\n" +
        "\x1b]133;D;3\x07\x1b]133;A\x07\x1b]7;file://box/tmp\x07 status=3\n",
    );
    // The installer leaves nothing callable behind.
    expect(bash("", "type __velm_install_shell_integration >/dev/null 2>&1 || echo gone")).toBe(`${marker}gone\n`);
  });
});

describe("bootstrap in zsh", () => {
  it("hooks precmd and preexec once however often it runs, and marks the prompt's end", () => {
    const out = run(
      "zsh",
      ["-f", "-c"],
      "PROMPT='%# '",
      [bootstrapCommand(), 'print -r -- "${precmd_functions[*]}|${preexec_functions[*]}|$PROMPT"', "__velm_preexec_marker; (exit 4); __velm_prompt_marker; echo \" status=$?\""].join("\n"),
    );
    expect(out).toBe(
      marker +
        marker +
        "__velm_prompt_marker|__velm_preexec_marker|%# %{\x1b]133;B\x07%}\n" +
        "\x1b]133;C\x07\x1b]133;D;4\x07\x1b]133;A\x07\x1b]7;file://box/tmp\x07 status=4\n",
    );
  });
});

describe("bootstrap in other shells", () => {
  it.each([
    ["dash", "/usr/bin/dash", process.env.PATH],
    ["bash without a base64 program", "/usr/bin/bash", "/nonexistent"],
  ])("%s prints only the done marker", (_name, shell, path) => {
    const out = execFileSync(shell!, ["-c", bootstrapCommand()], { encoding: "utf8", env: { PATH: path }, stdio: ["ignore", "pipe", "pipe"] });
    expect(out).toBe(marker);
  });
});
