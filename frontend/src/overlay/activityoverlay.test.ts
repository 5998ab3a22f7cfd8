// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ActivityOverlay,
  defaultPosition,
  elapsedText,
  overlaySettingsKey,
  pollHidden,
  pollIdle,
  pollRunning,
  readOverlaySettings,
  type OverlayDeps,
  type OverlayItem,
} from "./activityoverlay";

const item = (over: Partial<OverlayItem> = {}): OverlayItem => ({
  id: "t1",
  kind: "terminal",
  title: "db1",
  detail: "SSH",
  state: "running",
  startedAt: 0,
  updatedAt: 0,
  target: "tab:t3",
  ...over,
});

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

function setup(opts: { hidden?: boolean; storage?: ReturnType<typeof memoryStorage>; locale?: "en" | "de" } = {}) {
  let state = "[]";
  let hidden = opts.hidden ?? false;
  const snapshot = vi.fn(async () => state);
  const deps: OverlayDeps = {
    snapshot,
    openTarget: vi.fn(async () => {}),
    keepAbove: vi.fn(),
    setSize: vi.fn(),
    moveTo: vi.fn(),
    quit: vi.fn(),
    storage: opts.storage ?? memoryStorage(),
    locale: opts.locale ?? "en",
    now: () => Date.now(),
    playTone: vi.fn(),
  };
  const root = document.createElement("div");
  document.body.append(root);
  const overlay = new ActivityOverlay(root, deps, () => hidden);
  return {
    overlay,
    deps,
    root,
    snapshot,
    publish: (items: OverlayItem[]) => (state = JSON.stringify(items)),
    hide: (h: boolean) => (hidden = h),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(100_000);
});
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("ActivityOverlay polling", () => {
  it("polls every 750 ms while something runs, 2 s when idle and 3 s while hidden", async () => {
    const t = setup();
    t.publish([item()]);
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.snapshot).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(pollRunning - 1);
    expect(t.snapshot).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.snapshot).toHaveBeenCalledTimes(2);

    t.publish([item({ state: "success" })]);
    await vi.advanceTimersByTimeAsync(pollRunning);
    expect(t.snapshot).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(pollIdle - 1);
    expect(t.snapshot).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.snapshot).toHaveBeenCalledTimes(4);

    t.hide(true);
    t.publish([item()]);
    await vi.advanceTimersByTimeAsync(pollIdle);
    expect(t.snapshot).toHaveBeenCalledTimes(5);
    await vi.advanceTimersByTimeAsync(pollHidden - 1);
    expect(t.snapshot).toHaveBeenCalledTimes(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.snapshot).toHaveBeenCalledTimes(6);
    t.overlay.stop();
  });

  it("keeps the last rendering and polling when the back end fails", async () => {
    const t = setup();
    t.publish([item({ title: "kept" })]);
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    t.snapshot.mockRejectedValueOnce(new Error("activity overlay: stored state: broken"));
    await vi.advanceTimersByTimeAsync(pollRunning);
    expect(t.root.querySelector(".overlay-item-title")?.textContent).toBe("kept");
    await vi.advanceTimersByTimeAsync(pollRunning);
    expect(t.snapshot).toHaveBeenCalledTimes(3);
    t.overlay.stop();
  });
});

describe("ActivityOverlay completion sound", () => {
  const cases: Array<{ name: string; from: string | null; to: string; sound: boolean; plays: number }> = [
    { name: "running → success", from: "running", to: "success", sound: true, plays: 1 },
    { name: "running → error", from: "running", to: "error", sound: true, plays: 0 },
    { name: "running → cancelled", from: "running", to: "cancelled", sound: true, plays: 0 },
    { name: "new item already finished", from: null, to: "success", sound: true, plays: 0 },
    { name: "sound switched off", from: "running", to: "success", sound: false, plays: 0 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const storage = memoryStorage({ [overlaySettingsKey]: JSON.stringify({ sound: c.sound }) });
      const t = setup({ storage });
      t.publish(c.from ? [item({ state: c.from })] : []);
      t.overlay.start(1920);
      await vi.advanceTimersByTimeAsync(0);
      t.publish([item({ state: c.to, updatedAt: 5000 })]);
      await vi.advanceTimersByTimeAsync(pollRunning);
      await vi.advanceTimersByTimeAsync(pollIdle);
      expect(t.deps.playTone).toHaveBeenCalledTimes(c.plays);
      t.overlay.stop();
    });
  }

  it("never plays on the first load", async () => {
    const t = setup({ storage: memoryStorage({ [overlaySettingsKey]: '{"sound":true}' }) });
    t.publish([item({ state: "success" })]);
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.deps.playTone).not.toHaveBeenCalled();
    t.overlay.stop();
  });
});

