// The one dialog of shared terminals: the hub that shares the active
// terminal or joins an invitation, the owner's management of a share, the
// code entry and a viewer's request for control. Texts come in both
// languages; names of other people go in as text.

import { registerDialog } from "../core/dialogs";
import { button, make } from "../core/dom";
import { pickText, type TextPair } from "../core/i18n";
import { errorText } from "../core/status";
import type { HostedParticipant, HostedShare } from "../frame/tabs";

export interface HubOptions {
  activeTerminal?: string;
  mode?: "hosting" | "viewer" | "terminal";
  onShare?: () => void | Promise<unknown>;
  onJoin: (code: string) => Promise<unknown>;
}

type Action = () => void | Promise<unknown>;

const t = (en: string, de: string): TextPair => ({ en, de });

const close = t("Close", "Schließen");
const codeLabel = t("Invitation code", "Einladungscode");

export class SharedSessionCard {
  readonly backdrop: HTMLElement;
  readonly card: HTMLElement;
  private readonly doc: Document;
  private error: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;

  constructor(root: HTMLElement) {
    this.doc = root.ownerDocument;
    this.backdrop = make(this.doc, "div", "shared-session-backdrop");
    this.backdrop.hidden = true;
    this.card = make(this.doc, "section", "shared-session-card");
    this.card.setAttribute("role", "dialog");
    this.card.setAttribute("aria-modal", "true");
    this.backdrop.append(this.card);
    root.append(this.backdrop);
  }

  get isOpen(): boolean {
    return !this.backdrop.hidden;
  }

  close(): void {
    const dismiss = this.dismiss;
    this.dismiss = null;
    this.backdrop.hidden = true;
    this.card.replaceChildren();
    this.error = null;
    dismiss?.();
  }

  show(title: string, intro: string): void {
    this.close();
    this.card.append(make(this.doc, "h2", "", title), make(this.doc, "p", "shared-session-intro", intro));
    this.backdrop.hidden = false;
    // A press on the backdrop itself and Escape close the card.
    this.dismiss = registerDialog(this.backdrop, this.card, () => this.close(), { closeButton: false });
  }

  openHub(options: HubOptions): void {
    this.show(
      pickText(t("Shared sessions", "Shared Sessions")),
      pickText(
        t(
          "Share the active terminal or join an invitation. Both actions live here so sharing state stays easy to find.",
          "Teile das aktive Terminal oder tritt einer Einladung bei. Beide Aktionen liegen hier, damit der Freigabestatus auffindbar bleibt.",
        ),
      ),
    );
    const hub = make(this.doc, "div", "shared-session-hub");
    const shareTitle =
      options.mode === "hosting"
        ? t("Manage active share", "Aktive Freigabe verwalten")
        : options.mode === "viewer"
          ? t("Request terminal control", "Terminalsteuerung anfragen")
          : t("Share active terminal", "Aktives Terminal teilen");
    const shareText =
      options.activeTerminal !== undefined
        ? pickText(t("Selected: ", "Ausgewählt: ")) + options.activeTerminal
        : pickText(t("Open or select a terminal first.", "Öffne oder wähle zuerst ein Terminal aus."));
    const onShare = options.onShare;
    const share = this.hubAction("share", pickText(shareTitle), shareText, () => {
      this.close();
      return onShare?.();
    });
    share.disabled = !onShare;
    const join = this.hubAction(
      "join",
      pickText(t("Join with invitation code", "Mit Einladungscode beitreten")),
      pickText(
        t(
          "Open a shared terminal in view-only mode. Control always requires approval.",
          "Öffnet ein geteiltes Terminal zunächst nur zum Ansehen. Steuerung braucht immer eine Freigabe.",
        ),
      ),
      () => this.openJoin(options.onJoin),
    );
    hub.append(share, join);
    this.card.append(hub, this.actions([pickText(close), "", () => this.close()]));
  }

