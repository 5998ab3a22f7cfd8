import { describe, expect, it } from "vitest";
import type { SavedHost } from "../core/bindings.gen";
import { compareLabels, displayForm, matchesHostSearch, recentOrder, sameTarget, sortByLabel, tileBackground, tileHue, tileInitials } from "./hostview";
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

  // The quick road must give what the collator alone gives, also for labels
  // its first guess gets wrong and for those it knows nothing of.
  it("sorts labels in the collator's order however they come", () => {
    const shuffle = <T>(xs: T[], seed: number): T[] => {
      const out = [...xs];
      for (let i = out.length - 1; i > 0; i--) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        const j = seed % (i + 1);
        [out[i], out[j]] = [out[j]!, out[i]!];
      }
      return out;
    };
    const numbered = Array.from({ length: 600 }, (_, i) => `host-${i}`);
    const sets: Record<string, string[]> = {
      numbered,
      "case, accents and leading zeros": ["Host-7", "host-007", "host-8", "Äpfel", "apfel", "Apfel", "zebra", "Ähre", "ähnlich", "a", "B", "b-2", "b-10"],
      "punctuation and blanks": ["web_1", "web-1", "web 1", "web.1", "web1", "_web", "~web", "[web]", "Web", "web"],
      "long digit runs": ["n123456789012345678901", "n99", "n123456789012345678900", "n100000000000000000"],
      // The guess puts "~" after the letters, the collator before them:
      // too far off to set right, so the collator sorts alone.
      "symbols the guess misplaces": Array.from({ length: 600 }, (_, i) => (i % 2 ? "~" : "") + `n${i}`),
      "scripts the guess does not know": Array.from({ length: 400 }, (_, i) => ["Сервер", "サーバー", "שרת", "خادم", "Σ"][i % 5] + String(i % 37)),
    };
    for (const [name, labels] of Object.entries(sets)) {
      const sorted = sortByLabel(shuffle(labels, 7), (x) => x);
      expect([...sorted].sort(), name).toEqual([...labels].sort());
      for (let i = 1; i < sorted.length; i++) {
        expect(compareLabels(sorted[i - 1]!, sorted[i]!), `${name}: ${sorted[i - 1]} before ${sorted[i]}`).toBeLessThanOrEqual(0);
      }
    }
  });
});
