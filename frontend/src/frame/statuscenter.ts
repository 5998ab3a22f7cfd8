// The status center: the current message as a toast, and the session's
// messages in a history the user can open. Every view reports through the
// controller's status function, which lands here.

import { currentLocale, localeChangedEvent, pickText, type TextPair } from "../core/i18n";

export interface StatusEntry {
  id: number;
  text: string;
  error: boolean;
  createdAt: Date;
}

export interface StatusCenterOptions {
  maxEntries?: number;
  now?: () => Date;
  successDuration?: number;
  errorDuration?: number;
  // Where the history button goes (the window bar); without one it stands
  // in the status center itself.
  historyHost?: HTMLElement | null;
}

const texts = {
  toggle: { en: "Notifications", de: "Meldungen" },
  heading: { en: "Notifications", de: "Meldungen" },
  panelLabel: { en: "Notification history", de: "Meldungsverlauf" },
  clear: { en: "Clear", de: "Leeren" },
  close: { en: "Close", de: "Schließen" },
  closeLabel: { en: "Close notification history", de: "Meldungsverlauf schließen" },
  open: { en: "Open notification history", de: "Meldungsverlauf öffnen" },
  toastLabel: { en: "Current notification; open history", de: "Aktuelle Meldung; Verlauf öffnen" },
  empty: { en: "No notifications in this session yet.", de: "Noch keine Meldungen in dieser Sitzung." },
  error: { en: "Error", de: "Fehler" },
  info: { en: "Info", de: "Info" },
} satisfies Record<string, TextPair>;

export class StatusCenter {
  private entries: StatusEntry[] = [];
  private nextId = 1;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly maxEntries: number;
  private readonly now: () => Date;
  private readonly successDuration: number;
  private readonly errorDuration: number;
  private readonly doc: Document;
  private readonly toast: HTMLButtonElement;
  private readonly toastText: HTMLElement;
  private readonly toggle: HTMLButtonElement;
  private readonly toggleLabel: HTMLElement | null;
  private readonly count: HTMLElement;
  private readonly panel: HTMLElement;
  private readonly heading: HTMLElement;
  private readonly clearButton: HTMLButtonElement;
  private readonly closeButton: HTMLButtonElement;
  private readonly list: HTMLElement;
  private readonly onLocale = () => this.applyTexts();

  constructor(
    private readonly root: HTMLElement,
    options: StatusCenterOptions = {},
  ) {
    this.maxEntries = Math.max(1, Math.floor(options.maxEntries ?? 100));
    this.now = options.now ?? (() => new Date());
    this.successDuration = options.successDuration ?? 5000;
    this.errorDuration = options.errorDuration ?? 8000;
    const doc = (this.doc = root.ownerDocument);
    const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string) => {
      const e = doc.createElement(tag);
      e.className = className;
      return e;
    };
    root.classList.add("status-center");

    this.toast = el("button", "status-toast");
    this.toast.type = "button";
    this.toast.hidden = true;
    this.toastText = el("span", "status-toast-text");
    this.toastText.setAttribute("role", "status");
    this.toastText.setAttribute("aria-live", "polite");
    this.toast.append(this.toastText);
    this.toast.addEventListener("click", () => this.open());

    const host = options.historyHost ?? null;
    this.toggle = el("button", host ? "status-history-toggle windowbar-button status-history-toggle-titlebar" : "status-history-toggle");
    this.toggle.type = "button";
    this.toggle.setAttribute("aria-expanded", "false");
    this.toggle.setAttribute("aria-haspopup", "dialog");
    if (host) {
      this.toggle.append(doc.createTextNode("☷"));
      this.toggleLabel = null;
    } else {
      this.toggleLabel = el("span", "status-history-toggle-label");
      this.toggle.append(this.toggleLabel);
    }
    this.count = el("span", "status-history-count");
    this.count.hidden = true;
    this.toggle.append(this.count);
    this.toggle.addEventListener("click", () => (this.panel.hidden ? this.open() : this.close()));

