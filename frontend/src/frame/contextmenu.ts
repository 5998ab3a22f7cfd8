// The popup menu and the tooltip for truncated text, used by most views.

export interface MenuItem {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  danger?: boolean;
  caution?: boolean;
}

export class ContextMenu {
  private readonly panel: HTMLElement;
  private readonly doc: Document;
  private readonly onDown = (ev: MouseEvent) => {
    if (ev.target instanceof Node && this.panel.contains(ev.target)) return;
    this.close();
  };
  private readonly onKey = (ev: KeyboardEvent) => {
    if (ev.key === "Escape" && this.isOpen) this.close();
  };

  constructor(host: HTMLElement) {
    this.doc = host.ownerDocument;
    this.panel = this.doc.createElement("div");
    this.panel.className = "contextmenu";
    this.panel.setAttribute("role", "menu");
    this.panel.hidden = true;
    host.append(this.panel);
  }

  get isOpen(): boolean {
    return !this.panel.hidden;
  }

  show(items: MenuItem[], point: { x: number; y: number }): void {
    const buttons = items.map((item) => {
      const b = this.doc.createElement("button");
      b.type = "button";
      b.className = "contextmenu-item";
      b.setAttribute("role", "menuitem");
      if (item.danger) b.classList.add("contextmenu-danger");
      if (item.caution) b.classList.add("contextmenu-caution");
      b.textContent = item.label;
      b.disabled = Boolean(item.disabled);
      b.addEventListener("click", () => {
        if (item.disabled) return;
        this.close();
        item.onClick();
      });
      return b;
    });
    this.panel.replaceChildren(...buttons);

    // Measured while invisible, then turned back from the window's edges.
    const style = this.panel.style;
    style.visibility = "hidden";
    style.left = `${point.x}px`;
    style.top = `${point.y}px`;
    this.panel.hidden = false;
    const { width, height } = this.panel.getBoundingClientRect();
    const win = this.doc.defaultView!;
    let x = point.x;
    let y = point.y;
    if (x + width > win.innerWidth) x = Math.max(0, x - width);
    if (y + height > win.innerHeight) y = Math.max(0, y - height);
    style.left = `${x}px`;
    style.top = `${y}px`;
    style.visibility = "";

    this.doc.addEventListener("mousedown", this.onDown, true);
    this.doc.addEventListener("keydown", this.onKey, true);
  }

  close(): void {
    this.panel.hidden = true;
    this.doc.removeEventListener("mousedown", this.onDown, true);
    this.doc.removeEventListener("keydown", this.onKey, true);
  }

  dispose(): void {
    this.close();
    this.panel.remove();
  }
}

// The pointer must rest a moment before a tooltip appears; a pass over a
// list should not flash one per row.
const hoverDelayMs = 320;
const edgeMargin = 8;
const gap = 7;

let tooltip: HTMLElement | null = null;
let tooltipOwner: HTMLElement | null = null;
let tooltipTimer: ReturnType<typeof setTimeout> | null = null;
let tooltipCount = 0;

function isTruncated(el: HTMLElement): boolean {
  return el.scrollWidth - el.clientWidth > 1 || el.scrollHeight > el.clientHeight;
}

function hideTooltip(): void {
  if (tooltipTimer !== null) clearTimeout(tooltipTimer);
  tooltipTimer = null;
  if (tooltipOwner) tooltipOwner.removeAttribute("aria-describedby");
  tooltip?.remove();
  tooltip = null;
  tooltipOwner = null;
}

function showTooltip(el: HTMLElement, text: string): void {
  hideTooltip();
  const trimmed = text.trim();
  if (!trimmed) return;
  const doc = el.ownerDocument;
  const win = doc.defaultView!;
  const tip = doc.createElement("div");
  tip.className = "velm-overflow-tooltip";
  tip.id = `velm-overflow-tooltip-${++tooltipCount}`;
  tip.setAttribute("role", "tooltip");
  tip.textContent = trimmed;
  doc.body.append(tip);
  const anchor = el.getBoundingClientRect();
  const size = tip.getBoundingClientRect();
  const left = Math.max(edgeMargin, Math.min(anchor.left, win.innerWidth - size.width - edgeMargin));
  let top: number;
  if (anchor.top >= size.height + 15) {
    top = anchor.top - size.height - gap;
    tip.dataset.placement = "above";
  } else {
    top = Math.min(anchor.bottom + gap, win.innerHeight - size.height - edgeMargin);
    tip.dataset.placement = "below";
  }
  tip.style.left = `${left}px`;
  tip.style.top = `${Math.max(edgeMargin, top)}px`;
  el.setAttribute("aria-describedby", tip.id);
  tooltip = tip;
  tooltipOwner = el;
}

export function attachOverflowTooltip(element: HTMLElement, text: string | (() => string)): void {
  element.classList.add("velm-overflow-tooltip-source");
  const read = () => (typeof text === "function" ? text() : text);
  element.addEventListener("pointerenter", () => {
    if (!isTruncated(element)) return;
    if (tooltipTimer !== null) clearTimeout(tooltipTimer);
    tooltipTimer = setTimeout(() => showTooltip(element, read()), hoverDelayMs);
  });
  element.addEventListener("focus", () => {
    if (isTruncated(element)) showTooltip(element, read());
  });
  for (const name of ["pointerleave", "blur", "pointerdown"]) {
    element.addEventListener(name, () => {
      if (tooltipOwner === element || tooltipTimer !== null) hideTooltip();
    });
  }
}
