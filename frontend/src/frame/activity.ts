// What the main window is busy with, for the activity overlay: running and
// recently finished terminals, agent runs and project work.

import { currentLocale, pickText, type Locale, type TextPair } from "../core/i18n";
import { errorText, type StatusFn } from "../core/status";

export type ActivityKind = "terminal" | "agent" | "project";
export type ActivityState = "running" | "success" | "error" | "cancelled";
export type FinishedState = Exclude<ActivityState, "running">;

export interface ActivityItem {
  id: string;
  kind: ActivityKind;
  title: string;
  detail: string;
  state: ActivityState;
  startedAt: number;
  updatedAt: number;
  target: string;
}

export type ActivityFields = Pick<ActivityItem, "kind" | "title" | "detail" | "target">;

// Gets the snapshot, and the item that just finished when that caused the
// change.
export type ActivityListener = (items: ActivityItem[], finished: ActivityItem | null) => void;

// The overlay shows only the latest finished work.
export const keepFinished = 12;

export class ActivityTracker {
  private readonly items = new Map<string, ActivityItem>();
  private readonly listeners = new Set<ActivityListener>();

  constructor(private readonly now: () => number = Date.now) {}

  get(id: string): ActivityItem | undefined {
    const item = this.items.get(id);
    return item && { ...item };
  }

  start(id: string, fields: ActivityFields): void {
    const at = this.now();
    const old = this.items.get(id);
    const startedAt = old?.state === "running" ? old.startedAt : at;
    this.items.set(id, { id, ...fields, state: "running", startedAt, updatedAt: at });
    this.emit(null);
  }

  update(id: string, detail: string): void {
    const item = this.items.get(id);
    if (!item) return;
    item.detail = detail;
    item.updatedAt = this.now();
    this.emit(null);
  }

  finish(id: string, state: FinishedState, detail?: string): void {
    const item = this.items.get(id);
    if (!item || item.state !== "running") return;
    item.state = state;
    if (detail !== undefined) item.detail = detail;
    item.updatedAt = this.now();
    this.trim();
    this.emit({ ...item });
  }

  remove(id: string): void {
    if (this.items.delete(id)) this.emit(null);
  }

  replace(list: readonly ActivityItem[]): void {
    this.items.clear();
    for (const item of list) this.items.set(item.id, { ...item });
    this.trim();
    this.emit(null);
  }

  clear(): void {
    this.items.clear();
    this.emit(null);
  }

  // Running items first, then newest first.
  snapshot(): ActivityItem[] {
    return [...this.items.values()]
      .map((item) => ({ ...item }))
      .sort((a, b) => {
        const ra = a.state === "running" ? 0 : 1;
        const rb = b.state === "running" ? 0 : 1;
        return ra - rb || b.updatedAt - a.updatedAt;
      });
  }

  subscribe(listener: ActivityListener): () => void {
    this.listeners.add(listener);
    listener(this.snapshot(), null);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private trim(): void {
    const finished = [...this.items.values()]
      .filter((item) => item.state !== "running")
      .sort((a, b) => b.updatedAt - a.updatedAt);
    for (const item of finished.slice(keepFinished)) this.items.delete(item.id);
  }

  private emit(finished: ActivityItem | null): void {
    if (this.listeners.size === 0) return;
    const items = this.snapshot();
    for (const listener of [...this.listeners]) listener(items, finished);
  }
}

const publishFailed: TextPair = {
  en: "Activity overlay could not be updated",
  de: "Aktivitäts-Overlay konnte nicht aktualisiert werden",
};

const finishedWords: Record<FinishedState, TextPair> = {
  success: { en: "finished", de: "fertig" },
  error: { en: "failed", de: "fehlgeschlagen" },
  cancelled: { en: "cancelled", de: "abgebrochen" },
};

// The overlay's state text, keys in the order the back end stores them.
export function overlayState(items: readonly ActivityItem[]): string {
  return JSON.stringify(
    items.map((i) => ({
      id: i.id,
      kind: i.kind,
      title: i.title,
      detail: i.detail,
      state: i.state,
      startedAt: i.startedAt,
      updatedAt: i.updatedAt,
      ...(i.target ? { target: i.target } : {}),
    })),
  );
}

// Hands the tracker's list to the back end whenever it really changed. Every
// publish rewrites a file the overlay polls, so identical text is not sent
// again, and a failing back end is reported once, not on every change. One
// publish is in flight at a time: bound calls run side by side in the back
// end, so two sent at once could land in either order and leave an older
// list in the file; changes made meanwhile go out as the newest one after.
export class OverlayPublisher {
  private lastPublished: string | null = null;
  private inFlight: string | null = null;
  private pending: string | null = null;
  private failing = false;

  constructor(
    private readonly publish: (text: string) => Promise<unknown>,
    private readonly status: StatusFn,
    private readonly locale: () => Locale = () => currentLocale(),
  ) {}

  readonly listener: ActivityListener = (items, finished) => {
    const text = overlayState(items);
    if (text === (this.pending ?? this.inFlight ?? this.lastPublished)) return;
    if (finished) {
      const word = pickText(finishedWords[finished.state as FinishedState], this.locale());
      this.status(`${finished.title}: ${word}`, finished.state === "error");
    }
    if (this.inFlight !== null) {
      this.pending = text;
      return;
    }
    this.send(text);
  };

  private send(text: string): void {
    this.inFlight = text;
    this.pending = null;
    this.publish(text).then(
      () => {
        this.lastPublished = text;
        this.failing = false;
        this.next();
      },
      (err: unknown) => {
        if (!this.failing) {
          this.failing = true;
          this.status(`${pickText(publishFailed, this.locale())}: ${errorText(err)}`, true);
        }
        this.next();
      },
    );
  }

  private next(): void {
    this.inFlight = null;
    const text = this.pending;
    this.pending = null;
    if (text !== null && text !== this.lastPublished) this.send(text);
  }
}
