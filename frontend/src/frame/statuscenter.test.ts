// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../core/i18n";
import { StatusCenter } from "./statuscenter";

let root: HTMLElement;
let center: StatusCenter;
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const toastShown = () => (q(".status-toast").hidden ? null : q(".status-toast-text").textContent);

describe("StatusCenter", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    root = document.createElement("div");
    document.body.append(root);
    center = new StatusCenter(root, { now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) });
  });
  afterEach(() => {
    center.dispose();
    document.body.replaceChildren();
    localStorage.clear();
    vi.useRealTimers();
  });

  it.each([
    [false, 5000],
    [true, 8000],
  ])("shows a message (error %s) for %i ms; a new message restarts the timer", (error, millis) => {
    center.set("Vault-Daten konnten nicht geladen werden: <b>x</b>", error);
    expect([toastShown(), root.classList.contains("error"), q(".status-toast").classList.contains("error")]).toEqual([
      "Vault-Daten konnten nicht geladen werden: <b>x</b>",
      error,
      error,
    ]);
    vi.advanceTimersByTime(millis - 1);
    center.set("zweite", error);
    vi.advanceTimersByTime(millis - 1);
    expect(toastShown()).toBe("zweite");
    vi.advanceTimersByTime(1);
    expect([toastShown(), q(".status-toast-text").textContent, root.classList.contains("error")]).toEqual([null, "", false]);
    center.set("dritte", error);
    center.set("");
    expect(toastShown()).toBeNull();
    expect(center.snapshot().map((e) => e.text)).toEqual(["dritte", "zweite", "Vault-Daten konnten nicht geladen werden: <b>x</b>"]);
  });

  it("keeps the newest 100 recorded messages and leaves unrecorded ones out of the history", () => {
    for (let i = 1; i <= 101; i++) center.set(`Meldung ${i}`, i % 2 === 0);
    center.set("Vorschlag: ls -la", false, false);
    expect(toastShown()).toBe("Vorschlag: ls -la");
    const entries = center.snapshot();
    expect(entries).toHaveLength(100);
    expect([entries[0]!.id, entries[0]!.text, entries[0]!.error, entries[99]!.text]).toEqual([101, "Meldung 101", false, "Meldung 2"]);
    const articles = root.querySelectorAll("article.status-history-entry");
    expect(articles).toHaveLength(100);
    expect([articles[1]!.classList.contains("error"), (articles[1] as HTMLElement).dataset.id]).toEqual([true, "100"]);
    expect(q(".status-history-count").textContent).toBe("100");
    // Copies: changing one does not change the history.
    entries[0]!.createdAt.setFullYear(1999);
    expect(center.snapshot()[0]!.createdAt.getUTCFullYear()).toBe(2026);
  });

  it("opens, clears and closes its history, in either language", () => {
    const toggle = q<HTMLButtonElement>(".status-history-toggle");
    const panel = q(".status-history-panel");
    const clear = q<HTMLButtonElement>(".status-history-clear");
    expect([toggle.textContent, q(".status-history-count").hidden, clear.disabled]).toEqual(["Notifications0", true, true]);
    expect(q(".status-history-empty").textContent).toBe("No notifications in this session yet.");

    center.set("Host web-01 gespeichert.");
    q<HTMLButtonElement>(".status-toast").click();
    expect([panel.hidden, toggle.getAttribute("aria-expanded"), document.activeElement]).toEqual([false, "true", clear]);
    const entry = q("article.status-history-entry");
    expect([entry.querySelector("time")!.dateTime, entry.querySelector(".status-history-kind")!.textContent]).toEqual([
      "2026-01-02T03:04:05.000Z",
      "Info",
    ]);
    expect(entry.querySelector("time")!.textContent).toMatch(/^\d\d:\d\d:\d\d (AM|PM)$/);

    setLocale("de");
    expect([toggle.firstChild!.textContent, q(".status-history-title").textContent, clear.textContent]).toEqual([
      "Meldungen",
      "Meldungen",
      "Leeren",
    ]);
    expect([panel.getAttribute("aria-label"), q(".status-history-close").getAttribute("aria-label")]).toEqual([
      "Meldungsverlauf",
      "Meldungsverlauf schließen",
    ]);
    expect(entry.isConnected).toBe(false);
    expect(q("article.status-history-entry time").textContent).toMatch(/^\d\d:\d\d:\d\d$/);

    panel.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect([panel.hidden, document.activeElement]).toEqual([true, toggle]);
    toggle.click();
    clear.click();
    expect([center.snapshot(), q(".status-history-empty").textContent]).toEqual([[], "Noch keine Meldungen in dieser Sitzung."]);
    toggle.click();
    expect(panel.hidden).toBe(true);
  });

  it("puts its history button in the given host", () => {
    const bar = document.createElement("div");
    document.body.append(bar);
    const other = new StatusCenter(document.createElement("div"), { historyHost: bar });
    const toggle = bar.querySelector(".status-history-toggle")!;
    expect([toggle.className, toggle.firstChild!.textContent]).toEqual([
      "status-history-toggle windowbar-button status-history-toggle-titlebar",
      "☷",
    ]);
    other.dispose();
    expect(bar.children).toHaveLength(0);
  });
});
