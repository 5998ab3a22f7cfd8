// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { StatusLine } from "./status";

describe("StatusLine", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [false, 5000],
    [true, 8000],
  ])("shows a message (error %s) for %i ms; empty text clears at once", (error, millis) => {
    vi.useFakeTimers();
    const el = document.createElement("div");
    const line = new StatusLine(el);
    expect(el.hidden).toBe(true);
    line.show("<b>Host</b> nicht erreichbar", error);
    expect([el.textContent, el.hidden, el.classList.contains("status-error")]).toEqual(["<b>Host</b> nicht erreichbar", false, error]);
    expect(el.children).toHaveLength(0);
    vi.advanceTimersByTime(millis - 1);
    expect(el.hidden).toBe(false);
    vi.advanceTimersByTime(1);
    expect(el.hidden).toBe(true);

    line.show("eins", error);
    line.show("");
    expect([el.textContent, el.hidden]).toEqual(["", true]);
  });
});
