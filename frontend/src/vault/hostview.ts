// Host helpers shared by the New-Tab page and the host lists: display
// forms, same-target checks, search, order and the initials tile.

import type { HistoryEntry, SavedHost } from "../core/bindings.gen";

const shellNames: Record<string, string> = {
  wsl: "WSL",
  pwsh: "PowerShell 7",
  powershell: "Windows PowerShell",
  cmd: "Eingabeaufforderung",
};

export function isLocalHost(h: Pick<SavedHost, "connectionType">): boolean {
  return h.connectionType === "local";
}

export function shellDisplayName(shell: string | undefined): string {
  return shellNames[shell ?? ""] ?? "Lokale Shell";
}

interface Target {
  host: string;
  port: number;
  user: string;
  connectionType?: string;
  localShell?: string;
}

export function displayForm(t: Target): string {
  if (t.connectionType === "local") return shellDisplayName(t.localShell);
  return `${t.user}@${t.host}${t.port !== 22 ? `:${t.port}` : ""}`;
}

export function sameTarget(a: Target, b: Target): boolean {
  if (a.connectionType === "local" || b.connectionType === "local") return false;
  return a.host.trim().toLowerCase() === b.host.trim().toLowerCase() && a.user === b.user && a.port === b.port;
}

export function normalizedTags(tags: readonly string[] | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of tags ?? []) {
    const tag = raw.trim();
    const key = tag.toLowerCase();
    if (tag === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(tag);
  }
  return out;
}

// Hosts are replaced, never changed, when they are read anew: the text a
// host is searched by is made once per host, not once per keystroke.
const searchTexts = new WeakMap<SavedHost, string>();

export function matchesHostSearch(h: SavedHost, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return true;
  let text = searchTexts.get(h);
  if (text === undefined) {
    const kind = isLocalHost(h) ? shellDisplayName(h.localShell) : "ssh";
    text = [h.label, h.host, h.user, h.group, kind, ...normalizedTags(h.tags)].join(" ").toLowerCase();
    searchTexts.set(h, text);
  }
  return words.every((w) => text.includes(w));
}

// Made on first use: building a collator loads the engine's collation
// data, which the page's start should not wait for.
let collator: Intl.Collator | null = null;

export function compareLabels(a: string, b: string): number {
  collator ??= new Intl.Collator("de", { numeric: true, sensitivity: "base" });
  return collator.compare(a, b);
}

// A guess at the collator's order that plain string comparison makes:
// lower case, and digit runs of one width, so that "host 9" comes before
// "host 10" as the collator's numeric order has it.
function roughKey(label: string): string {
  return label.toLowerCase().replace(/\d+/g, (d) => d.replace(/^0+(?=\d)/, "").padStart(16, "0"));
}

// Labels of letters A to Z, digits (in runs that the key pads fully),
// blanks, dots and hyphens: for two of these the guess is the collator's
// order itself, so the collator need not be asked.
const plainLabel = /^(?:[a-z .-]|\d{1,16}(?!\d))*$/i;

// Items in the collator's order of their labels. The collator takes tens of
// milliseconds for the comparisons of a full sort of thousands of labels.
// Sorted first by the rough key (the engine's own sort of plain strings,
// with no call back per comparison), the list is then set right in one
// pass that asks the collator about neighbours only where the guess may be
// wrong, and moves only what it got wrong. A guess that is far off (labels
// the key knows nothing of) ends the pass early, and the collator sorts the
// list on its own.
export function sortByLabel<T>(items: readonly T[], labelOf: (item: T) => string): T[] {
  const labels = items.map(labelOf);
  const plain = labels.map((l) => plainLabel.test(l));
  // The index after a NUL keeps items of one key in their order.
  const decorated = labels.map((l, i) => `${roughKey(l)}\u0000${i.toString(36).padStart(4, "0")}`).sort();
  const order = decorated.map((k) => parseInt(k.slice(k.lastIndexOf("\u0000") + 1), 36));
  let budget = 4 * order.length + 64;
  for (let i = 1; i < order.length; i++) {
    const x = order[i]!;
    let j = i - 1;
    while (j >= 0) {
      const before = order[j]!;
      if (plain[before] && plain[x]) break;
      if (--budget < 0) return [...items].sort((a, b) => compareLabels(labelOf(a), labelOf(b)));
      if (compareLabels(labels[before]!, labels[x]!) <= 0) break;
      order[j + 1] = before;
      j--;
    }
    order[j + 1] = x;
  }
  return order.map((i) => items[i]!);
}

