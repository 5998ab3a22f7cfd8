// The buttons of the frameless window at the right end of the tab strip,
// with room in front of them for the indicators other views put there.

export interface WindowBarHandlers {
  onMinimise(): void;
  onToggleMaximise(): void;
  onClose(): void;
}

export interface WindowBarOptions {
  elevated: boolean;
  // macOS draws its own window buttons.
  mac?: boolean;
}

export class WindowBar {
  readonly element: HTMLElement;
  // Update indicator, status history button, WireGuard indicator.
  readonly indicators: HTMLElement;
  private readonly mac: boolean;

  constructor(doc: Document, handlers: WindowBarHandlers, options: WindowBarOptions) {
    this.mac = options.mac === true;
    this.element = doc.createElement("div");
    this.element.className = "windowbar";
    this.indicators = doc.createElement("div");
    this.indicators.className = "windowbar-indicators";
    this.element.append(this.indicators);
    if (this.mac) {
      this.element.hidden = true;
      return;
    }
    if (options.elevated) {
      const badge = doc.createElement("span");
      badge.className = "windowbar-admin-badge";
      badge.textContent = "ADMINISTRATOR";
      badge.title = "Diese Velmorane-Instanz und ihre lokalen Shells laufen mit Administratorrechten.";
      this.element.append(badge);
    }
    const button = (text: string, title: string, className: string, onClick: () => void) => {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = `windowbar-button ${className}`;
      b.title = title;
      b.setAttribute("aria-label", title);
      b.textContent = text;
      b.addEventListener("click", onClick);
      return b;
    };
    this.element.append(
      button("—", "Minimieren", "windowbar-minimise", handlers.onMinimise),
      button("▢", "Maximieren", "windowbar-maximise", handlers.onToggleMaximise),
      button("×", "Schließen", "windowbar-close", handlers.onClose),
    );
  }

  // On macOS the bar shows only when an indicator stands in it.
  addIndicator(el: HTMLElement): void {
    this.indicators.append(el);
    if (this.mac) this.element.hidden = false;
  }
}
