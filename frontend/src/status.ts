// The one way views report to the user. Until the status center with its
// history exists, the text goes to a single line at the bottom right.

export type StatusFn = (text: string, error?: boolean, record?: boolean) => void;

// Errors need longer to read than notices.
export const errorMillis = 8000;
export const messageMillis = 5000;

export class StatusLine {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly el: HTMLElement) {
    el.setAttribute("role", "status");
    el.setAttribute("aria-live", "polite");
    el.hidden = true;
  }

  show(text: string, error = false): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.el.classList.toggle("status-error", Boolean(text) && error);
    this.el.textContent = text;
    this.el.hidden = !text;
    if (text) this.timer = setTimeout(() => this.show(""), error ? errorMillis : messageMillis);
  }

  dispose(): void {
    this.show("");
  }
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
