// The interface language: English unless German was chosen. Its own bundle,
// shared by the main window and the views loaded later.

export type Locale = "en" | "de";

export const localeStorageKey = "velmorane.locale.v1";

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

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
