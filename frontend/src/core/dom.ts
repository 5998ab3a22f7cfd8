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

export function select(doc: Document, options: ReadonlyArray<[value: string, label: string]>, value = ""): HTMLSelectElement {
  const el = make(doc, "select");
  for (const [v, label] of options) {
    const o = make(doc, "option", "", label);
    o.value = v;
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
