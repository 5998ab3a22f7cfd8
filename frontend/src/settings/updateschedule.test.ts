import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateState } from "../core/bindings.gen";
import { retryDelay, singleFlight, UpdateSchedule, type UpdateScheduleDeps } from "./updateschedule";

const none: UpdateState = { currentVersion: "v0.2.85", currentCommit: "abc", available: false, downloaded: false, updater: true };
const found: UpdateState = { ...none, available: true, availableVersion: "v0.3.0" };

function setup(over: Partial<UpdateScheduleDeps> = {}) {
  const calls: string[] = [];
  const deps: UpdateScheduleDeps = {
    check: vi.fn(async () => {
      calls.push("check");
      return none;
    }),
    download: vi.fn(async () => {
      calls.push("download");
      return { ...found, downloaded: true };
    }),
    onState: vi.fn((s: UpdateState, announce: boolean) => calls.push(`state ${s.available}/${s.downloaded} ${announce}`)),
    automaticDownloads: () => true,
    qa: false,
    visible: () => true,
    now: () => Date.now(),
    log: vi.fn((m: string) => calls.push(m)),
    ...over,
  };
  return { schedule: new UpdateSchedule(deps), deps, calls };
}

describe("update schedule", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs a second after start and then every five minutes", async () => {
    const { schedule, calls } = setup();
    schedule.start();
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(["check", "state false/false true"]);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(calls.filter((c) => c === "check")).toHaveLength(2);
    schedule.stop();
    await vi.advanceTimersByTimeAsync(1_000_000);
    expect(calls.filter((c) => c === "check")).toHaveLength(2);
  });

  it("downloads a found update only while automatic downloads are on", async () => {
    for (const automatic of [true, false]) {
      const { schedule, calls } = setup({ check: async () => found, automaticDownloads: () => automatic });
      await schedule.run();
      expect(calls).toEqual(automatic ? ["state true/false true", "download", "state true/true true"] : ["state true/false true"]);
    }
  });

  it("does nothing in QA mode", async () => {
    const { schedule, calls } = setup({ qa: true });
    schedule.start();
    await vi.advanceTimersByTimeAsync(600_000);
    await schedule.run();
    expect(calls).toEqual([]);
  });

  it("never checks in a build without an updater, and starts as usual in one that has it", async () => {
    for (const updater of [false, true]) {
      const { schedule, calls } = setup({ status: async () => ({ ...none, updater }) });
      schedule.start();
      await vi.advanceTimersByTimeAsync(600_000);
      schedule.wake();
      await schedule.run();
      expect(calls.filter((c) => c === "check").length > 0).toBe(updater);
      schedule.stop();
    }
  });

  it("reads the build's status once, before the first check, and checks on when it cannot be read", async () => {
    const status = vi.fn(async (): Promise<UpdateState> => {
      throw new Error("no answer");
    });
    const { schedule, calls } = setup({ status });
    schedule.start();
    expect(status).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(status).toHaveBeenCalledTimes(1);
    expect(calls.filter((c) => c === "check")).toHaveLength(3);
    schedule.stop();
  });

  it("backs off 15 s, 60 s, 240 s, then 300 s, and a success resets the count", async () => {
    let fail = true;
    const { schedule, deps } = setup({
      check: vi.fn(async () => {
        if (fail) throw new Error("offline");
        return none;
      }),
    });
    expect([0, 1, 2, 3, 4].map(retryDelay)).toEqual([15_000, 60_000, 240_000, 300_000, 300_000]);
    await schedule.run();
    const at: number[] = [];
    const start = Date.now();
    (deps.check as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      at.push(Date.now() - start);
      if (fail) throw new Error("offline");
      return none;
    });
    await vi.advanceTimersByTimeAsync(15_000 + 60_000 + 240_000 + 300_000);
    expect(at).toEqual([15_000, 75_000, 315_000, 615_000]);
    expect(deps.log).toHaveBeenCalledWith("velmorane: automatische Update-Pruefung fehlgeschlagen:", expect.any(Error));

    fail = false;
    await vi.advanceTimersByTimeAsync(300_000);
    fail = true;
    at.length = 0;
    const again = Date.now();
    await schedule.run();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(at.map((t) => t - (again - start))).toEqual([0, 15_000]);
  });

  it("retries a failed automatic download and logs it", async () => {
    const { schedule, deps } = setup({ check: async () => found, download: vi.fn(async () => Promise.reject(new Error("disk full"))) });
    await schedule.run();
    expect(deps.log).toHaveBeenCalledWith("velmorane: automatischer Update-Download fehlgeschlagen:", expect.any(Error));
    await vi.advanceTimersByTimeAsync(15_000);
    expect(deps.download).toHaveBeenCalledTimes(2);
  });

  it("re-checks on focus only while visible and 30 s after the last start", async () => {
    let visible = true;
    const { schedule, calls } = setup({ visible: () => visible });
    await schedule.run();
    await vi.advanceTimersByTimeAsync(10_000);
    schedule.wake();
    expect(calls.filter((c) => c === "check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000);
    visible = false;
    schedule.wake();
    expect(calls.filter((c) => c === "check")).toHaveLength(1);
    visible = true;
    schedule.wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.filter((c) => c === "check")).toHaveLength(2);
  });

  it("drops a trigger while a run is in flight; downloads join the pending one", async () => {
    let release!: (s: UpdateState) => void;
    const { schedule, deps } = setup({ check: vi.fn(() => new Promise<UpdateState>((r) => (release = r))) });
    const first = schedule.run();
    void schedule.run();
    release(none);
    await first;
    expect(deps.check).toHaveBeenCalledTimes(1);

    let done!: () => void;
    const run = vi.fn(() => new Promise<void>((r) => (done = r)));
    const download = singleFlight(run);
    const a = download();
    expect(download()).toBe(a);
    done();
    await a;
    void download();
    expect(run).toHaveBeenCalledTimes(2);
  });
});
