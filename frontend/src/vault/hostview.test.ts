import { describe, expect, it } from "vitest";
import type { SavedHost } from "../core/bindings.gen";
import { displayForm, matchesHostSearch, recentOrder, sameTarget, tileBackground, tileHue, tileInitials } from "./hostview";
import { savedHost } from "./testhosts";

describe("tiles", () => {
  // Hues from an independent FNV-1a over UTF-16 code units.
  it.each([
    ["web-01", 212],
    ["", 24],
    ["Prod DB", 292],
    ["ä", 96],
    ["😀 server", 330],
    ["x".repeat(70), 168],
  ])("colour of %j", (label, hue) => {
    expect(tileHue(label)).toBe(hue);
  });

  it("paints the gradient of the hue", () => {
    expect(tileBackground("web-01")).toBe("linear-gradient(145deg, hsl(212 58% 32%), hsl(212 62% 46%))");
  });

  it.each([
    ["web-01", "W0"],
    ["prod db", "PD"],
    ["a_b", "AB"],
    ["x/y-z", "XY"],
    ["  --!server", "SE"],
    ["", "?"],
    ["---", "?"],
    ["\uD800abc", "AB"],
    ["é", "É"],
    ["192.168.1.1", "19"],
  ])("initials of %j", (label, want) => {
    expect(tileInitials(label)).toBe(want);
  });
});

const host = (over: Partial<SavedHost>): SavedHost => savedHost({ uuid: "u", label: "L", host: "h", ...over });

describe("host helpers", () => {
  it("shows targets and local shells", () => {
    expect(displayForm({ host: "a", port: 22, user: "u" })).toBe("u@a");
    expect(displayForm({ host: "a", port: 2200, user: "u" })).toBe("u@a:2200");
    expect(displayForm({ host: "", port: 0, user: "", connectionType: "local", localShell: "wsl" })).toBe("WSL");
    expect(displayForm({ host: "", port: 0, user: "", connectionType: "local", localShell: "bash" })).toBe("Lokale Shell");
  });

  it("compares targets by trimmed host ignoring case, exact user and port", () => {
    const a = { host: " Web ", port: 22, user: "root" };
    expect(sameTarget(a, { host: "web", port: 22, user: "root" })).toBe(true);
    expect(sameTarget(a, { host: "web", port: 22, user: "Root" })).toBe(false);
    expect(sameTarget(a, { host: "web", port: 23, user: "root" })).toBe(false);
    expect(sameTarget({ ...a, connectionType: "local" }, a)).toBe(false);
  });

  it("searches every word over label, host, user, group, kind and tags", () => {
    const h = host({ label: "Web", host: "10.0.0.1", group: "Prod", tags: ["Blue", "blue"] });
    expect(matchesHostSearch(h, "web prod")).toBe(true);
    expect(matchesHostSearch(h, "ssh BLUE")).toBe(true);
    expect(matchesHostSearch(h, "web staging")).toBe(false);
  });

  it("orders used hosts newest first, then labels in German numeric order", () => {
    const order = recentOrder([
      host({ label: "host10" }),
      host({ label: "Äpfel" }),
      host({ label: "old", lastUsed: "2025-01-01" }),
      host({ label: "host9" }),
      host({ label: "new", lastUsed: "2026-01-01" }),
    ]).map((h) => h.label);
    expect(order).toEqual(["new", "old", "Äpfel", "host9", "host10"]);
  });
});
