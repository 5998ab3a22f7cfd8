// Chooses the terminals of a grid or of a broadcast: one toggle per open
// session, optional presets, and an apply button that counts the choice.

import { registerDialog } from "../core/dialogs";

export interface PickerTarget {
  key: string;
  label: string;
  target: string;
}

export interface PickerPreset {
  label: string;
  keys: string[];
}

export interface PickerOptions {
  title: string;
  hint: string;
  targets: PickerTarget[];
  selected?: string[];
  presets?: PickerPreset[];
  max?: number;
  applyLabel?: string;
}

export class SplitPicker {
  private dismiss: (() => void) | null = null;
  private overlay: HTMLElement | null = null;
  private onCancelled: (() => void) | null = null;

  constructor(private readonly root: HTMLElement) {}

  get isOpen(): boolean {
    return this.overlay !== null;
  }

  // `onCancel` runs when the picker goes without applying.
  openMultiple(options: PickerOptions, onApply: (keys: string[]) => void, onCancel?: () => void): void {
    this.close();
    const doc = this.root.ownerDocument;
    const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string) => {
      const e = doc.createElement(tag);
      e.className = className;
      if (text !== undefined) e.textContent = text;
      return e;
    };
    const order = options.targets.map((t) => t.key);
    const max = Math.max(1, options.max ?? options.targets.length);
    const chosen = new Set((options.selected ?? []).filter((k) => order.includes(k)).slice(0, max));

    const overlay = el("div", "dialog-overlay split-picker-overlay");
    const panel = el("section", "dialog split-picker split-picker-multiple");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    // Title and hint carry session names: text only.
    const title = el("h2", "dialog-title split-picker-title", options.title);
    const hint = el("p", "split-picker-hint", options.hint);
    panel.append(title, hint);

    const toggles = new Map<string, HTMLButtonElement>();
    const apply = el("button", "primary split-picker-apply");
    apply.type = "button";
    // The label and the count are separate nodes, so the label translates
    // as a whole whatever the count.
    const applyText = el("span", "split-picker-apply-label", options.applyLabel || "Anwenden");
    const applyCount = doc.createTextNode("");
    apply.append(applyText, applyCount);
    const sync = () => {
      for (const [key, b] of toggles) {
        const on = chosen.has(key);
        b.setAttribute("aria-pressed", String(on));
        b.classList.toggle("split-picker-target-selected", on);
      }
      applyCount.nodeValue = ` (${chosen.size})`;
      apply.disabled = chosen.size === 0;
    };

    const presets = options.presets ?? [];
    if (presets.length > 0) {
      const row = el("div", "split-picker-presets");
      for (const preset of presets) {
        const b = el("button", "split-picker-preset", preset.label);
        b.type = "button";
        b.addEventListener("click", () => {
          chosen.clear();
          for (const k of order.filter((k) => preset.keys.includes(k)).slice(0, max)) chosen.add(k);
          sync();
        });
        row.append(b);
      }
      panel.append(row);
    }

    const list = el("div", "split-picker-targets");
    for (const t of options.targets) {
      const b = el("button", "split-picker-target");
      b.type = "button";
      const name = el("strong", "split-picker-target-label", t.label);
      name.dataset.i18nSkip = "";
      const detail = el("span", "split-picker-target-detail", t.target || "Offene Sitzung");
      b.append(name, detail);
      b.addEventListener("click", () => {
        if (chosen.has(t.key)) chosen.delete(t.key);
        else if (chosen.size < max) chosen.add(t.key);
        sync();
      });
      toggles.set(t.key, b);
      list.append(b);
    }
    panel.append(list);

    const buttons = el("div", "dialog-buttons");
    const cancel = el("button", "split-picker-cancel", "Abbrechen");
    cancel.type = "button";
    cancel.addEventListener("click", () => this.close());
    apply.addEventListener("click", () => {
      if (chosen.size === 0) return;
      const keys = order.filter((k) => chosen.has(k));
      this.onCancelled = null;
      this.close();
      onApply(keys);
    });
    buttons.append(cancel, apply);
    panel.append(buttons);
    sync();

    overlay.append(panel);
    this.root.append(overlay);
    this.overlay = overlay;
    this.dismiss = registerDialog(overlay, panel, () => this.close(), { closeButton: false });
    this.onCancelled = onCancel ?? null;
    (toggles.values().next().value ?? apply).focus();
  }

  close(): void {
    const overlay = this.overlay;
    const dismiss = this.dismiss;
    const cancelled = this.onCancelled;
    this.overlay = null;
    this.dismiss = null;
    this.onCancelled = null;
    dismiss?.();
    overlay?.remove();
    cancelled?.();
  }
}
