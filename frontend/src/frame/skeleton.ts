// The page's fixed frame: the elements every view hangs off, the resize
// edges of the frameless window and the guards on the window itself.

import type { ResizeEdge } from "../core/transport";

export function requireElement<T extends Element = HTMLElement>(root: ParentNode, selector: string): T {
  const el = root.querySelector<T>(selector);
  if (!el) throw new Error(`Element fehlt: ${selector}`);
  return el;
}

export interface Skeleton {
  menuWrap: HTMLElement;
  menu: HTMLButtonElement;
  shell: HTMLElement;
}

export function writeSkeleton(app: HTMLElement): Skeleton {
  const doc = app.ownerDocument;
  const menuWrap = doc.createElement("div");
  menuWrap.id = "menu-wrap";
  const menu = doc.createElement("button");
  menu.id = "menu";
  menu.type = "button";
  menu.title = "Menue";
  menu.textContent = "☰";
  menuWrap.append(menu);
  const shell = doc.createElement("div");
  shell.id = "shell";
  app.replaceChildren(menuWrap, shell);
  return {
    menuWrap: requireElement(app, "#menu-wrap"),
    menu: requireElement<HTMLButtonElement>(app, "#menu"),
    shell: requireElement(app, "#shell"),
  };
}

const edges: readonly ResizeEdge[] = ["top", "right", "bottom", "left"];

// Marks what stays usable while the lock screen shows: window chrome that
// reaches nothing of the page.
export const outsideLockAttribute = "data-outside-lock";

// The window has no frame of its own; thin strips along its edges start a
// resize by the window system.
export function addResizeFrame(doc: Document, startResize: (edge: ResizeEdge) => void): HTMLElement {
  const frame = doc.createElement("div");
  frame.className = "window-resize-frame";
  frame.setAttribute("aria-hidden", "true");
  frame.setAttribute(outsideLockAttribute, "");
  for (const edge of edges) {
    const strip = doc.createElement("div");
    strip.className = `window-resize-edge window-resize-edge-${edge}`;
    strip.addEventListener("pointerdown", (ev) => {
      if (ev.button !== 0) return;
      ev.preventDefault();
      startResize(edge);
    });
    frame.append(strip);
  }
  doc.body.append(frame);
  return frame;
}

// The bare tab strip moves the window; its tabs and buttons do not.
export function installDragArea(doc: Document, startDrag: () => void): () => void {
  const onDown = (ev: PointerEvent) => {
    if (ev.button !== 0) return;
    const target = ev.target;
    if (target instanceof Element && (target.classList.contains("tabstrip") || target.classList.contains("tabstrip-tabs"))) startDrag();
  };
  doc.addEventListener("pointerdown", onDown);
  return () => doc.removeEventListener("pointerdown", onDown);
}

// A file dropped on the window would otherwise replace the page, and with it
// every open terminal.
export function installDropGuard(win: Window): () => void {
  const guard = (ev: DragEvent) => {
    const types = ev.dataTransfer?.types;
    if (types && Array.from(types).includes("Files")) ev.preventDefault();
  };
  win.addEventListener("dragover", guard);
  win.addEventListener("drop", guard);
  return () => {
    win.removeEventListener("dragover", guard);
    win.removeEventListener("drop", guard);
  };
}
