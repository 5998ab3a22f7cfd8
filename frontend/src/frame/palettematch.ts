// Which palette items a query finds, and in what order.

export type PaletteKind = "action" | "tab" | "host" | "history";

export interface PaletteItem {
  id: string;
  kind: PaletteKind;
  title: string;
  subtitle?: string;
  shortcut?: string;
  keywords?: string;
  run(): void | Promise<unknown>;
}

export const paletteKinds: readonly PaletteKind[] = ["action", "tab", "host", "history"];
export const maxPaletteRows = 14;

// Decomposed, without diacritics, lower case: "Einführung" and "einfuhrung"
// are the same word.
export function normaliseSearch(text: string): string {
  return text.normalize("NFD").replace(/\p{Diacritic}/gu, "").toLowerCase();
}

// Every word of the query must occur in the item's text; kinds keep their
// order, items within a kind keep theirs.
export function matchPalette<T extends Omit<PaletteItem, "run">>(items: readonly T[], query: string): T[] {
  const words = normaliseSearch(query).split(/\s+/).filter(Boolean);
  const found = items.filter((item) => {
    const text = normaliseSearch(`${item.title} ${item.subtitle ?? ""} ${item.keywords ?? ""}`);
    return words.every((w) => text.includes(w));
  });
  const rank = (item: T) => paletteKinds.indexOf(item.kind);
  return found
    .map((item, at) => ({ item, at }))
    .sort((a, b) => rank(a.item) - rank(b.item) || a.at - b.at)
    .slice(0, maxPaletteRows)
    .map((e) => e.item);
}
