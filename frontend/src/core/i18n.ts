// The interface language: English unless German was chosen. Its own bundle,
// shared by the main window and the views loaded later.

export type Locale = "en" | "de";

export const localeStorageKey = "velmorane.locale.v1";
// Window event after a language change; its detail is the new language.
export const localeChangedEvent = "velmorane:locale-changed";

export interface TextPair {
  en: string;
  de: string;
}

export function currentLocale(storage: Pick<Storage, "getItem"> | null = safeStorage()): Locale {
  try {
    return storage?.getItem(localeStorageKey) === "de" ? "de" : "en";
  } catch {
    return "en";
  }
}

// Puts the stored language on the document element and returns it.
export function initLocale(doc: Document = document): Locale {
  const locale = currentLocale();
  doc.documentElement.lang = locale;
  return locale;
}

export function pickText(pair: TextPair, locale: Locale = currentLocale()): string {
  return locale === "de" ? pair.de : pair.en;
}

// Stores the language, puts it on the document and tells the views, which
// re-pick their pair texts; the page's translator turns the rest around.
export function setLocale(locale: Locale, win: Window = window): void {
  try {
    win.localStorage.setItem(localeStorageKey, locale);
  } catch {
    // Unreadable storage means English wherever the language is read next.
  }
  win.document.documentElement.lang = locale;
  win.dispatchEvent(new CustomEvent(localeChangedEvent, { detail: locale }));
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
