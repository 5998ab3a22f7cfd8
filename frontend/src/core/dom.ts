// A terse way to build view elements. Text always goes in as text.

export function make<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  className = "",
  text = "",
): HTMLElementTagNameMap[K] {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text) el.textContent = text;
  return el;
}

export function button(doc: Document, label: string, className: string, onClick: () => void): HTMLButtonElement {
  const b = make(doc, "button", className, label);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

export function input(doc: Document, type: string, placeholder = "", value = ""): HTMLInputElement {
  const el = make(doc, "input");
  el.type = type;
  el.placeholder = placeholder;
  el.value = value;
  el.autocomplete = "off";
  el.spellcheck = false;
  return el;
}

// An option whose third element is true shows user data and is never translated.
export function select(doc: Document, options: ReadonlyArray<readonly [value: string, label: string, data?: boolean]>, value = ""): HTMLSelectElement {
  const el = make(doc, "select");
  for (const [v, label, data] of options) {
    const o = make(doc, "option", "", label);
    o.value = v;
    if (data) o.dataset.i18nSkip = "";
    el.append(o);
  }
  if (value) el.value = value;
  return el;
}

export function labelled(doc: Document, label: string, field: HTMLElement): HTMLLabelElement {
  const l = make(doc, "label", "dialog-field");
  l.append(make(doc, "span", "", label), field);
  return l;
}

// A long list is drawn in slices: the first screenful at once, the next one
// when the rows drawn so far are scrolled into view, so that a list of
// thousands never holds up the frame that asked for it, and a list in a
// hidden page costs no more than its first slice. `current` turns false once
// a newer list replaced this one; its remaining slices are then dropped.
// A list that starts lower on its page may ask for a smaller first slice.
export function appendInSlices<T>(parent: Element, items: readonly T[], draw: (item: T) => Node, current: () => boolean, firstSlice = 120): void {
  const laterSlice = 400;
  parent.append(...items.slice(0, firstSlice).map(draw));
  if (items.length <= firstSlice) return;
  const view = parent.ownerDocument.defaultView;
  let next = firstSlice;
  const drawMore = (): boolean => {
    parent.append(...items.slice(next, next + laterSlice).map(draw));
    next += laterSlice;
    return next < items.length;
  };
  if (!view?.IntersectionObserver) {
    const more = () => {
      if (current() && drawMore()) view?.requestAnimationFrame(more);
    };
    view?.requestAnimationFrame(more);
    return;
  }
  // A row half a slice before the end is watched, so that the next slice is
  // there before the end of the list comes into view; and the last row, for a
  // scroll that jumps past the first one within a frame.
  const watch = (seen: IntersectionObserver, lastSlice: number) => {
    const rows = parent.children;
    const half = rows[Math.max(0, rows.length - Math.ceil(lastSlice / 2))];
    const last = rows[rows.length - 1];
    if (half) seen.observe(half);
    if (last && last !== half) seen.observe(last);
  };
  const seen = new view.IntersectionObserver((entries) => {
    if (!current()) {
      seen.disconnect();
      return;
    }
    if (!entries.some((e) => e.isIntersecting)) return;
    seen.disconnect();
    if (drawMore()) watch(seen, laterSlice);
  });
  watch(seen, firstSlice);
}

// Resolves once the next frame is painted; at once for a hidden page, which
// paints none.
export function afterNextPaint(doc: Document): Promise<void> {
  const view = doc.defaultView;
  if (!view || doc.hidden) return Promise.resolve();
  return new Promise((resolve) => view.requestAnimationFrame(() => view.setTimeout(resolve, 0)));
}

// Names, addresses and commands from a vault are shown as typed, whatever the
// chosen language: the mark keeps the page's translator off them.
export function markData<E extends HTMLElement>(el: E): E {
  el.dataset.i18nSkip = "";
  return el;
}

export function dataText<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className: string, text: string): HTMLElementTagNameMap[K] {
  return markData(make(doc, tag, className, text));
}

// A line that mixes interface words with user data: a plain string is
// interface text, `{ data }` is user data.
export type TextPart = string | { data: string };

// Each interface part becomes a text node of its own, so the translator sees
// it whole; each data part goes into a marked span.
export function appendParts(parent: HTMLElement, parts: TextPart | readonly TextPart[]): void {
  const doc = parent.ownerDocument;
  for (const p of typeof parts === "string" || !Array.isArray(parts) ? [parts as TextPart] : parts) {
    if (typeof p === "string") {
      if (p) parent.append(doc.createTextNode(p));
    } else if (p.data) parent.append(dataText(doc, "span", "", p.data));
  }
}
