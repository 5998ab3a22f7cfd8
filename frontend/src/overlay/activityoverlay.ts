// The activity overlay's view: a small always-on-top panel that lists what
// the main window is doing. It polls the state file the main window
// publishes (through the back end) and renders only when the text changed.

import { pickText, type Locale, type TextPair } from "../core/i18n";

export interface OverlayItem {
  id: string;
  kind: string;
  title: string;
  detail: string;
  state: string;
  startedAt: number;
  updatedAt: number;
  target?: string;
}

export interface OverlaySettings {
  expanded: boolean;
  sound: boolean;
  alwaysOnTop: boolean;
  position?: { x: number; y: number };
}

export const overlaySettingsKey = "velmorane.activity-overlay.v1";
export const expandedSize = { width: 380, height: 480 };
export const collapsedSize = { width: 72, height: 54 };

// How often the list is read: slowly while nobody sees it, quickly while
// something runs so a finish shows at once.
export const pollHidden = 3000;
export const pollRunning = 750;
export const pollIdle = 2000;

export interface OverlayDeps {
  snapshot(): Promise<string>;
  openTarget(target: string): Promise<unknown>;
  keepAbove(on: boolean): void;
  setSize(width: number, height: number): void;
  moveTo(x: number, y: number): void;
  quit(): void;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  locale: Locale;
  now?: () => number;
  // Plays the completion tone; absent where the page has no audio.
  playTone?: () => void;
}

const texts = {
  active: { en: " active", de: " aktiv" },
  none: { en: "No active tasks", de: "Keine aktiven Aufgaben" },
  sound: { en: "Completion sound", de: "Abschlusston" },
  onTop: { en: "Always on top", de: "Immer im Vordergrund" },
  collapse: { en: "Collapse overlay", de: "Overlay einklappen" },
  expand: { en: "Expand overlay", de: "Overlay ausklappen" },
  close: { en: "Close overlay", de: "Overlay schließen" },
  running: { en: "Running", de: "Läuft" },
  done: { en: "Done", de: "Fertig" },
  errors: { en: "Errors", de: "Fehler" },
  open: { en: "Open in Velmorane", de: "In Velmorane öffnen" },
  gone: { en: "The related view is no longer available", de: "Die zugehörige Ansicht ist nicht mehr verfügbar" },
  project: { en: "Project", de: "Projekt" },
  agent: { en: "Agent", de: "Agent" },
  terminal: { en: "Terminal", de: "Terminal" },
  empty: {
    en: "Terminal, agent and project activity appears here automatically.",
    de: "Terminal-, Agenten- und Projektaktivität erscheint hier automatisch.",
  },
} satisfies Record<string, TextPair>;

export function readOverlaySettings(storage: Pick<Storage, "getItem"> | null): OverlaySettings {
  const defaults: OverlaySettings = { expanded: true, sound: false, alwaysOnTop: true };
  try {
    const raw = storage?.getItem(overlaySettingsKey);
    if (!raw) return defaults;
    const stored = JSON.parse(raw) as Partial<OverlaySettings> | null;
    if (!stored || typeof stored !== "object") return defaults;
    const out = { ...defaults, ...stored };
    const p = stored.position;
    if (!p || typeof p.x !== "number" || typeof p.y !== "number" || !Number.isFinite(p.x) || !Number.isFinite(p.y)) {
      delete out.position;
    }
    return out;
  } catch {
    return defaults;
  }
}

