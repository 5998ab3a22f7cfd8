import { describe, expect, it } from "vitest";
import {
  AppearanceStore,
  appearanceStorageKey,
  DEFAULT_APPEARANCE,
  FONT_STACKS,
  normalizeAppearance,
  THEME_ORDER,
  THEMES,
  themeColors,
  themeKey,
} from "./appearance";

const stack = FONT_STACKS[0];

describe("normalizeAppearance", () => {
  it.each([
    ["nothing", undefined, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["a text", "dracula", { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["unknown theme, size 99", { theme: "solarised", fontSize: 99 }, { theme: "velm", fontFamily: stack, fontSize: 24, cursorBlink: true }],
    ["size 13.5 rounds up", { fontSize: 13.5 }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["size as text", { fontSize: "16" }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["size below range", { fontSize: 3 }, { theme: "velm", fontFamily: stack, fontSize: 10, cursorBlink: true }],
    ["size not finite", { fontSize: Infinity }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["blink null", { cursorBlink: null }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["blink false", { cursorBlink: false }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: false }],
    ["blank family", { fontFamily: "   " }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
    ["family kept untrimmed", { fontFamily: " Fira Code " }, { theme: "velm", fontFamily: " Fira Code ", fontSize: 14, cursorBlink: true }],
    ["known theme", { theme: "nord", fontSize: 20 }, { theme: "nord", fontFamily: stack, fontSize: 20, cursorBlink: true }],
    ["prototype name is no theme", { theme: "constructor" }, { theme: "velm", fontFamily: stack, fontSize: 14, cursorBlink: true }],
  ])("%s", (_name, value, want) => {
    expect(normalizeAppearance(value)).toEqual(want);
  });

  it("cuts a font family of 250 characters to 200", () => {
    expect(normalizeAppearance({ fontFamily: "x".repeat(250) }).fontFamily).toBe("x".repeat(200));
  });
});

describe("themes", () => {
  it("has the 25 themes in picker order, each with a full colour set", () => {
    expect(THEME_ORDER).toHaveLength(25);
    expect([THEME_ORDER[0], THEME_ORDER[24]]).toEqual(["velm", "dracula"]);
    for (const key of THEME_ORDER) {
      const colors = Object.values(THEMES.get(key)!.colors);
      expect(colors, key).toHaveLength(20);
      for (const c of colors) expect(c, key).toMatch(/^#[0-9a-f]{6}$/);
    }
    expect(THEMES.get("dracula")).toMatchObject({ label: "Dracula", variant: "dark", swatch: "#bd93f9" });
    expect(themeColors("dracula")).toMatchObject({ background: "#282a36", brightWhite: "#ffffff" });
    expect(themeColors("gone").background).toBe("#0c0c0e");
    expect([themeKey("rosePine"), themeKey("toString"), themeKey(7)]).toEqual(["rosePine", undefined, undefined]);
  });
});

describe("AppearanceStore", () => {
  const memory = (value?: string) => {
    const m = new Map<string, string>(value === undefined ? [] : [[appearanceStorageKey, value]]);
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };

  it.each([
    ["no value", undefined],
    ["invalid JSON", "{"],
  ])("loads the default for %s", (_name, raw) => {
    expect(new AppearanceStore(memory(raw)).load()).toEqual(DEFAULT_APPEARANCE);
  });

  it("loads unreadable storage as the default, and normalises what it loads and saves", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => {} };
    expect(new AppearanceStore(broken).load()).toEqual(DEFAULT_APPEARANCE);
    const storage = memory(JSON.stringify({ theme: "nope", fontSize: 99 }));
    const store = new AppearanceStore(storage);
    expect(store.load()).toEqual({ ...DEFAULT_APPEARANCE, fontSize: 24 });
    expect(store.save({ theme: "aura", fontSize: 9.6, cursorBlink: false })).toEqual({ theme: "aura", fontFamily: stack, fontSize: 10, cursorBlink: false });
    expect(JSON.parse(storage.m.get(appearanceStorageKey)!)).toEqual({ theme: "aura", fontFamily: stack, fontSize: 10, cursorBlink: false });
  });

  it("lets a failing write end the change", () => {
    const full = { getItem: () => null, setItem: () => { throw new Error("quota"); } };
    expect(() => new AppearanceStore(full).save(DEFAULT_APPEARANCE)).toThrow("quota");
  });
});
