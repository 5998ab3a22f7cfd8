// The main window's automatic update runs: one a second after start, one
// every five minutes, re-checks when the window comes back into view, and
// a back-off after failures. Nothing runs in QA mode, nor in a build that
// has no updater: the system's package manager updates that one.

import type { UpdateState } from "../core/bindings.gen";

export interface UpdateScheduleDeps {
  check(): Promise<UpdateState>;
  // Read once, before the first check: whether this build has an updater.
  status?(): Promise<UpdateState>;
  // The coalesced download of the page.
  download(): Promise<UpdateState>;
  onState(state: UpdateState, announce: boolean): void;
  // Automatic downloads: the user's switch, and whether anything here can
  // install a download at all.
  automaticDownloads(): boolean;
  qa: boolean;
  visible(): boolean;
  now(): number;
  log(message: string, err: unknown): void;
  timers?: Pick<Window, "setTimeout" | "clearTimeout" | "setInterval" | "clearInterval">;
}

export const firstRunDelay = 1_000;
export const runInterval = 300_000;
export const recheckGap = 30_000;

// 15 s, 60 s, 240 s, then 300 s.
export function retryDelay(failures: number): number {
  return Math.min(15_000 * 4 ** failures, 300_000);
}

export class UpdateSchedule {
  private lastStart = Number.NEGATIVE_INFINITY;
  private inFlight = false;
  private retryTimer: number | null = null;
  private retries = 0;
  private firstTimer: number | null = null;
  private interval: number | null = null;
  private noUpdater = false;
  private statusRead = false;
  private readonly timers: NonNullable<UpdateScheduleDeps["timers"]>;

  constructor(private readonly deps: UpdateScheduleDeps) {
    this.timers = deps.timers ?? (globalThis as unknown as NonNullable<UpdateScheduleDeps["timers"]>);
  }

  start(): void {
    if (this.deps.qa) return;
    this.firstTimer = this.timers.setTimeout(() => void this.run(), firstRunDelay);
    this.interval = this.timers.setInterval(() => void this.run(), runInterval);
  }

  // Focus, coming back online, becoming visible.
  wake(): void {
    if (!this.deps.visible() || this.deps.now() - this.lastStart < recheckGap) return;
    void this.run();
  }

  stop(): void {
    for (const t of [this.firstTimer, this.retryTimer]) if (t !== null) this.timers.clearTimeout(t);
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.firstTimer = this.retryTimer = this.interval = null;
    this.retries = 0;
  }

  async run(): Promise<void> {
    if (this.deps.qa || this.noUpdater || this.inFlight) return;
    this.inFlight = true;
    this.lastStart = this.deps.now();
    try {
      if (this.deps.status && !this.statusRead) {
        this.statusRead = true;
        // A failed read leaves the checks to say what is wrong.
        const state = await this.deps.status().catch(() => null);
        if (state && !state.updater) {
          this.noUpdater = true;
          this.stop();
          return;
        }
      }
      let state: UpdateState;
      try {
        state = await this.deps.check();
      } catch (err) {
        this.scheduleRetry();
        this.deps.log("velmorane: automatische Update-Pruefung fehlgeschlagen:", err);
        return;
      }
      this.cancelRetry();
      this.deps.onState(state, true);
      if (this.deps.automaticDownloads() && state.available && !state.downloaded) {
        try {
          state = await this.deps.download();
        } catch (err) {
          this.scheduleRetry();
          this.deps.log("velmorane: automatischer Update-Download fehlgeschlagen:", err);
          return;
        }
        this.deps.onState(state, true);
      }
      this.retries = 0;
    } finally {
      this.inFlight = false;
    }
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null) return;
    const delay = retryDelay(this.retries++);
    this.retryTimer = this.timers.setTimeout(() => {
      this.retryTimer = null;
      void this.run();
    }, delay);
  }
}

// One download at a time: a request while one runs gets the same promise.
export function singleFlight<T>(run: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => {
    pending ??= run().finally(() => (pending = null));
    return pending;
  };
}
