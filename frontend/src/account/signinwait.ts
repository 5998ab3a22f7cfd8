// What a waiting sign-in shows when the desktop could not open the browser:
// the sign-in address to copy or open elsewhere (another browser, another
// device) and a way to stop waiting. The back end keeps polling the service
// meanwhile, so finishing the sign-in anywhere completes it here.

import { make } from "../core/dom";
import { errorText } from "../core/status";

export interface BrowserFailure {
  url: string;
  error: string;
}

export interface SignInWaitActions {
  copy(text: string): Promise<unknown>;
  cancel(): Promise<unknown>;
}

export const openElsewhereHint =
  "Der Browser ließ sich nicht öffnen. Öffne diese Adresse in einem Browser, auch auf einem anderen Gerät, und schließe die Anmeldung dort ab:";

export function toBrowserFailure(data: unknown): BrowserFailure | null {
  const d = data as Record<string, unknown> | null;
  if (!d || typeof d.url !== "string" || !d.url) return null;
  return { url: d.url, error: typeof d.error === "string" ? d.error : "" };
}

// The one sign-in that is waiting; a browser failure goes to it.
let waiting: SignInWait | null = null;

export function showBrowserFailure(data: unknown): void {
  const failure = toBrowserFailure(data);
  if (failure) waiting?.show(failure);
}

export class SignInWait {
  readonly element: HTMLElement;
  private readonly error: HTMLElement;
  private readonly address: HTMLInputElement;
  private readonly note: HTMLElement;
  private cancelledByUser = false;

  constructor(
    doc: Document,
    private readonly actions: SignInWaitActions,
  ) {
    this.element = make(doc, "div", "signin-address");
    this.element.hidden = true;
    this.element.setAttribute("role", "alert");
    this.error = make(doc, "p", "error");
    this.error.dataset.i18nSkip = "";
    this.address = make(doc, "input");
    this.address.type = "text";
    this.address.readOnly = true;
    this.address.dataset.i18nSkip = "";
    this.address.addEventListener("focus", () => this.address.select());
    const copy = make(doc, "button", "secondary signin-copy", "Adresse kopieren");
    copy.type = "button";
    copy.addEventListener("click", () => void this.copy());
    const cancel = make(doc, "button", "secondary signin-cancel", "Abbrechen");
    cancel.type = "button";
    cancel.addEventListener("click", () => void this.cancel());
    this.note = make(doc, "p", "hint");
    const row = make(doc, "div", "signin-address-actions");
    row.append(copy, cancel);
    this.element.append(make(doc, "p", "hint", openElsewhereHint), this.address, row, this.note, this.error);
  }

  // True once the user chose Cancel: the sign-in's failure is then no news.
  get cancelled(): boolean {
    return this.cancelledByUser;
  }

  // Runs one sign-in with this view as the one the browser failure goes to.
  async around<T>(signIn: () => Promise<T>): Promise<T> {
    this.cancelledByUser = false;
    this.hide();
    waiting = this;
    try {
      return await signIn();
    } finally {
      if (waiting === this) waiting = null;
      this.hide();
    }
  }

  show(failure: BrowserFailure): void {
    this.address.value = failure.url;
    this.error.textContent = failure.error;
    this.note.textContent = "";
    this.element.hidden = false;
  }

  hide(): void {
    this.element.hidden = true;
  }

  private async copy(): Promise<void> {
    try {
      await this.actions.copy(this.address.value);
      this.note.textContent = "Adresse kopiert.";
    } catch {
      // The address stays selected for the keyboard's own copy.
      this.address.focus();
      this.address.select();
      this.note.textContent = "Mit Strg+C kopieren.";
    }
  }

  private async cancel(): Promise<void> {
    this.cancelledByUser = true;
    try {
      await this.actions.cancel();
    } catch (err) {
      this.cancelledByUser = false;
      this.note.textContent = errorText(err);
    }
  }
}
