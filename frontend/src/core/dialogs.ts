// One stack for every modal piece of the page, so that Escape and a press on
// the backdrop close only the dialog on top, and the three message boxes
// that stand in for the browser's own.

export interface DialogOptions {
  backdrop?: boolean;
  closeButton?: boolean;
}

interface Entry {
  overlay: HTMLElement;
  dismiss: () => void;
}

const stack: Entry[] = [];
const escapeInstalled = new WeakSet<Document>();

// The last entry whose overlay is still in the document and shown. Entries
// whose overlay has left the document are dropped on the way.
function topEntry(): Entry | null {
  for (let i = stack.length - 1; i >= 0; i--) {
    const entry = stack[i]!;
    if (!entry.overlay.isConnected) {
      stack.splice(i, 1);
      continue;
    }
    if (!entry.overlay.hidden) return entry;
  }
  return null;
}

function onEscape(ev: KeyboardEvent): void {
  if (ev.key !== "Escape") return;
  const top = topEntry();
  if (!top) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  top.dismiss();
}

export function registerDialog(
  overlay: HTMLElement,
  panel: HTMLElement,
  onDismiss: () => void,
  options: DialogOptions = {},
): () => void {
  const doc = overlay.ownerDocument;
  if (!escapeInstalled.has(doc)) {
    escapeInstalled.add(doc);
    // Capture phase: the dialog on top gets Escape before any view's own
    // shortcut handling.
    doc.addEventListener("keydown", onEscape, true);
  }
  let dismissed = false;
  const entry: Entry = {
    overlay,
    dismiss: () => {
      if (dismissed) return;
      dismissed = true;
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      onDismiss();
    },
  };
  stack.push(entry);

  if (options.backdrop !== false) {
    // Decided on mouse-down: a text selection that starts in the panel and
    // ends on the backdrop must not close the dialog.
    overlay.addEventListener("mousedown", (ev) => {
      if (ev.target !== overlay || topEntry() !== entry) return;
      ev.preventDefault();
      entry.dismiss();
    });
  }
  if (options.closeButton !== false) {
    panel.classList.add("dismissible-panel");
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "overlay-dismiss";
    close.title = "Schließen";
    close.setAttribute("aria-label", "Dialog schließen");
    close.textContent = "×";
    close.addEventListener("click", () => entry.dismiss());
    panel.append(close);
  }
  return entry.dismiss;
}

export type Tone = "primary" | "secondary" | "danger";

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  tone?: string;
}

export interface PromptOptions {
  title: string;
  message: string;
  initialValue?: string;
  placeholder?: string;
  confirmText?: string;
  cancelText?: string;
}

export interface Choice<T> {
  label: string;
  value: T;
  tone?: Tone;
}

export interface ChoiceOptions<T> {
  title: string;
  message: string;
  choices: Array<Choice<T>>;
  cancelText?: string;
}

interface Box<T> {
  overlay: HTMLElement;
  section: HTMLElement;
  actions: HTMLElement;
  button(label: string, tone: Tone, onClick: () => void): HTMLButtonElement;
  settle(value: T): void;
  result: Promise<T>;
}

// The common frame of the three boxes. Titles and messages may carry names
// of hosts, vaults and users: they go in as text, never as markup.
function messageBox<T>(host: HTMLElement, title: string, message: string, dismissed: T): Box<T> {
  const doc = host.ownerDocument;
  const overlay = doc.createElement("div");
  overlay.className = "messagebox-overlay";
  const section = doc.createElement("section");
  section.className = "messagebox";
  section.setAttribute("role", "dialog");
  section.setAttribute("aria-modal", "true");
  const kicker = doc.createElement("div");
  kicker.className = "messagebox-kicker";
  kicker.textContent = "VELMORANE";
  const heading = doc.createElement("h2");
  heading.className = "messagebox-title";
  heading.id = `messagebox-title-${crypto.randomUUID()}`;
  heading.textContent = title;
  section.setAttribute("aria-labelledby", heading.id);
  const copy = doc.createElement("p");
  copy.className = "messagebox-copy";
  copy.textContent = message;
  const actions = doc.createElement("div");
  actions.className = "messagebox-actions";
  section.append(kicker, heading, copy, actions);
  overlay.append(section);

  let resolve!: (value: T) => void;
  const result = new Promise<T>((r) => (resolve = r));
  let settled = false;
  const settle = (value: T) => {
    if (settled) return;
    settled = true;
    dismiss();
    overlay.remove();
    resolve(value);
  };
  host.append(overlay);
  const dismiss = registerDialog(overlay, section, () => settle(dismissed), { closeButton: false });

  return {
    overlay,
    section,
    actions,
    button(label, tone, onClick) {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = `messagebox-action messagebox-action-${tone}`;
      b.textContent = label;
      b.addEventListener("click", onClick);
      actions.append(b);
      return b;
    },
    settle,
    result,
  };
}

export function confirmBox(options: ConfirmOptions, host: HTMLElement = document.body): Promise<boolean> {
  const box = messageBox(host, options.title, options.message, false);
  box.button(options.cancelText ?? "Abbrechen", "secondary", () => box.settle(false));
  const confirm = box.button(options.confirmText ?? "Bestätigen", options.tone === "danger" ? "danger" : "primary", () =>
    box.settle(true),
  );
  confirm.focus();
  return box.result;
}

export function promptBox(options: PromptOptions, host: HTMLElement = document.body): Promise<string | undefined> {
  const box = messageBox<string | undefined>(host, options.title, options.message, undefined);
  const input = host.ownerDocument.createElement("input");
  input.className = "messagebox-input";
  input.type = "text";
  input.value = options.initialValue ?? "";
  if (options.placeholder) input.placeholder = options.placeholder;
  input.setAttribute("aria-label", options.title);
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    ev.preventDefault();
    box.settle(input.value);
  });
  box.section.insertBefore(input, box.actions);
  box.button(options.cancelText ?? "Abbrechen", "secondary", () => box.settle(undefined));
  box.button(options.confirmText ?? "Übernehmen", "primary", () => box.settle(input.value));
  input.focus();
  input.select();
  return box.result;
}

export function choiceBox<T>(options: ChoiceOptions<T>, host: HTMLElement = document.body): Promise<T | undefined> {
  const box = messageBox<T | undefined>(host, options.title, options.message, undefined);
  box.button(options.cancelText ?? "Abbrechen", "secondary", () => box.settle(undefined));
  const buttons = options.choices.map((c) => box.button(c.label, c.tone ?? "primary", () => box.settle(c.value)));
  buttons[0]?.focus();
  return box.result;
}
