// The joke break: when switched on, a short joke every 5 to 15 minutes. The
// jokes come from the server once per page life; a round shows each one
// before any repeats, and never the same one twice in a row.

export const jokeBreakKey = "velmorane.fun.flat-jokes.v1";
export const noJokes = "Der Server hat keine Flachwitze geliefert.";
// How long a joke stays on screen.
export const jokeShownMs = 15_000;

export interface JokeBreakDeps {
  load(): Promise<string[] | null | undefined>;
  show(joke: string): void;
  random?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export function jokeBreakStored(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(jokeBreakKey) === "on";
  } catch {
    return false;
  }
}

export function storeJokeBreak(storage: Pick<Storage, "setItem" | "removeItem"> | null, on: boolean): void {
  try {
    if (on) storage?.setItem(jokeBreakKey, "on");
    else storage?.removeItem(jokeBreakKey);
  } catch {
    // Without storage the switch holds for this page life only.
  }
}

export class JokeBreak {
  private jokes: string[] = [];
  private round: number[] = [];
  private last = -1;
  private timer: unknown = null;
  private on = false;
  private readonly random: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly deps: JokeBreakDeps) {
    this.random = deps.random ?? (() => Math.random());
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  get enabled(): boolean {
    return this.on;
  }

  setEnabled(on: boolean): void {
    this.cancel();
    this.on = on;
    if (on) this.arm();
  }

  // 5 to 15 minutes.
  nextDelay(): number {
    return Math.round(300_000 + this.random() * 600_000);
  }

  // Shows one joke; rejects when none can be had.
  async showNext(): Promise<void> {
    if (this.jokes.length === 0) {
      const loaded = (await this.deps.load()) ?? [];
      this.jokes = loaded.filter((j) => typeof j === "string" && j.trim() !== "");
      if (this.jokes.length === 0) throw new Error(noJokes);
    }
    if (this.round.length === 0) this.refill();
    const index = this.round.pop()!;
    this.last = index;
    this.deps.show(this.jokes[index]!);
  }

  private refill(): void {
    const round = this.jokes.map((_, i) => i);
    for (let i = round.length - 1; i > 0; i--) {
      const j = Math.min(i, Math.floor(this.random() * (i + 1)));
      [round[i], round[j]] = [round[j]!, round[i]!];
    }
    // Drawn from the end: the next one must not be the one just shown.
    if (round.length > 1 && round[round.length - 1] === this.last) {
      [round[0], round[round.length - 1]] = [round[round.length - 1]!, round[0]!];
    }
    this.round = round;
  }

  private arm(): void {
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.showNext()
        .catch(() => {})
        .finally(() => {
          if (this.on && this.timer === null) this.arm();
        });
    }, this.nextDelay());
  }

  private cancel(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}

// The notification a joke appears in; one at a time, gone after 15 s.
export class JokeNotification {
  private current: { el: HTMLElement; timer: ReturnType<typeof setTimeout> } | null = null;

  constructor(private readonly root: HTMLElement) {}

  show(joke: string): void {
    this.close();
    const doc = this.root.ownerDocument;
    const el = doc.createElement("div");
    el.className = "flat-joke-notification";
    el.setAttribute("role", "status");
    el.setAttribute("aria-live", "polite");
    const label = doc.createElement("strong");
    label.textContent = "Flachwitz-Pause";
    const text = doc.createElement("p");
    text.textContent = joke;
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "flat-joke-close";
    close.textContent = "×";
    close.title = "Schließen";
    close.addEventListener("click", () => this.close());
    el.append(label, text, close);
    this.root.append(el);
    this.current = { el, timer: setTimeout(() => this.close(), jokeShownMs) };
  }

  close(): void {
    if (!this.current) return;
    clearTimeout(this.current.timer);
    this.current.el.remove();
    this.current = null;
  }
}
