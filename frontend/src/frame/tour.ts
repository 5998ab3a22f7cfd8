// The system tour: a card that walks through the main window step by step,
// with a spotlight on the element each step is about. Before a step is
// painted, the controller brings its element on screen (menu, settings,
// tab); the card then finds it, or stands in the middle when it never
// appears (an optional area switched off).

import { pickText, type TextPair } from "../core/i18n";
import { tourSteps, type TourStep } from "./toursteps";

export interface TourHooks {
  prepareStep(destination: string): void | Promise<unknown>;
}

const label: TextPair = { en: "Velmorane system tour", de: "Velmorane-Systemtour" };
const closeLabel: TextPair = { en: "Close system tour", de: "Systemtour schließen" };
const endLabel: TextPair = { en: "End tour", de: "Tour beenden" };
const backLabel: TextPair = { en: "Back", de: "Zurück" };
const nextLabel: TextPair = { en: "Next", de: "Weiter" };
const doneLabel: TextPair = { en: "Done", de: "Fertig" };
const optionalLabel: TextPair = { en: "Optional", de: "Optional" };

// How many frames a step waits for its element to appear.
const retries = 12;
const gap = 16;
const edge = 12;
const fallbackSize = { width: 390, height: 260 };

export class SystemTour {
  private index = 0;
  private frame = 0;
  private revision = 0;
  private readonly layer: HTMLElement;
  private readonly spotlight: HTMLElement;
  private readonly card: HTMLElement;
  private readonly win: Window;
  private readonly doc: Document;
  private readonly reposition = () => {
    if (this.isOpen) this.position(0);
  };
  // On the window, in the capture phase: the tour's keys come before the
  // dialog stack's Escape, which would otherwise close the settings dialog
  // that a step opened beneath the card.
  private readonly onKey = (ev: KeyboardEvent) => {
    if (!this.isOpen || !(ev.target instanceof Node) || !this.layer.contains(ev.target)) return;
    if (ev.key === "Escape") this.close();
    else if (ev.key === "ArrowRight") this.move(1);
    else if (ev.key === "ArrowLeft") this.move(-1);
    else return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  };

  constructor(
    root: HTMLElement,
    private readonly hooks: TourHooks,
    private readonly steps: readonly TourStep[] = tourSteps,
  ) {
    this.doc = root.ownerDocument;
    this.win = this.doc.defaultView!;
    const layer = (this.layer = this.doc.createElement("div"));
    layer.className = "system-tour-layer";
    layer.hidden = true;
    this.spotlight = this.doc.createElement("div");
    this.spotlight.className = "system-tour-spotlight";
    const card = (this.card = this.doc.createElement("section"));
    card.className = "system-tour-card system-tour-card-spotlight";
    card.setAttribute("role", "dialog");
    layer.append(this.spotlight, card);
    root.append(layer);
  }

  get isOpen(): boolean {
    return !this.layer.hidden;
  }

  get step(): number {
    return this.index;
  }

  open(): void {
    this.index = 0;
    this.layer.hidden = false;
    this.win.addEventListener("resize", this.reposition);
    this.win.addEventListener("scroll", this.reposition, true);
    this.win.addEventListener("keydown", this.onKey, true);
    this.paint();
  }

  close(): void {
    if (!this.isOpen) return;
    this.layer.hidden = true;
    this.revision++;
    if (this.frame) this.win.cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.win.removeEventListener("resize", this.reposition);
    this.win.removeEventListener("scroll", this.reposition, true);
    this.win.removeEventListener("keydown", this.onKey, true);
  }

  move(delta: number): void {
    const next = Math.max(0, Math.min(this.steps.length - 1, this.index + delta));
    if (next === this.index) return;
    this.index = next;
    this.paint();
  }

