// The views around an SSH connection being made: the progress panel fed by
// "connection:progress" and the host-key card fed by "hostkey:confirm".

import { registerDialog } from "../core/dialogs";
import { button, dataText, make } from "../core/dom";

export interface ProgressEvent {
  traceId?: string;
  stage: string;
  target: string;
  detail?: string;
}

const steps = ["Adresse", "TCP", "SSH", "Anmeldung", "Shell"];

export function stepOf(stage: string): number {
  switch (stage) {
    case "resolving":
      return 0;
    case "connecting":
    case "tcp_connected":
      return 1;
    case "ssh_handshake":
    case "host_key":
      return 2;
    case "authenticating":
    case "authenticated":
      return 3;
    default:
      return 4;
  }
}

// What the dialer reports as the detail of a hop it reaches through the
// hop before, in place of an address.
const viaJumpHost = "via jump host";

export function stageText(e: ProgressEvent): string {
  const where = e.detail || e.target;
  switch (e.stage) {
    case "resolving":
      return `Adresse für ${e.target} auflösen`;
    case "connecting":
      if (e.detail === viaJumpHost) return `TCP-Verbindung zu ${e.target} über Jump Host aufbauen`;
      return `TCP-Verbindung zu ${where} aufbauen`;
    case "tcp_connected":
      return `TCP-Verbindung zu ${where} hergestellt`;
    case "ssh_handshake":
      return `SSH-Handshake mit ${e.target} starten`;
    case "host_key":
      return `Host-Schlüssel prüfen · ${where}`;
    case "authenticating":
      return `Am SSH-Server ${e.target} anmelden`;
    case "authenticated":
      return `Anmeldung an ${e.target} erfolgreich`;
    case "opening_session":
      return "Terminal-Sitzung öffnen";
    case "session_ready":
      return "Terminal-Sitzung bereit";
    default:
      return `Verbindung zu ${e.target} wird aufgebaut`;
  }
}

export class ConnectionProgress {
  readonly element: HTMLElement;
  private readonly state: HTMLElement;
  private readonly stepItems: HTMLElement[];
  private readonly log: HTMLElement;
  private readonly actions: HTMLElement;
  private readonly logToggle: HTMLButtonElement;
  private target = "";
  private reached = -1;
  private failed = false;

  constructor(root: HTMLElement, title: string, retry: () => void, close: () => void) {
    const doc = root.ownerDocument;
    const el = (this.element = make(doc, "section", "connection-progress"));
    el.setAttribute("aria-label", `Verbindung zu ${title}`);
    const head = make(doc, "div", "progress-head");
    this.logToggle = button(doc, "Protokoll ausblenden", "progress-log-toggle", () => this.showLog(this.log.hidden));
    head.append(dataText(doc, "h2", "progress-title", title), this.logToggle);
    this.state = make(doc, "p", "progress-state", "Verbindung wird vorbereitet …");
    const list = make(doc, "ol", "progress-steps");
    this.stepItems = steps.map((name) => {
      const li = make(doc, "li", "progress-step", name);
      list.append(li);
      return li;
    });
    this.log = make(doc, "ol", "progress-log");
    this.log.setAttribute("aria-live", "polite");
    this.actions = make(doc, "div", "progress-actions dialog-buttons");
    this.actions.hidden = true;
    this.actions.append(button(doc, "Schließen", "progress-close", close), button(doc, "Erneut versuchen", "progress-retry primary", retry));
    el.append(head, this.state, list, this.log, this.actions);
    root.append(el);
  }

  update(event: ProgressEvent): void {
    if (this.failed) return;
    if (event.target !== this.target) {
      this.target = event.target;
      this.reached = -1;
    }
    this.reached = Math.max(this.reached, stepOf(event.stage));
    this.stepItems.forEach((li, i) => {
      li.classList.toggle("done", i < this.reached);
      li.classList.toggle("active", i === this.reached);
      li.classList.remove("failed");
    });
    const text = stageText(event);
    this.log.append(make(this.log.ownerDocument, "li", "", text));
    this.log.scrollTop = this.log.scrollHeight;
    this.state.textContent = text;
  }

  wait(text: string): void {
    if (!this.failed) this.state.textContent = text;
  }

  // The failure shows at the step reached; one that came before any step
  // marks none.
  fail(text: string): void {
    this.failed = true;
    const active = this.stepItems[this.reached];
    active?.classList.remove("active");
    active?.classList.add("failed");
    this.state.textContent = "Verbindung fehlgeschlagen";
    this.log.append(make(this.log.ownerDocument, "li", "failed", text));
    this.showLog(true);
    this.actions.hidden = false;
  }

  remove(): void {
    this.element.remove();
  }

  private showLog(show: boolean): void {
    this.log.hidden = !show;
    this.logToggle.textContent = show ? "Protokoll ausblenden" : "Protokoll anzeigen";
  }
}

export interface HostKeyQuestion {
  id: string;
  hostport: string;
  fingerprint: string;
}

// The back end stops waiting for an answer after this long.
export const hostKeyQuestionLifetimeMs = 60_000;

export class HostKeyCard {
  private overlay: HTMLElement | null = null;
  private question: HostKeyQuestion | null = null;
  private expiry: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly root: HTMLElement,
    private readonly handlers: { onAccept(id: string): void; onReject(id: string): void },
  ) {}

  get current(): HostKeyQuestion | null {
    return this.question;
  }

  // A newer question replaces one still shown; the replaced one gets no
  // answer and runs out in the back end.
  show(q: HostKeyQuestion): void {
    this.close();
    const doc = this.root.ownerDocument;
    const overlay = (this.overlay = make(doc, "div", "hostkeycard-overlay dialog-overlay"));
    const card = make(doc, "section", "hostkeycard dialog");
    card.setAttribute("role", "alertdialog");
    card.setAttribute("aria-modal", "true");
    card.tabIndex = -1;
    const fingerprint = make(doc, "code", "hostkeycard-fingerprint", q.fingerprint);
    const buttons = make(doc, "div", "dialog-buttons");
    buttons.append(
      button(doc, "Abbrechen", "hostkeycard-reject", () => this.answer(false)),
      button(doc, "Vertrauen", "hostkeycard-accept primary", () => this.answer(true)),
    );
    card.append(
      make(doc, "h2", "dialog-title", "Unbekannter Host"),
      dataText(doc, "p", "hostkeycard-host", q.hostport),
      fingerprint,
      make(doc, "p", "hostkeycard-copy", "Beim ersten Verbinden wird der Schlüssel des Servers geprüft. Vertraust du diesem Fingerprint?"),
      buttons,
    );
    overlay.append(card);
    this.root.append(overlay);
    this.question = q;
    registerDialog(overlay, card, () => this.answer(false), { closeButton: false });
    // A card left open past the back end's wait would take an answer that
    // nobody reads and look as if it had trusted the key.
    this.expiry = setTimeout(() => this.close(), hostKeyQuestionLifetimeMs);
    card.focus();
  }

  // Closes without answering: the question ran out or its connect ended.
  close(): void {
    if (this.expiry) clearTimeout(this.expiry);
    this.expiry = null;
    this.overlay?.remove();
    this.overlay = null;
    this.question = null;
  }

  private answer(accept: boolean): void {
    const q = this.question;
    if (!q) return;
    this.close();
    if (accept) this.handlers.onAccept(q.id);
    else this.handlers.onReject(q.id);
  }
}