describe("ActivityOverlay view", () => {
  it("renders remote text as text, counts states and offers targets", async () => {
    const t = setup({ locale: "de" });
    t.publish([
      item({ id: "a", title: "<img src=x onerror=alert(1)>", detail: "" }),
      item({ id: "b", kind: "agent", state: "success", detail: "Codex", target: undefined }),
      item({ id: "c", kind: "project", state: "error" }),
      item({ id: "d", kind: "other", state: "cancelled" }),
    ]);
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    const rows = [...t.root.querySelectorAll<HTMLButtonElement>(".overlay-item")];
    expect(rows).toHaveLength(4);
    expect(t.root.querySelector("img")).toBeNull();
    expect(rows[0]!.querySelector(".overlay-item-title")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(rows.map((r) => r.querySelector(".overlay-item-detail")!.textContent)).toEqual([
      "Terminal",
      "Agent · Codex",
      "Projekt · SSH",
      "Terminal · SSH",
    ]);
    expect(rows.map((r) => r.disabled)).toEqual([false, true, false, false]);
    expect(rows[1]!.title).toBe("Die zugehörige Ansicht ist nicht mehr verfügbar");
    expect(rows[0]!.title).toBe("In Velmorane öffnen");
    expect(t.root.querySelector(".overlay-count")!.textContent).toBe("1 aktiv");
    expect([...t.root.querySelectorAll(".overlay-chip strong")].map((e) => e.textContent)).toEqual(["1", "1", "1"]);
    rows[0]!.click();
    expect(t.deps.openTarget).toHaveBeenCalledWith("tab:t3");
    t.overlay.stop();
  });

  it("shows the empty text before anything was published", async () => {
    const t = setup();
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.querySelector(".overlay-empty")?.textContent).toBe(
      "Terminal, agent and project activity appears here automatically.",
    );
    expect(t.root.querySelector(".overlay-count")!.textContent).toBe("No active tasks");
    t.overlay.stop();
  });

  it("grows a running item's time every second and holds a finished one", async () => {
    const t = setup();
    const now = Date.now();
    t.publish([
      item({ id: "run", startedAt: now - 59_000 }),
      item({ id: "done", state: "success", startedAt: now - 3_700_000, updatedAt: now - 60_000 }),
    ]);
    t.overlay.start(1920);
    await vi.advanceTimersByTimeAsync(0);
    const times = () => [...t.root.querySelectorAll(".overlay-item-time")].map((e) => e.textContent);
    expect(times()).toEqual(["59s", "1h 0m"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(times()).toEqual(["1m", "1h 0m"]);
    t.overlay.stop();
  });

  it("places, sizes and keeps the window on top from the stored settings and stores each toggle", async () => {
    const storage = memoryStorage({ [overlaySettingsKey]: '{"alwaysOnTop":false,"position":{"x":40,"y":50}}' });
    const t = setup({ storage });
    t.overlay.start(1920);
    expect(t.deps.keepAbove).toHaveBeenLastCalledWith(false);
    expect(t.deps.setSize).toHaveBeenLastCalledWith(380, 480);
    expect(t.deps.moveTo).toHaveBeenLastCalledWith(40, 50);

    t.root.querySelector<HTMLButtonElement>(".overlay-expand")!.click();
    expect(t.deps.setSize).toHaveBeenLastCalledWith(72, 54);
    expect(t.root.querySelector(".overlay-expand")!.getAttribute("aria-label")).toBe("Expand overlay");
    t.root.querySelector<HTMLButtonElement>(".overlay-top")!.click();
    expect(t.deps.keepAbove).toHaveBeenLastCalledWith(true);
    t.root.querySelector<HTMLButtonElement>(".overlay-sound")!.click();
    expect(t.deps.playTone).toHaveBeenCalledTimes(1);
    expect(JSON.parse(storage.data.get(overlaySettingsKey)!)).toEqual({
      expanded: false,
      sound: true,
      alwaysOnTop: true,
      position: { x: 40, y: 50 },
    });
    t.root.querySelector<HTMLButtonElement>(".overlay-close")!.click();
    expect(t.deps.quit).toHaveBeenCalled();
    t.overlay.stop();
  });
});

describe("overlay helpers", () => {
  it("reads settings over the defaults and survives bad JSON", () => {
    const defaults = { expanded: true, sound: false, alwaysOnTop: true };
    expect(readOverlaySettings(null)).toEqual(defaults);
    expect(readOverlaySettings(memoryStorage({ [overlaySettingsKey]: "{oops" }))).toEqual(defaults);
    expect(readOverlaySettings(memoryStorage({ [overlaySettingsKey]: '{"sound":true,"position":{"x":"a"}}' }))).toEqual({
      ...defaults,
      sound: true,
    });
  });

  it("formats elapsed times and never goes negative", () => {
    const rows: Array<[Partial<OverlayItem>, number, string]> = [
      [{ startedAt: 10_000 }, 5_000, "0s"],
      [{ startedAt: 0 }, 59_999, "59s"],
      [{ startedAt: 0 }, 3_599_000, "59m"],
      [{ startedAt: 0 }, 7_380_000, "2h 3m"],
      [{ state: "error", startedAt: 0, updatedAt: 61_000 }, 9_999_999, "1m"],
    ];
    for (const [over, now, want] of rows) expect(elapsedText(item(over), now)).toBe(want);
  });

  it("starts near the top right, never off the left edge", () => {
    expect(defaultPosition(1920)).toEqual({ x: 1516, y: 24 });
    expect(defaultPosition(300)).toEqual({ x: 16, y: 24 });
  });
});
