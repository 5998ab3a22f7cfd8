import { describe, expect, it } from "vitest";
import { CommandHistory } from "./history";

const commands = (h: CommandHistory) => h.list().map((e) => `${e.command} @${e.target}`);

describe("CommandHistory", () => {
  it.each([
    ["a command of 20000 characters is cut to 16384", "x".repeat(20000), ["x".repeat(16384)]],
    ["blanks around a command are trimmed", "  ls -l \t", ["ls -l"]],
    ["NULs are removed", "l\u0000s", ["ls"]],
    ["only spaces is no command", "    ", []],
    ["only spaces and NULs is no command", " \u0000 \u0000 ", []],
  ])("%s", (_name, command, want) => {
    const h = new CommandHistory();
    h.add(command, "u@h", 1);
    expect(h.list().map((e) => e.command)).toEqual(want);
  });

  it("keeps one entry per command and target, newest first", () => {
    const h = new CommandHistory();
    h.add("ls", "a@one", 1);
    h.add("ls", "b@two", 2);
    h.add("pwd", "a@one", 3);
    h.add("ls", "a@one", 4);
    expect(commands(h)).toEqual(["ls @a@one", "pwd @a@one", "ls @b@two"]);
    expect(h.list()[0]!.usedAt).toBe(4);
    h.add("ls", "t".repeat(400), 5);
    expect(h.list()[0]!.target).toHaveLength(300);
    h.clear();
    expect(h.list()).toEqual([]);
  });

  it("drops the oldest entry with the 301st distinct command", () => {
    const h = new CommandHistory();
    for (let i = 1; i <= 301; i++) h.add(`cmd ${i}`, "u@h", i);
    const list = h.list();
    expect([list.length, list[0]!.command, list[299]!.command]).toEqual([300, "cmd 301", "cmd 2"]);
  });
});
