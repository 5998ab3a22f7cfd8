// The cards and empty states every rubric of the vault tab is drawn with.
// Names, labels and notes may come from a synced or team vault: they go in
// as text only.

import { appendParts, button, make, markData, type TextPart } from "../core/dom";
import { icon, type IconName } from "../core/icons";
import { tileBackground, tileInitials } from "./hostview";

export interface CardAction {
  label: string;
  title?: string;
  disabled?: boolean;
  onClick(): void;
}

export interface RubricCard {
  key: string;
  title: TextPart | readonly TextPart[];
  subtitle: TextPart | readonly TextPart[];
  tile?: string;
  glyph?: IconName;
  flag?: string;
  actions?: CardAction[];
  onOpen?(): void;
  openOnDoubleClick?: boolean;
  onContextMenu?(point: { x: number; y: number }): void;
}

export function rubricCard(doc: Document, d: RubricCard): HTMLElement {
  const card = make(doc, "div", "rubric-card");
  card.dataset.key = d.key;
  const main = make(doc, "button", "rubric-card-main");
  main.type = "button";
  if (d.tile !== undefined) {
    const t = markData(make(doc, "span", "rubric-card-tile", tileInitials(d.tile)));
    t.style.background = tileBackground(d.tile);
    t.setAttribute("aria-hidden", "true");
    main.append(t);
  } else if (d.glyph) {
    const g = make(doc, "span", "rubric-card-glyph");
    g.append(icon(d.glyph, doc));
    main.append(g);
  }
  const text = make(doc, "span", "rubric-card-text");
  const title = make(doc, "span", "rubric-card-title");
  const subtitle = make(doc, "span", "rubric-card-subtitle");
  appendParts(title, d.title);
  appendParts(subtitle, d.subtitle);
  text.append(title, subtitle);
  main.append(text);
  if (d.flag) {
    const flag = make(doc, "span", "rubric-card-flag", "!");
    flag.title = d.flag;
    flag.setAttribute("aria-label", d.flag);
    main.append(flag);
  }
  const open = d.onOpen;
  if (!open) main.disabled = true;
  else if (d.openOnDoubleClick) {
    main.title = "Doppelklick zum Öffnen";
    main.addEventListener("dblclick", () => open());
    main.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") open();
    });
  } else main.addEventListener("click", () => open());
  card.append(main);
  if (d.actions?.length) {
    const bar = make(doc, "span", "rubric-card-actions");
    for (const a of d.actions) {
      const b = button(doc, a.label, "rubric-card-action", () => a.onClick());
      if (a.title) {
        b.title = a.title;
        b.setAttribute("aria-label", a.title);
      }
      b.disabled = Boolean(a.disabled);
      bar.append(b);
    }
    card.append(bar);
  }
  if (d.onContextMenu) {
    const menu = d.onContextMenu;
    card.addEventListener("contextmenu", (ev) => {
      ev.preventDefault();
      menu({ x: ev.clientX, y: ev.clientY });
    });
  }
  return card;
}

export function cardSection(doc: Document, title: string, cards: readonly RubricCard[]): HTMLElement {
  const section = make(doc, "section", "rubric-section");
  const grid = make(doc, "div", "rubric-grid");
  grid.append(...cards.map((c) => rubricCard(doc, c)));
  section.append(make(doc, "h3", "rubric-section-title", title), grid);
  return section;
}

export interface EmptyState {
  icon: IconName;
  title: string;
  text: string;
  action?: { label: string; onClick(): void };
}

export function emptyState(doc: Document, d: EmptyState): HTMLElement {
  const el = make(doc, "div", "empty");
  const glyph = make(doc, "span", "empty-glyph");
  glyph.append(icon(d.icon, doc));
  el.append(glyph, make(doc, "h3", "empty-title", d.title), make(doc, "p", "empty-text", d.text));
  if (d.action) el.append(button(doc, d.action.label, "empty-action primary", d.action.onClick));
  return el;
}