  private paint(): void {
    const revision = ++this.revision;
    const step = this.steps[this.index]!;
    const doc = this.doc;
    const make = (tag: string, className: string, text = "") => {
      const el = doc.createElement(tag);
      el.className = className;
      if (text) el.textContent = text;
      return el;
    };
    const button = (className: string, text: string, onClick: () => void) => {
      const b = make("button", className, text) as HTMLButtonElement;
      b.type = "button";
      b.addEventListener("click", onClick);
      return b;
    };
    const last = this.index === this.steps.length - 1;
    this.card.setAttribute("aria-label", pickText(label));
    const header = make("header", "system-tour-header");
    const close = button("system-tour-close", "×", () => this.close());
    close.setAttribute("aria-label", pickText(closeLabel));
    header.append(make("span", "system-tour-progress", `${this.index + 1} / ${this.steps.length}`), close);
    const eyebrow = make("div", "system-tour-eyebrow", pickText(step.eyebrow));
    if (step.optional) eyebrow.append(make("span", "system-tour-badge", pickText(optionalLabel)));
    const footer = make("footer", "system-tour-footer");
    const back = button("system-tour-back", pickText(backLabel), () => this.move(-1));
    back.disabled = this.index === 0;
    const next = button("system-tour-next primary", pickText(last ? doneLabel : nextLabel), () => (last ? this.close() : this.move(1)));
    const actions = make("div", "system-tour-actions");
    actions.append(back, next);
    footer.append(button("system-tour-end", pickText(endLabel), () => this.close()), actions);
    this.card.replaceChildren(
      header,
      eyebrow,
      make("h2", "system-tour-title", pickText(step.title)),
      make("p", "system-tour-description", pickText(step.description)),
      footer,
    );

    const settle = () => {
      if (revision !== this.revision || !this.isOpen) return;
      // A step's preparation may open a view that takes the focus (the
      // settings dialog, whose bundle loads first); the tour's keys need it.
      if (!this.layer.contains(doc.activeElement)) close.focus();
      this.position(retries);
    };
    try {
      Promise.resolve(this.hooks.prepareStep(step.destination)).then(settle, settle);
    } catch {
      settle();
    }
    close.focus();
  }

  // On the next frame; a pending one is replaced.
  private position(retriesLeft: number): void {
    if (this.frame) this.win.cancelAnimationFrame(this.frame);
    this.frame = this.win.requestAnimationFrame(() => {
      this.frame = 0;
      if (!this.isOpen) return;
      this.place(retriesLeft);
    });
  }

  private place(retriesLeft: number): void {
    const step = this.steps[this.index]!;
    const w = this.win.innerWidth;
    const h = this.win.innerHeight;
    const measured = this.card.getBoundingClientRect();
    const cw = measured.width || fallbackSize.width;
    const ch = measured.height || fallbackSize.height;
    const target = this.visible(step.selector);
    const put = (left: number, top: number) => {
      const x = Math.max(edge, Math.min(left, w - cw - edge));
      const y = Math.max(edge, Math.min(top, h - ch - edge));
      this.card.style.left = `${x}px`;
      this.card.style.top = `${y}px`;
    };
    if (!target) {
      this.spotlight.hidden = true;
      put((w - cw) / 2, (h - ch) / 2);
      if (retriesLeft > 0) this.position(retriesLeft - 1);
      return;
    }
    target.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    const r = target.getBoundingClientRect();
    const s = this.spotlight.style;
    this.spotlight.hidden = false;
    s.left = `${Math.max(4, r.left - 6)}px`;
    s.top = `${Math.max(4, r.top - 6)}px`;
    s.width = `${Math.max(24, r.width + 12)}px`;
    s.height = `${Math.max(24, r.height + 12)}px`;

    let left = r.right + gap;
    let top = r.top + r.height / 2 - ch / 2;
    if (left + cw > w - edge) left = r.left - gap - cw;
    if (left < edge) {
      left = Math.min(Math.max(r.left, edge), w - cw - edge);
      top = r.bottom + gap + ch <= h - edge ? r.bottom + gap : r.top - gap - ch;
    }
    put(left, top);
  }

  // An element that is in the document and takes up room.
  private visible(selector: string): HTMLElement | null {
    for (const el of this.doc.querySelectorAll<HTMLElement>(selector)) {
      if (this.layer.contains(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 || r.height > 0) return el;
    }
    return null;
  }
}
