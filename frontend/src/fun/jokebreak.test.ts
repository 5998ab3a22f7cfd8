// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { JokeBreak, JokeNotification, jokeBreakKey, jokeBreakStored, noJokes, storeJokeBreak } from "./jokebreak";

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("JokeBreak", () => {
  it("shows each of three jokes three times in nine, never one twice in a row", async () => {
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646;
    const shown: string[] = [];
    const load = vi.fn(async () => ["A", " ", "B", "C"]);
    const jokes = new JokeBreak({ load, show: (j) => shown.push(j), random });
    for (let i = 0; i < 9; i++) await jokes.showNext();
    expect(load).toHaveBeenCalledTimes(1);
    for (const j of ["A", "B", "C"]) expect(shown.filter((s) => s === j)).toHaveLength(3);
    for (let i = 1; i < shown.length; i++) expect(shown[i]).not.toBe(shown[i - 1]);
  });

  it("swaps the round's ends when the next draw would repeat the last joke", async () => {
    // 0.999 leaves the first round in order (drawn from the end: C, B, A);
    // 0 shuffles the second to [B, C, A], whose end repeats A: A and B swap.
    let r = 0.999;
    const shown: string[] = [];
    const jokes = new JokeBreak({ load: async () => ["A", "B", "C"], show: (j) => shown.push(j), random: () => r });
    for (let i = 0; i < 3; i++) await jokes.showNext();
    r = 0;
    for (let i = 0; i < 3; i++) await jokes.showNext();
    expect(shown.join("")).toBe("CBABCA");
  });

  it("fails with the server text when no joke came, and loads again next time", async () => {
    const load = vi.fn().mockResolvedValueOnce(null).mockResolvedValueOnce(["  "]).mockResolvedValueOnce(["Witz"]);
    const show = vi.fn();
    const jokes = new JokeBreak({ load, show });
    await expect(jokes.showNext()).rejects.toThrow(noJokes);
    await expect(jokes.showNext()).rejects.toThrow(noJokes);
    await jokes.showNext();
    expect(show).toHaveBeenCalledWith("Witz");
  });

  it("arms one timer of 5 to 15 minutes, re-arms after a failure and stops when disabled", async () => {
    vi.useFakeTimers();
    const show = vi.fn();
    const load = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue(["Witz"]);
    const jokes = new JokeBreak({ load, show, random: () => 0.5 });
    expect(jokes.nextDelay()).toBe(600_000);
    expect(new JokeBreak({ load, show, random: () => 0 }).nextDelay()).toBe(300_000);
    expect(new JokeBreak({ load, show, random: () => 0.9999999 }).nextDelay()).toBe(900_000);

    jokes.setEnabled(true);
    jokes.setEnabled(true);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(load).toHaveBeenCalledTimes(1);
    expect(show).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(show).toHaveBeenCalledTimes(1);
    jokes.setEnabled(false);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(show).toHaveBeenCalledTimes(1);
  });

  it("stores the switch as 'on' or not at all", () => {
    const data = new Map<string, string>();
    const storage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    };
    expect(jokeBreakStored(storage)).toBe(false);
    storeJokeBreak(storage, true);
    expect(data.get(jokeBreakKey)).toBe("on");
    expect(jokeBreakStored(storage)).toBe(true);
    storeJokeBreak(storage, false);
    expect(data.has(jokeBreakKey)).toBe(false);
    data.set(jokeBreakKey, "yes");
    expect(jokeBreakStored(storage)).toBe(false);
  });
});

describe("JokeNotification", () => {
  it("shows one joke as text, replaces the previous one and closes after 15 s", () => {
    vi.useFakeTimers();
    const n = new JokeNotification(document.body);
    n.show("<b>eins</b>");
    n.show("zwei");
    const all = document.querySelectorAll(".flat-joke-notification");
    expect(all).toHaveLength(1);
    const el = all[0] as HTMLElement;
    expect(el.getAttribute("role")).toBe("status");
    expect(el.getAttribute("aria-live")).toBe("polite");
    expect(el.querySelector("p")!.textContent).toBe("zwei");
    expect(el.querySelector("strong")!.textContent).toBe("Flachwitz-Pause");
    expect(el.querySelector("button")!.title).toBe("Schließen");
    n.show("<b>drei</b>");
    expect(document.querySelector("b")).toBeNull();
    vi.advanceTimersByTime(14_999);
    expect(document.querySelector(".flat-joke-notification")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector(".flat-joke-notification")).toBeNull();
  });
});
