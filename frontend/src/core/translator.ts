// Turns the German texts the views write into English, and back again when
// the user switches to German. Most views write German strings; the
// translator watches the document and rewrites them, so a view never needs
// to know the language unless it builds text pairs itself.

import { currentLocale, localeChangedEvent, type Locale } from "./i18n";
import mainTable from "./translations/main.json";
import rules from "./translations/rules.json";
import settingsTable from "./translations/settings.json";

export interface RuleSource {
  match: string;
  replace: string;
  // Replaces every occurrence instead of the first.
  everywhere?: boolean;
}

interface Rule {
  re: RegExp;
  replace: string;
}

// The main window's entries win over the settings dialog's where both have one.
export const toEnglishTable: ReadonlyMap<string, string> = new Map([
  ...Object.entries(settingsTable as Record<string, string>),
  ...Object.entries(mainTable as Record<string, string>),
]);

// Swapped in table order: an English text reached from two German texts
// turns back into the later one.
export const toGermanTable: ReadonlyMap<string, string> = new Map(
  Array.from(toEnglishTable, ([de, en]) => [en, de] as const),
);

export function compileRules(sources: readonly RuleSource[]): Rule[] {
  return sources.map((r) => ({ re: new RegExp(r.match, r.everywhere ? "gu" : "u"), replace: r.replace }));
}

const toEnglishRules = compileRules(rules.toEnglish);
const toGermanRules = compileRules(rules.toGerman);

// Most texts on a page full of hosts are names and addresses that no rule
// knows; one pass of all patterns at once turns them away, where the chain
// would run every rule over them. A text no pattern matches leaves the
// chain unchanged, so this changes no result.
function anyRule(sources: readonly RuleSource[]): RegExp {
  return new RegExp(sources.map((r) => `(?:${r.match})`).join("|"), "u");
}
const toEnglishAny = anyRule(rules.toEnglish);
const toGermanAny = anyRule(rules.toGerman);

// Terminal output, command lines and paths must reach the user as written.
export const skipSelector = "[data-i18n-skip], code, pre, .xterm, .terminal-output";
const translatedAttributes = ["placeholder", "title", "aria-label"] as const;

// Node types by number: a batch of changes may arrive after the window that
// made them is gone, with no Node to read them from.
const elementNode = 1;
const textNode = 3;
const fragmentNode = 11;
const showElementAndText = 0x1 | 0x4;
const filterAccept = 1;
const filterReject = 2;

// Translates into `locale`: German text to English, or English text back to
// German. Text that neither the table nor a rule knows comes back unchanged.
export function translateText(text: string, locale: Locale): string {
  const trimmed = text.trim();
  if (!trimmed) return text;
  const table = locale === "en" ? toEnglishTable : toGermanTable;
  const hit = table.get(trimmed);
  if (hit !== undefined) {
    const lead = text.slice(0, text.indexOf(trimmed));
    return lead + hit + text.slice(lead.length + trimmed.length);
  }
  if (!(locale === "en" ? toEnglishAny : toGermanAny).test(text)) return text;
  // A chain: a specific rule ahead of a general one changes the language of
  // the text first, so the general one no longer matches.
  let out = text;
  for (const rule of locale === "en" ? toEnglishRules : toGermanRules) out = out.replace(rule.re, rule.replace);
  return out;
}

function isSkipped(node: Node): boolean {
  const el = node.nodeType === elementNode ? (node as Element) : node.parentElement;
  return el !== null && el.closest(skipSelector) !== null;
}

function translateOne(node: Node, locale: Locale): void {
  if (node.nodeType === textNode) {
    const text = node.nodeValue ?? "";
    const next = translateText(text, locale);
    if (next !== text) node.nodeValue = next;
    return;
  }
  if (node.nodeType !== elementNode) return;
  const el = node as Element;
  for (const name of translatedAttributes) {
    const value = el.getAttribute(name);
    if (!value) continue;
    const next = translateText(value, locale);
    if (next !== value) el.setAttribute(name, next);
  }
}

// Translates the node and everything below it, except skipped content.
export function translateNode(node: Node, locale: Locale): void {
  if (isSkipped(node)) return;
  translateOne(node, locale);
  if (node.nodeType !== elementNode && node.nodeType !== fragmentNode) return;
  const doc = node.ownerDocument ?? (node as Document);
  // The walker rejects a skipped element with its whole subtree, so a
  // terminal's rows are never visited.
  const walker = doc.createTreeWalker(node, showElementAndText, {
    acceptNode: (n) => (n.nodeType === elementNode && (n as Element).matches(skipSelector) ? filterReject : filterAccept),
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) translateOne(n, locale);
}

const watchedRoots = new Set<Node>();

// True when the element is a watched root or lies inside one, so a view
// building into it needs no translator of its own.
export function isTranslated(element: Node): boolean {
  for (const root of watchedRoots) if (root === element || root.contains(element)) return true;
  return false;
}

export class DomTranslator {
  private readonly observer: MutationObserver;
  private readonly view: Window;
  private readonly onLocale = () => translateNode(this.root, currentLocale());

  constructor(private readonly root: Node) {
    watchedRoots.add(root);
    const view = (root.ownerDocument ?? (root as Document)).defaultView ?? window;
    this.observer = new view.MutationObserver((records) => this.apply(records));
    this.observer.observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: [...translatedAttributes],
    });
    view.addEventListener(localeChangedEvent, this.onLocale);
    this.view = view;
    translateNode(root, currentLocale());
  }

  destroy(): void {
    this.observer.disconnect();
    this.view.removeEventListener(localeChangedEvent, this.onLocale);
    watchedRoots.delete(this.root);
  }

  private apply(records: MutationRecord[]): void {
    const locale = currentLocale();
    const targets = new Set<Node>();
    for (const record of records) {
      // Cheapest test first: a terminal writes many records, all of them
      // inside skipped content.
      if (isSkipped(record.target)) continue;
      if (record.type === "childList") {
        for (const added of record.addedNodes) targets.add(added);
      } else {
        targets.add(record.target);
      }
    }
    for (const node of targets) {
      if (!node.isConnected || hasTargetAncestor(node, targets)) continue;
      translateNode(node, locale);
    }
  }
}

// A subtree translated as a whole covers the nodes inside it.
function hasTargetAncestor(node: Node, targets: Set<Node>): boolean {
  for (let p = node.parentNode; p; p = p.parentNode) if (targets.has(p)) return true;
  return false;
}
