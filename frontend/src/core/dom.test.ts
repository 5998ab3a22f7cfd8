// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { appendInSlices } from "./dom";

// An IntersectionObserver the test drives: it reports what is watched and
// lets the test say that it came into view.
class FakeObserver {
  static last: FakeObserver | null = null;
  watched: Element[] = [];
  constructor(private readonly callback: (entries: Array<{ isIntersecting: boolean; target: Element }>) => void) {
    FakeObserver.last = this;
  }
  observe(el: Element) {
    this.watched.push(el);
  }
  disconnect() {
    this.watched = [];
  }
  show(isIntersecting = true) {
    this.callback(this.watched.map((target) => ({ isIntersecting, target })));
  }
}

function fill(count: number, current: () => boolean = () => true, firstSlice?: number) {
  const list = document.createElement("div");
  const items = Array.from({ length: count }, (_, i) => i);
  appendInSlices(list, items, (i) => Object.assign(document.createElement("p"), { textContent: String(i) }), current, firstSlice);
  return list;
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeObserver.last = null;
});

describe("appendInSlices as rows come into view", () => {
  it("draws the next slice only when the row half a slice before the end or the last row is seen", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const list = fill(1000);
    const seen = FakeObserver.last!;
    const steps: Array<[Array<string | null>, number]> = [];
    for (let i = 0; i < 4; i++) {
      steps.push([seen.watched.map((el) => el.textContent), list.children.length]);
      seen.show(false);
      expect(list.children.length).toBe(steps[i]![1]);
      seen.show();
    }
    expect(steps).toEqual([
      [["60", "119"], 120],
      [["320", "519"], 520],
      [["720", "919"], 920],
      [[], 1000],
    ]);
  });

  it("watches the rows of a smaller first slice", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const list = fill(1000, () => true, 60);
    const seen = FakeObserver.last!;
    expect([seen.watched.map((el) => el.textContent), list.children.length]).toEqual([["30", "59"], 60]);
    seen.show();
    expect([seen.watched.map((el) => el.textContent), list.children.length]).toEqual([["260", "459"], 460]);
  });

  it("draws nothing more for a list that a newer one replaced", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    let current = true;
    const list = fill(1000, () => current);
    current = false;
    FakeObserver.last!.show();
    expect(list.children.length).toBe(120);
    expect(FakeObserver.last!.watched).toEqual([]);
  });

  it("draws a short list at once and watches nothing", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    expect(fill(120).children.length).toBe(120);
    expect(FakeObserver.last).toBeNull();
  });
});

describe("appendInSlices without an IntersectionObserver", () => {
  it("draws the rest frame by frame until a newer list replaces it", () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    const frames: Array<() => void> = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(() => cb(0)));
    let current = true;
    const list = fill(1000, () => current);
    expect(list.children.length).toBe(120);
    frames.shift()!();
    expect(list.children.length).toBe(520);
    current = false;
    frames.shift()!();
    expect(list.children.length).toBe(520);
    expect(frames).toEqual([]);
  });
});
