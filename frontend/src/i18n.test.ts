// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentLocale, initLocale, localeStorageKey, pickText } from "./i18n";

describe("language", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it.each([
    ["de", "de"],
    ["DE", "en"],
    ["en", "en"],
    ["fr", "en"],
    [null, "en"],
  ])("stored %j selects %j and lands on <html lang>", (stored, want) => {
    if (stored !== null) localStorage.setItem(localeStorageKey, stored);
    expect(initLocale(document)).toBe(want);
    expect(document.documentElement.lang).toBe(want);
    expect(pickText({ en: "Close", de: "Schließen" })).toBe(want === "de" ? "Schließen" : "Close");
  });

  it("reads unreadable storage as English", () => {
    const storage = { getItem: () => { throw new Error("denied"); } };
    expect(currentLocale(storage)).toBe("en");
  });
});