  openHost(share: HostedShare, copy: Action, stop: Action, revoke: (participant: HostedParticipant) => Promise<unknown>): void {
    this.show(
      "Shared Session",
      pickText(
        t(
          "Only invited, signed-in users can watch. Owner input takes priority; granted control pauses for at least 5 seconds afterwards.",
          "Nur eingeladene, angemeldete Nutzer können zusehen. Owner-Eingaben haben Vorrang; gewährte Steuerung pausiert danach mindestens 5 Sekunden.",
        ),
      ),
    );
    const label = make(this.doc, "label", "shared-session-code-label", pickText(codeLabel));
    const code = make(this.doc, "textarea", "shared-session-code");
    code.readOnly = true;
    code.value = share.code;
    code.spellcheck = false;
    code.dataset.i18nSkip = "";
    label.append(code);
    const expires = new Date(share.expiresAt);
    const when = Number.isNaN(expires.getTime()) ? share.expiresAt : expires.toLocaleString();
    const meta = make(this.doc, "p", "shared-session-meta", `${pickText(t("Expires", "Läuft ab"))}: ${when}`);

    const control = make(this.doc, "section", "shared-session-control");
    control.append(make(this.doc, "h3", "", pickText(t("Input permissions", "Eingabefreigaben"))));
    const granted = share.participants.filter((p) => p.allowed);
    if (granted.length === 0) {
      control.append(
        make(this.doc, "p", "shared-session-control-empty", pickText(t("No participant can currently send input.", "Aktuell darf kein Teilnehmer Eingaben senden."))),
      );
    }
    for (const p of granted) {
      const row = make(this.doc, "div", "shared-session-control-row");
      const name = make(this.doc, "span", "shared-session-control-name", p.name || pickText(t("Participant", "Teilnehmer")));
      name.dataset.i18nSkip = "";
      const withdraw = button(this.doc, pickText(t("Revoke control", "Steuerung entziehen")), "danger", () => {
        withdraw.disabled = true;
        void this.run(() => revoke(p)).finally(() => (withdraw.disabled = false));
      });
      row.append(name, withdraw);
      control.append(row);
    }
    this.card.append(label, meta, control, this.errorLine());
    this.card.append(
      this.actions(
        [pickText(t("Copy code", "Code kopieren")), "primary", copy],
        [pickText(t("Stop sharing", "Freigabe beenden")), "danger", stop],
        [pickText(close), "", () => this.close()],
      ),
    );
    code.focus();
    code.select();
  }

  openJoin(onJoin: (code: string) => Promise<unknown>): void {
    this.show(
      pickText(t("Join shared session", "Shared Session beitreten")),
      pickText(
        t(
          "The invitation code contains encrypted access to this terminal output only.",
          "Der Einladungscode enthält den verschlüsselten Zugriff auf genau diese Terminal-Ausgabe.",
        ),
      ),
    );
    const label = make(this.doc, "label", "shared-session-code-label", pickText(codeLabel));
    const code = make(this.doc, "textarea", "shared-session-code");
    code.placeholder = "vl1.…";
    code.spellcheck = false;
    code.dataset.i18nSkip = "";
    label.append(code);
    const error = this.errorLine();
    const join = button(this.doc, pickText(t("Join", "Beitreten")), "primary", () => {
      const text = code.value.trim();
      if (!text) return;
      join.disabled = true;
      error.hidden = true;
      onJoin(text).then(
        () => this.close(),
        (err: unknown) => {
          error.textContent = errorText(err);
          error.hidden = false;
          join.disabled = false;
        },
      );
    });
    const actions = make(this.doc, "div", "shared-session-actions");
    actions.append(join, button(this.doc, pickText(t("Cancel", "Abbrechen")), "", () => this.close()));
    this.card.append(label, error, actions);
    code.focus();
  }

  openControlRequest(name: string, answer: (allowed: boolean) => Promise<unknown>): void {
    const who = name || pickText(t("A participant", "Ein Teilnehmer"));
    this.show(pickText(t("Control requested", "Steuerung angefragt")), `${who} ${pickText(t("wants to send input to this session.", "möchte Eingaben an diese Session senden."))}`);
    this.card.querySelector(".shared-session-intro")!.setAttribute("data-i18n-skip", "");
    // The request card has no error line: a failed answer leaves it open.
    const reply = (allowed: boolean) => () => answer(allowed).then(() => this.close());
    this.card.append(this.actions([pickText(t("Allow", "Freigeben")), "primary", reply(true)], [pickText(t("Deny", "Ablehnen")), "", reply(false)]));
  }

  private hubAction(kind: string, title: string, text: string, run: Action): HTMLButtonElement {
    const b = button(this.doc, "", "shared-session-hub-action", () => void this.run(run));
    b.dataset.sharedAction = kind;
    b.append(make(this.doc, "strong", "", title), make(this.doc, "span", "", text));
    return b;
  }

  private errorLine(): HTMLElement {
    const line = make(this.doc, "p", "shared-session-error");
    line.hidden = true;
    line.setAttribute("role", "alert");
    this.error = line;
    return line;
  }

  private actions(...rows: Array<[label: string, tone: string, run: Action]>): HTMLElement {
    const row = make(this.doc, "div", "shared-session-actions");
    for (const [label, tone, run] of rows) row.append(button(this.doc, label, tone, () => void this.run(run)));
    return row;
  }

  // A failed action shows its text in the card's error line, when it has one.
  private async run(action: Action): Promise<void> {
    const line = this.error;
    try {
      await action();
    } catch (err) {
      if (line && line.isConnected) {
        line.textContent = errorText(err);
        line.hidden = false;
      }
    }
  }
}
