import { describe, expect, it } from "vitest";
import { matchPalette, normaliseSearch, type PaletteKind } from "./palettematch";

const item = (id: string, kind: PaletteKind, title: string, keywords = "", subtitle = "") => ({ id, kind, title, keywords, subtitle });

const items = [
  item("host:a", "host", "web-01", "prod web-01.example root"),
  item("action:system-tour", "action", "Start system tour", "hilfe onboarding einführung features", "Discover Velmorane features"),
  item("history:x", "history", "deploy@build", "build deploy", "Zuletzt verbunden"),
  item("tab:t3", "tab", "web-01", "terminal", "Offener Tab · root@web-01"),
  item("action:settings", "action", "Open settings", "optionen sperrfrist passwort"),
  item("host:b", "host", "Café-Server", "lab cafe.local admin"),
];

describe("matchPalette", () => {
  it.each([
    ["", ["action:system-tour", "action:settings", "tab:t3", "host:a", "host:b", "history:x"]],
    ["Einführung", ["action:system-tour"]],
    ["einfuhrung", ["action:system-tour"]],
    ["EINFÜHRUNG tour", ["action:system-tour"]],
    ["web", ["tab:t3", "host:a"]],
    ["web prod", ["host:a"]],
    ["web staging", []],
    ["cafe", ["host:b"]],
    ["  settings   open ", ["action:settings"]],
    ["zuletzt", ["history:x"]],
    ["offener root", ["tab:t3"]],
  ])("%j finds %j", (query, ids) => {
    expect(matchPalette(items, query).map((i) => i.id)).toEqual(ids);
  });

  it("shows the first 14 matches, actions first", () => {
    const hosts = Array.from({ length: 15 }, (_, n) => item(`host:${n}`, "host", `srv-${n}`, "lab"));
    const found = matchPalette([...hosts, item("action:lab", "action", "Lab tools", "lab")], "lab");
    expect(found).toHaveLength(14);
    expect(found[0]!.id).toBe("action:lab");
    expect(found.at(-1)!.id).toBe("host:12");
  });

  it("removes diacritics and case alike", () => {
    expect(normaliseSearch("Ärger Café ÖL")).toBe("arger cafe ol");
  });
});
