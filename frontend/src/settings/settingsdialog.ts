// The settings dialog, reached from the app menu: its appearance panel with
// the interface language.

import { registerDialog } from "../core/dialogs";
import { button, make } from "../core/dom";
import { languageControl } from "../core/language";

export class SettingsDialog {
  private overlay: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;

  constructor(private readonly root: HTMLElement) {}

  get isOpen(): boolean {
    return this.overlay?.isConnected ?? false;
  }

  open(): void {
    this.close();
    const doc = this.root.ownerDocument;
    const overlay = (this.overlay = make(doc, "div", "dialog-overlay settings-overlay"));
    const panel = make(doc, "section", "dialog settings-dialog");
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    panel.tabIndex = -1;
    const appearance = make(doc, "section", "settings-section");
    appearance.dataset.settingsPanel = "appearance";
    const heading = make(doc, "h3", "section-title", "Darstellung");
    // A new language rebuilds the control in it.
    const build = () => appearance.replaceChildren(heading, languageControl(doc, build));
    build();
    const buttons = make(doc, "div", "dialog-buttons");
    buttons.append(button(doc, "Schließen", "dialog-cancel", () => this.close()));
    panel.append(make(doc, "h2", "dialog-title", "Einstellungen"), appearance, buttons);
    overlay.append(panel);
    this.root.append(overlay);
    this.dismiss = registerDialog(overlay, panel, () => {
      overlay.remove();
      if (this.overlay === overlay) this.overlay = null;
    });
    panel.focus();
  }

  close(): void {
    const dismiss = this.dismiss;
    this.dismiss = null;
    dismiss?.();
  }
}