// Whole seconds since the start, up to now for a running item and up to
// its last update otherwise.
export function elapsedText(item: OverlayItem, now: number): string {
  const end = item.state === "running" ? now : item.updatedAt;
  const s = Math.max(0, Math.floor((end - item.startedAt) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// Where the window goes on first start: near the top right of the screen.
export function defaultPosition(screenWidth: number): { x: number; y: number } {
  return { x: Math.max(16, screenWidth - 404), y: 24 };
}

export class ActivityOverlay {
  private settings: OverlaySettings;
  private items: OverlayItem[] = [];
  private lastText: string | null = null;
  private loaded = false;
  private states = new Map<string, string>();
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  private stopped = false;
  private readonly now: () => number;
  private readonly doc: Document;

  private panel!: HTMLElement;
  private dot!: HTMLElement;
  private count!: HTMLElement;
  private chips!: HTMLElement;
  private list!: HTMLElement;
  private soundButton!: HTMLButtonElement;
  private topButton!: HTMLButtonElement;
  private expandButton!: HTMLButtonElement;

  constructor(
    private readonly root: HTMLElement,
    private readonly deps: OverlayDeps,
    private readonly isHidden: () => boolean = () => root.ownerDocument.hidden,
  ) {
    this.doc = root.ownerDocument;
    this.now = deps.now ?? Date.now;
    this.settings = readOverlaySettings(deps.storage);
    this.build();
  }

  // Applies the stored window settings and starts polling.
  start(screenWidth: number): void {
    this.deps.keepAbove(this.settings.alwaysOnTop);
    this.resize();
    const at = this.settings.position ?? defaultPosition(screenWidth);
    this.deps.moveTo(at.x, at.y);
    this.tickTimer = setInterval(() => this.refreshTimes(), 1000);
    void this.poll();
  }

  stop(): void {
    this.stopped = true;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    if (this.tickTimer !== null) clearInterval(this.tickTimer);
  }

  // Kept for the next start.
  rememberPosition(x: number, y: number): void {
    this.settings.position = { x, y };
    this.save();
  }

  async poll(): Promise<void> {
    if (this.stopped) return;
    try {
      const text = await this.deps.snapshot();
      if (text !== this.lastText) {
        const parsed = JSON.parse(text) as OverlayItem[] | null;
        const items = Array.isArray(parsed) ? parsed : [];
        if (this.loaded && this.settings.sound && items.some((i) => i.state === "success" && this.states.get(i.id) === "running")) {
          this.deps.playTone?.();
        }
        this.lastText = text;
        this.loaded = true;
        this.states = new Map(items.map((i) => [i.id, i.state]));
        this.items = items;
        this.render();
      }
    } catch {
      // The last rendering stays until the back end answers again.
    }
    if (this.stopped) return;
    this.pollTimer = setTimeout(() => void this.poll(), this.nextDelay());
  }

  nextDelay(): number {
    if (this.isHidden()) return pollHidden;
    return this.items.some((i) => i.state === "running") ? pollRunning : pollIdle;
  }

  private t(pair: TextPair): string {
    return pickText(pair, this.deps.locale);
  }

  private make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
    const el = this.doc.createElement(tag);
    if (className) el.className = className;
    if (text) el.textContent = text;
    return el;
  }

  private button(className: string, label: string, glyph: string, onClick: () => void): HTMLButtonElement {
    const b = this.make("button", `overlay-button ${className}`, glyph);
    b.type = "button";
    b.title = label;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", onClick);
    return b;
  }

  private build(): void {
    this.panel = this.make("div", "overlay-panel");
    const header = this.make("header", "overlay-header");
    this.dot = this.make("span", "overlay-status-dot");
    const names = this.make("div", "overlay-names");
    names.append(this.make("strong", "overlay-name", "Velmorane Live"));
    this.count = this.make("span", "overlay-count");
    names.append(this.count);
    const buttons = this.make("div", "overlay-buttons");
    this.soundButton = this.button("overlay-sound", this.t(texts.sound), "♪", () => this.toggleSound());
    this.topButton = this.button("overlay-top", this.t(texts.onTop), "⇡", () => this.toggleOnTop());
    this.expandButton = this.button("overlay-expand", "", "", () => this.toggleExpanded());
    const close = this.button("overlay-close", this.t(texts.close), "×", () => this.deps.quit());
    buttons.append(this.soundButton, this.topButton, this.expandButton, close);
    header.append(this.dot, names, buttons);
    this.chips = this.make("div", "overlay-chips");
    this.list = this.make("div", "overlay-list");
    this.panel.append(header, this.chips, this.list);
    this.root.replaceChildren(this.panel);
    this.syncControls();
    this.render();
  }

  private syncControls(): void {
    this.soundButton.setAttribute("aria-pressed", String(this.settings.sound));
    this.topButton.setAttribute("aria-pressed", String(this.settings.alwaysOnTop));
    const label = this.t(this.settings.expanded ? texts.collapse : texts.expand);
    this.expandButton.title = label;
    this.expandButton.setAttribute("aria-label", label);
    this.expandButton.textContent = this.settings.expanded ? "–" : "▣";
    this.panel.classList.toggle("collapsed", !this.settings.expanded);
  }

  private toggleSound(): void {
    this.settings.sound = !this.settings.sound;
    this.save();
    this.syncControls();
    if (this.settings.sound) this.deps.playTone?.();
  }

  private toggleOnTop(): void {
    this.settings.alwaysOnTop = !this.settings.alwaysOnTop;
    this.save();
    this.syncControls();
    this.deps.keepAbove(this.settings.alwaysOnTop);
  }

  private toggleExpanded(): void {
    this.settings.expanded = !this.settings.expanded;
    this.save();
    this.syncControls();
    this.resize();
  }

  private resize(): void {
    const size = this.settings.expanded ? expandedSize : collapsedSize;
    this.deps.setSize(size.width, size.height);
  }

  private save(): void {
    try {
      this.deps.storage?.setItem(overlaySettingsKey, JSON.stringify(this.settings));
    } catch {
      // A full or refused storage keeps the settings for this run only.
    }
  }

  private render(): void {
    const running = this.items.filter((i) => i.state === "running").length;
    const done = this.items.filter((i) => i.state === "success").length;
    const failed = this.items.filter((i) => i.state === "error").length;
    this.dot.classList.toggle("active", running > 0);
    this.count.textContent = running > 0 ? `${running}${this.t(texts.active)}` : this.t(texts.none);
    this.chips.replaceChildren(
      this.chip("running", texts.running, running),
      this.chip("success", texts.done, done),
      this.chip("error", texts.errors, failed),
    );
    if (this.items.length === 0) {
      this.list.replaceChildren(this.make("p", "overlay-empty", this.t(texts.empty)));
      return;
    }
    this.list.replaceChildren(...this.items.map((item) => this.row(item)));
  }

  private chip(state: string, label: TextPair, n: number): HTMLElement {
    const chip = this.make("span", `overlay-chip ${state}`);
    chip.append(this.make("strong", "", String(n)), this.make("span", "", this.t(label)));
    return chip;
  }

  private row(item: OverlayItem): HTMLElement {
    const b = this.make("button", "overlay-item");
    b.type = "button";
    const target = item.target ?? "";
    b.disabled = target === "";
    b.title = this.t(target ? texts.open : texts.gone);
    const known = ["running", "success", "error"].includes(item.state) ? item.state : "other";
    const dot = this.make("span", `overlay-item-dot ${known}`);
    const text = this.make("span", "overlay-item-text");
    const kind = this.t(item.kind === "project" ? texts.project : item.kind === "agent" ? texts.agent : texts.terminal);
    text.append(
      this.make("span", "overlay-item-title", item.title),
      this.make("span", "overlay-item-detail", item.detail ? `${kind} · ${item.detail}` : kind),
    );
    const time = this.make("span", "overlay-item-time", elapsedText(item, this.now()));
    time.dataset.id = item.id;
    b.append(dot, text, time, this.make("span", "overlay-item-arrow", "→"));
    if (target) b.addEventListener("click", () => void this.deps.openTarget(target).catch(() => {}));
    return b;
  }

  private refreshTimes(): void {
    const now = this.now();
    const byId = new Map(this.items.map((i) => [i.id, i]));
    for (const el of this.list.querySelectorAll<HTMLElement>(".overlay-item-time")) {
      const item = byId.get(el.dataset.id ?? "");
      if (item) el.textContent = elapsedText(item, now);
    }
  }
}

// One short rising tone; nothing where the page has no audio.
export function playCompletionTone(win: Window): void {
  const Ctor = (win as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Ctor) return;
  let ctx: AudioContext;
  try {
    ctx = new Ctor();
  } catch {
    return;
  }
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  const t0 = ctx.currentTime;
  osc.type = "sine";
  osc.frequency.setValueAtTime(620, t0);
  osc.frequency.exponentialRampToValueAtTime(860, t0 + 0.12);
  gain.gain.setValueAtTime(0.0001, t0);
  gain.gain.exponentialRampToValueAtTime(0.07, t0 + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.22);
  osc.connect(gain).connect(ctx.destination);
  osc.onended = () => void ctx.close().catch(() => {});
  osc.start(t0);
  osc.stop(t0 + 0.23);
}
