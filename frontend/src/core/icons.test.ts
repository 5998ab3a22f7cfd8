// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { icon, iconNames } from "./icons";

describe("icons", () => {
  it("draws the 21 icons as hidden line art in the text colour", () => {
    expect(iconNames).toEqual([
      "check", "chevronDown", "chevronRight", "chevronLeft", "vault", "sftp", "terminal", "hosts", "projects", "keychain",
      "forwarding", "snippets", "knownhosts", "logs", "workspaces", "sync", "update", "git", "trash", "shieldPlus", "scanner",
    ]);
    for (const name of iconNames) {
      const svg = icon(name);
      const attrs = ["viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "aria-hidden"].map((a) => svg.getAttribute(a));
      expect(attrs).toEqual(["0 0 24 24", "none", "currentColor", "1.6", "round", "round", "true"]);
      expect(svg.querySelector("path")!.getAttribute("d")).toMatch(/^M/);
    }
  });
});
