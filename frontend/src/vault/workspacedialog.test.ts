import { describe, expect, it } from "vitest";
import { defaultWorkspaceName } from "./workspacedialog";

describe("default workspace name", () => {
  it.each([
    ["en", "Workspace 12/17/26"],
    ["de", "Workspace 17.12.26"],
  ] as const)("writes the date as %s does", (locale, want) => {
    expect(defaultWorkspaceName(new Date(2026, 11, 17), locale)).toBe(want);
  });
});