// Used lately first, newest first; then the rest by label.
export function usedThenLabelOrder<T>(items: readonly T[], usedOf: (item: T) => string, labelOf: (item: T) => string): T[] {
  const used = items.filter((x) => usedOf(x) !== "");
  used.sort((a, b) => {
    const ua = usedOf(a);
    const ub = usedOf(b);
    return ua < ub ? 1 : ua > ub ? -1 : 0;
  });
  return [...used, ...sortByLabel(items.filter((x) => usedOf(x) === ""), labelOf)];
}

// The order of each host list, made once: the vault tab and every New-Tab
// page show the same list, which is replaced, never changed, when read anew.
const recentOrders = new WeakMap<readonly object[], readonly object[]>();

// Hosts used lately first, newest first; then the rest by label.
export function recentOrder<T extends { label: string; lastUsed?: string }>(hosts: readonly T[]): T[] {
  let order = recentOrders.get(hosts) as readonly T[] | undefined;
  if (!order) {
    order = usedThenLabelOrder(hosts, (h) => h.lastUsed ?? "", (h) => h.label);
    recentOrders.set(hosts, order);
  }
  return [...order];
}

export function missingCredentialText(h: SavedHost): string {
  if (isLocalHost(h) || h.hasSecret) return "";
  switch (h.authType) {
    case "automatic":
      return "Keine persönliche Anmeldung oder SSH-Agent verfügbar";
    case "identity":
      return "Identity fehlt oder ist unvollständig";
    case "key":
      return "Kein Schlüssel hinterlegt";
    default:
      return "Kein Passwort hinterlegt";
  }
}

// --- tile ---

const letterOrDigit = /[\p{L}\p{N}]/u;

export function tileInitials(label: string): string {
  let text = label.slice(0, 100);
  // Leading non-alphanumerics and unpaired surrogate halves go.
  text = text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "");
  const chars = Array.from(text);
  let start = 0;
  while (start < chars.length && !letterOrDigit.test(chars[start]!)) start++;
  text = chars.slice(start).join("").trim();
  if (text === "") return "?";
  const words = text.split(/[\s_\-/]+/).filter((w) => w !== "");
  if (words.length >= 2) return (Array.from(words[0]!)[0]! + Array.from(words[1]!)[0]!).toUpperCase();
  return Array.from(text).slice(0, 2).join("").toUpperCase();
}

const hues = [8, 24, 40, 96, 140, 168, 190, 212, 240, 268, 292, 330];

export function tileHue(label: string): number {
  const text = label.slice(0, 64);
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hues[hash % hues.length]!;
}

export function tileBackground(label: string): string {
  const hue = tileHue(label);
  return `linear-gradient(145deg, hsl(${hue} 58% 32%), hsl(${hue} 62% 46%))`;
}

export function tile(doc: Document, label: string): HTMLElement {
  const el = doc.createElement("span");
  el.className = "host-tile";
  el.dataset.i18nSkip = "";
  el.textContent = tileInitials(label);
  el.style.background = tileBackground(label);
  el.setAttribute("aria-hidden", "true");
  return el;
}

// --- history ---

export function normalizeHistory(list: readonly HistoryEntry[] | null): HistoryEntry[] {
  return (list ?? []).map((e) => ({
    host: e.host,
    port: e.port,
    user: e.user,
    authType: e.authType === "key" || e.authType === "identity" || e.authType === "agent" ? e.authType : "password",
    keyPath: e.keyPath ?? "",
    vaultId: e.vaultId ?? "",
    identityUuid: e.identityUuid ?? "",
    lastUsed: e.lastUsed,
  }));
}
