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

// Hosts used lately first, newest first; then the rest by label.
export function recentOrder<T extends { label: string; lastUsed?: string }>(hosts: readonly T[]): T[] {
  return [...hosts].sort((a, b) => {
    const ua = a.lastUsed ?? "";
    const ub = b.lastUsed ?? "";
    if (ua && ub) return ua < ub ? 1 : ua > ub ? -1 : 0;
    if (ua || ub) return ua ? -1 : 1;
    return compareLabels(a.label, b.label);
  });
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