    this.panel = el("section", "status-history-panel");
    this.panel.setAttribute("role", "dialog");
    this.panel.hidden = true;
    const head = el("header", "status-history-head");
    this.heading = el("h2", "status-history-title");
    this.clearButton = el("button", "status-history-clear");
    this.clearButton.type = "button";
    this.clearButton.addEventListener("click", () => this.clear());
    this.closeButton = el("button", "status-history-close");
    this.closeButton.type = "button";
    this.closeButton.textContent = "×";
    this.closeButton.addEventListener("click", () => this.close());
    head.append(this.heading, this.clearButton, this.closeButton);
    this.list = el("div", "status-history-list");
    this.panel.append(head, this.list);
    this.panel.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      ev.stopPropagation();
      this.close();
      this.toggle.focus();
    });

    root.append(this.panel, this.toast);
    if (host) host.append(this.toggle);
    else root.append(this.toggle);
    doc.defaultView?.addEventListener(localeChangedEvent, this.onLocale);
    this.applyTexts();
  }

  set(text: string, error = false, record = true): void {
    this.cancelTimer();
    this.toastText.textContent = text;
    const marked = error && text !== "";
    this.toast.classList.toggle("error", marked);
    this.root.classList.toggle("error", marked);
    this.toast.hidden = text === "";
    if (!text) return;
    if (record) {
      this.entries.unshift({ id: this.nextId++, text, error, createdAt: this.now() });
      if (this.entries.length > this.maxEntries) this.entries.length = this.maxEntries;
      this.draw();
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.toast.hidden = true;
      this.toastText.textContent = "";
      this.toast.classList.remove("error");
      this.root.classList.remove("error");
    }, error ? this.errorDuration : this.successDuration);
  }

  open(): void {
    this.panel.hidden = false;
    this.toggle.setAttribute("aria-expanded", "true");
    const first = Array.from(this.panel.querySelectorAll("button")).find((b) => !b.disabled);
    first?.focus();
  }

  close(): void {
    this.panel.hidden = true;
    this.toggle.setAttribute("aria-expanded", "false");
  }

  clear(): void {
    this.entries = [];
    this.draw();
  }

  snapshot(): StatusEntry[] {
    return this.entries.map((e) => ({ ...e, createdAt: new Date(e.createdAt.getTime()) }));
  }

  dispose(): void {
    this.cancelTimer();
    this.doc.defaultView?.removeEventListener(localeChangedEvent, this.onLocale);
    this.toggle.remove();
    this.root.replaceChildren();
    this.root.classList.remove("status-center", "error");
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private applyTexts(): void {
    const locale = currentLocale();
    const t = (pair: TextPair) => pickText(pair, locale);
    if (this.toggleLabel) this.toggleLabel.textContent = t(texts.toggle);
    this.toggle.title = t(texts.open);
    this.toast.title = t(texts.open);
    this.toast.setAttribute("aria-label", t(texts.toastLabel));
    this.panel.setAttribute("aria-label", t(texts.panelLabel));
    this.heading.textContent = t(texts.heading);
    this.clearButton.textContent = t(texts.clear);
    this.closeButton.title = t(texts.close);
    this.closeButton.setAttribute("aria-label", t(texts.closeLabel));
    this.draw();
  }

  private draw(): void {
    const locale = currentLocale();
    const doc = this.doc;
    this.count.textContent = String(this.entries.length);
    this.count.hidden = this.entries.length === 0;
    this.clearButton.disabled = this.entries.length === 0;
    if (this.entries.length === 0) {
      const empty = doc.createElement("p");
      empty.className = "status-history-empty";
      empty.textContent = pickText(texts.empty, locale);
      this.list.replaceChildren(empty);
      return;
    }
    const format = new Intl.DateTimeFormat(locale === "de" ? "de-DE" : "en-US", {
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    });
    this.list.replaceChildren(
      ...this.entries.map((entry) => {
        const article = doc.createElement("article");
        article.className = entry.error ? "status-history-entry error" : "status-history-entry";
        article.dataset.id = String(entry.id);
        const time = doc.createElement("time");
        time.dateTime = entry.createdAt.toISOString();
        time.textContent = format.format(entry.createdAt);
        const kind = doc.createElement("span");
        kind.className = "status-history-kind";
        kind.textContent = pickText(entry.error ? texts.error : texts.info, locale);
        // Messages carry host, vault and user names: text only.
        const text = doc.createElement("p");
        text.className = "status-history-text";
        text.textContent = entry.text;
        article.append(time, kind, text);
        return article;
      }),
    );
  }
}
