// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { languageControl } from "./language";
import { currentLocale, initLocale, localeChangedEvent, localeStorageKey, pickText, setLocale } from "./i18n";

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

  it("stores a new language, puts it on <html lang> and announces it", () => {
    const seen: unknown[] = [];
    const listener = (ev: Event) => seen.push((ev as CustomEvent).detail);
    window.addEventListener(localeChangedEvent, listener);
    setLocale("de");
    expect([localStorage.getItem(localeStorageKey), document.documentElement.lang, currentLocale(), seen]).toEqual(["de", "de", "de", ["de"]]);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    setLocale("en");
    expect([document.documentElement.lang, seen]).toEqual(["en", ["de", "en"]]);
    window.removeEventListener(localeChangedEvent, listener);
  });
});

describe("language control", () => {
  afterEach(() => localStorage.clear());

  it("shows the current language and switches it", () => {
    localStorage.setItem(localeStorageKey, "de");
    const changed: string[] = [];
    const control = languageControl(document, (l) => changed.push(l));
    const select = control.querySelector<HTMLSelectElement>("select.settings-language-select")!;
    expect([control.querySelector(".settings-field-label")!.textContent, select.value]).toEqual(["Sprache", "de"]);
    expect(Array.from(select.options, (o) => [o.value, o.textContent])).toEqual([
      ["en", "English"],
      ["de", "Deutsch"],
    ]);
    select.value = "en";
    select.dispatchEvent(new Event("change"));
    expect([localStorage.getItem(localeStorageKey), document.documentElement.lang, changed]).toEqual(["en", "en", ["en"]]);
  });
});
