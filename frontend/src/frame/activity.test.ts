import { describe, expect, it, vi } from "vitest";
import { ActivityTracker, OverlayPublisher, keepFinished, overlayState, type ActivityItem } from "./activity";

function clock(start = 1000) {
  let t = start;
  return { now: () => t, tick: (ms = 1) => (t += ms) };
}

const term = { kind: "terminal" as const, title: "db1", detail: "SSH", target: "tab:t3" };

describe("ActivityTracker", () => {
  it("keeps startedAt across restarts of a running item, and restarts a finished one afresh", () => {
    const c = clock();
    const tracker = new ActivityTracker(c.now);
    tracker.start("a", term);
    c.tick(10);
    tracker.start("a", { ...term, detail: "again" });
    expect(tracker.get("a")).toMatchObject({ state: "running", startedAt: 1000, updatedAt: 1010, detail: "again" });
    tracker.finish("a", "success");
    c.tick(10);
    tracker.start("a", term);
    expect(tracker.get("a")).toMatchObject({ startedAt: 1020, updatedAt: 1020 });
  });

  it("finishes only running items and announces the finished one", () => {
    const c = clock();
    const tracker = new ActivityTracker(c.now);
    const listener = vi.fn();
    tracker.start("a", term);
    tracker.subscribe(listener);
    expect(listener).toHaveBeenLastCalledWith([expect.objectContaining({ id: "a" })], null);
    c.tick();
    tracker.finish("a", "error", "Verbindung verloren");
    expect(listener).toHaveBeenLastCalledWith(
      [expect.objectContaining({ id: "a", state: "error" })],
      expect.objectContaining({ id: "a", state: "error", detail: "Verbindung verloren", updatedAt: 1001 }),
    );
    const calls = listener.mock.calls.length;
    tracker.finish("a", "success", "ignored");
    tracker.finish("missing", "success");
    expect(listener).toHaveBeenCalledTimes(calls);
    expect(tracker.get("a")?.detail).toBe("Verbindung verloren");
  });

  it("keeps the newest finished items only, and lists running ones first, then newest first", () => {
    const c = clock();
    const tracker = new ActivityTracker(c.now);
    tracker.start("run-old", term);
    for (let i = 0; i < keepFinished + 3; i++) {
      c.tick();
      tracker.start(`f${i}`, term);
      tracker.finish(`f${i}`, "success");
    }
    c.tick();
    tracker.start("run-new", term);
    const ids = tracker.snapshot().map((i) => i.id);
    expect(ids.slice(0, 2)).toEqual(["run-new", "run-old"]);
    expect(ids.slice(2)).toEqual(Array.from({ length: keepFinished }, (_, k) => `f${keepFinished + 2 - k}`));

    const finished = (id: string, updatedAt: number): ActivityItem => ({
      id, ...term, state: "cancelled", startedAt: 0, updatedAt,
    });
    tracker.replace(Array.from({ length: 20 }, (_, k) => finished(`r${k}`, k)));
    expect(tracker.snapshot()).toHaveLength(keepFinished);
    expect(tracker.snapshot()[0]?.id).toBe("r19");
  });
});

describe("OverlayPublisher", () => {
  function setup(publish: (text: string) => Promise<unknown>) {
    const c = clock();
    const status = vi.fn();
    const tracker = new ActivityTracker(c.now);
    const publisher = new OverlayPublisher(publish, status, () => "de");
    tracker.subscribe(publisher.listener);
    return { c, status, tracker };
  }

  it("sends each distinct content once, also while the same content is in flight", async () => {
    let resolve!: () => void;
    const publish = vi.fn((_text: string) => new Promise<void>((r) => (resolve = r)));
    const { tracker } = setup(publish);
    expect(publish).toHaveBeenCalledTimes(1);
    expect(publish).toHaveBeenLastCalledWith("[]");
    tracker.clear();
    expect(publish).toHaveBeenCalledTimes(1);
    resolve();
    await Promise.resolve();
    tracker.clear();
    tracker.start("a", term);
    tracker.update("a", term.detail);
    expect(publish).toHaveBeenCalledTimes(2);
  });

  it("keeps one publish in flight and sends the newest list after it, so an older one never lands last", async () => {
    const answers: Array<() => void> = [];
    const publish = vi.fn((_text: string) => new Promise<void>((r) => answers.push(r)));
    const { c, tracker } = setup(publish);
    tracker.start("a", term);
    c.tick();
    tracker.start("b", term);
    c.tick();
    tracker.finish("a", "success");
    expect(publish).toHaveBeenCalledTimes(1);
    answers.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(publish).toHaveBeenCalledTimes(2);
    expect(JSON.parse(publish.mock.calls[1]![0])).toEqual(JSON.parse(overlayState(tracker.snapshot())));
    // Back to what is in flight: nothing more to send once it lands.
    answers.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(publish).toHaveBeenCalledTimes(2);
  });

  it("reports a failing publish once until one succeeds", async () => {
    const publish = vi
      .fn<(text: string) => Promise<unknown>>()
      .mockResolvedValueOnce(null)
      .mockRejectedValueOnce(new Error("activity overlay: state is too large"))
      .mockRejectedValueOnce(new Error("again"))
      .mockResolvedValueOnce(null)
      .mockRejectedValueOnce(new Error("third"));
    const { c, status, tracker } = setup(publish);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    await settle();
    for (let i = 0; i < 4; i++) {
      c.tick();
      tracker.start("a", term);
      await settle();
    }
    expect(publish).toHaveBeenCalledTimes(5);
    expect(status.mock.calls).toEqual([
      ["Aktivitäts-Overlay konnte nicht aktualisiert werden: activity overlay: state is too large", true],
      ["Aktivitäts-Overlay konnte nicht aktualisiert werden: third", true],
    ]);
  });

  it.each([
    ["success", "db1: fertig", false],
    ["error", "db1: fehlgeschlagen", true],
    ["cancelled", "db1: abgebrochen", false],
  ] as const)("reports a %s finish as %j", (state, text, isError) => {
    const { c, status, tracker } = setup(async () => null);
    tracker.start("a", term);
    c.tick();
    tracker.finish("a", state);
    expect(status.mock.calls).toEqual([[text, isError]]);
  });

  it("writes the items with the back end's keys and leaves an empty target out", () => {
    const item: ActivityItem = { id: "x", kind: "agent", title: "t", detail: "d", state: "running", startedAt: 1, updatedAt: 2, target: "" };
    expect(overlayState([item])).toBe(
      '[{"id":"x","kind":"agent","title":"t","detail":"d","state":"running","startedAt":1,"updatedAt":2}]',
    );
  });
});
