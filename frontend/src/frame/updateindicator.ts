// The window bar's update button and its notice: shown while an update is
// available, marked once it is downloaded and verified. Where the system's
// package manager installs updates (Linux), the notice says so and offers
// neither download nor install.

import { icon } from "../core/icons";
import type { UpdateState } from "../core/bindings.gen";

export interface UpdateIndicatorHandlers {
  // Absent where updates are managed externally.
  onDownload?(): Promise<UpdateState>;
  // True when the installation started; false when the user declined.
  onInstall?(): Promise<boolean>;
  managedExternally: boolean;
}

const noticeOpenFor = 12_000;
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class UpdateIndicator {
  readonly button: HTMLButtonElement;
  private state: UpdateState | null = null;
  private dismissed = "";
  private busy: "" | "download" | "install" = "";
  private error = "";
  private notice: HTMLElement | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly doc: Document;

  constructor(host: HTMLElement, private readonly handlers: UpdateIndicatorHandlers) {
    this.doc = host.ownerDocument;
    const b = (this.button = this.doc.createElement("button"));
    b.type = "button";
    b.className = "windowbar-button update-indicator";
    b.title = "Update";
    b.setAttribute("aria-label", "Update anzeigen");
    b.hidden = true;
    const dot = this.doc.createElement("span");
    dot.className = "update-indicator-dot";
    b.append(icon("update", this.doc), dot);
    b.addEventListener("click", () => this.openNotice(false));
    host.prepend(b);
  }

  get noticeElement(): HTMLElement | null {
    return this.notice;
  }

  setState(state: UpdateState, announce: boolean): void {
    this.state = state;
    if (!state.available) {
      this.button.hidden = true;
      this.closeNotice(false);
      return;
    }
    this.button.hidden = false;
    this.button.classList.toggle("update-indicator-ready", state.downloaded);
    this.button.title = `${state.availableVersion || "Update"}${state.downloaded ? " ist bereit" : " ist verfügbar"}`;
    if (this.notice) this.renderNotice();
    if (announce && this.key() !== this.dismissed) this.openNotice(true);
  }

  dispose(): void {
    this.closeNotice(false);
    this.button.remove();
  }

  private key(): string {
    const s = this.state;
    return s ? `${s.availableVersion ?? ""}:${s.downloaded ? "ready" : "available"}` : "";
  }

  private openNotice(timed: boolean): void {
    if (!this.state?.available) return;
    if (!this.notice) {
      const n = (this.notice = this.doc.createElement("section"));
      n.className = "update-notice";
      n.setAttribute("role", "status");
      n.setAttribute("aria-live", "polite");
      n.addEventListener("pointerenter", () => this.stopTimer());
      this.doc.body.append(n);
    }
    this.stopTimer();
    if (timed) this.closeTimer = setTimeout(() => this.closeNotice(false), noticeOpenFor);
    this.renderNotice();
  }

  private stopTimer(): void {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
  }

  private closeNotice(dismiss: boolean): void {
    this.stopTimer();
    if (dismiss) this.dismissed = this.key();
    this.notice?.remove();
    this.notice = null;
  }

  private message(): string {
    const s = this.state!;
    if (this.error) return this.error;
    if (this.busy === "download")
      return "Das signierte Update wird heruntergeladen und anschließend geprüft. Dieses Fenster kann geöffnet bleiben.";
    if (this.busy === "install") return "Der Installer wird vorbereitet. Velmorane beendet sich gleich kontrolliert.";
    if (this.handlers.managedExternally)
      return "Eine neue signierte Velmorane-Version ist verfügbar. Installiere sie über die Paketverwaltung deines Systems.";
    if (s.downloaded) return "Das Update wurde geprüft und ist bereit. Die Installation startet nur auf deinen Klick.";
    return "Eine neue signierte Velmorane-Version ist verfügbar. Der automatische Download kann in den Einstellungen aktiviert werden.";
  }

  private renderNotice(): void {
    const n = this.notice;
    const s = this.state;
    if (!n || !s) return;
    const make = (tag: string, className: string, text = "") => {
      const el = this.doc.createElement(tag);
      el.className = className;
      el.textContent = text;
      return el;
    };
    const close = make("button", "update-notice-close", "×") as HTMLButtonElement;
    close.type = "button";
    close.title = "Später erinnern";
    close.setAttribute("aria-label", "Update-Hinweis schließen");
    close.addEventListener("click", () => this.closeNotice(true));
    const parts: HTMLElement[] = [
      close,
      make("h3", "update-notice-title", s.downloaded ? "Update bereit" : "Update verfügbar"),
      make("p", "update-notice-version", s.availableVersion || "Neue Velmorane-Version"),
      make("p", "update-notice-message", this.message()),
    ];
    // Release notes come from the service: shown as text, never as markup.
    if (s.notes) parts.push(make("p", "update-notice-notes", s.notes));
    const actions = make("div", "update-notice-actions");
    const later = make("button", "secondary", "Später") as HTMLButtonElement;
    later.type = "button";
    later.addEventListener("click", () => this.closeNotice(true));
    actions.append(later);
    const primary = this.primaryButton(s);
    if (primary) actions.append(primary);
    for (const b of actions.querySelectorAll("button")) (b as HTMLButtonElement).disabled = this.busy !== "";
    parts.push(actions);
    n.replaceChildren(...parts);
  }

  private primaryButton(s: UpdateState): HTMLButtonElement | null {
    const { onInstall, onDownload } = this.handlers;
    if (this.handlers.managedExternally) return null;
    const b = this.doc.createElement("button");
    b.type = "button";
    b.className = "primary";
    if (s.downloaded && onInstall) {
      b.textContent = this.busy === "install" ? "Installer wird vorbereitet …" : "Neu starten und installieren";
      b.addEventListener("click", () => void this.act("install", async () => void (await onInstall()), "Update konnte nicht gestartet werden: "));
      return b;
    }
    if (!s.downloaded && onDownload) {
      b.textContent = this.busy === "download" ? "Download läuft …" : "Update herunterladen";
      b.addEventListener("click", () =>
        void this.act("download", async () => this.setState(await onDownload(), true), "Update konnte nicht geladen werden: "),
      );
      return b;
    }
    return null;
  }

  private async act(kind: "download" | "install", run: () => Promise<void>, failure: string): Promise<void> {
    if (this.busy) return;
    this.busy = kind;
    this.error = "";
    this.renderNotice();
    try {
      await run();
    } catch (err) {
      this.error = failure + errorText(err);
    } finally {
      this.busy = "";
      this.renderNotice();
    }
  }
}
