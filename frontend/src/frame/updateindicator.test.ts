// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UpdateState } from "../core/bindings.gen";
import { UpdateIndicator } from "./updateindicator";

const base: UpdateState = { currentVersion: "v0.2.85", currentCommit: "abc", available: false, downloaded: false, updater: true };
const available: UpdateState = { ...base, available: true, availableVersion: "v0.3.0", notes: "<img src=x onerror=alert(1)> Neu" };
const ready: UpdateState = { ...available, downloaded: true };

function setup(handlers: Partial<ConstructorParameters<typeof UpdateIndicator>[1]> = {}) {
  const host = document.createElement("div");
  host.append(document.createElement("button"));
  document.body.append(host);
  const indicator = new UpdateIndicator(host, { managedExternally: false, ...handlers });
  const notice = () => document.querySelector<HTMLElement>(".update-notice");
  const buttons = () => Array.from(notice()?.querySelectorAll("button") ?? [], (b) => b.textContent);
  return { host, indicator, notice, buttons };
}

describe("update indicator", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  it("stands first in the bar, hidden until an update is available", () => {
    const { host, indicator } = setup();
    expect(host.firstElementChild).toBe(indicator.button);
    expect(indicator.button.hidden).toBe(true);
    indicator.setState(available, false);
    expect([indicator.button.hidden, indicator.button.title, indicator.button.classList.contains("update-indicator-ready")]).toEqual([
      false,
      "v0.3.0 ist verfügbar",
      false,
    ]);
    indicator.setState(ready, false);
    expect([indicator.button.title, indicator.button.classList.contains("update-indicator-ready")]).toEqual(["v0.3.0 ist bereit", true]);
    indicator.setState({ ...ready, availableVersion: "" }, false);
    expect(indicator.button.title).toBe("Update ist bereit");
    indicator.setState(base, false);
    expect(indicator.button.hidden).toBe(true);
  });

  it("announces once per key, closes after 12 s unless the pointer came, and a dismissal holds until ready", () => {
    const { indicator, notice } = setup();
    indicator.setState(available, true);
    expect(notice()?.querySelector(".update-notice-title")?.textContent).toBe("Update verfügbar");
    // Remote notes are text, never markup.
    expect(notice()?.querySelector(".update-notice-notes")?.textContent).toBe(available.notes);
    expect(notice()?.querySelector("img")).toBeNull();
    vi.advanceTimersByTime(12_000);
    expect(notice()).toBeNull();

    indicator.setState(available, true);
    notice()!.dispatchEvent(new Event("pointerenter"));
    vi.advanceTimersByTime(20_000);
    expect(notice()).not.toBeNull();
    notice()!.querySelector<HTMLButtonElement>(".update-notice-close")!.click();
    expect(notice()).toBeNull();

    indicator.setState(available, true);
    expect(notice()).toBeNull();
    indicator.setState(ready, true);
    expect(notice()?.querySelector(".update-notice-title")?.textContent).toBe("Update bereit");
    indicator.setState(base, false);
    expect(notice()).toBeNull();
  });

  it("downloads and installs from the notice, showing errors there", async () => {
    let finish!: (s: UpdateState) => void;
    const onDownload = vi.fn(() => new Promise<UpdateState>((r) => (finish = r)));
    const onInstall = vi.fn(async () => {
      throw new Error("kaputt");
    });
    const { indicator, notice, buttons } = setup({ onDownload, onInstall });
    indicator.setState(available, false);
    indicator.button.click();
    expect(buttons()).toEqual(["×", "Später", "Update herunterladen"]);
    notice()!.querySelector<HTMLButtonElement>(".primary")!.click();
    expect(buttons()).toEqual(["×", "Später", "Download läuft …"]);
    expect(Array.from(notice()!.querySelectorAll<HTMLButtonElement>(".update-notice-actions button"), (b) => b.disabled)).toEqual([true, true]);
    finish(ready);
    await vi.advanceTimersByTimeAsync(0);
    expect(buttons()).toEqual(["×", "Später", "Neu starten und installieren"]);
    notice()!.querySelector<HTMLButtonElement>(".primary")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(notice()!.querySelector(".update-notice-message")!.textContent).toBe("Update konnte nicht gestartet werden: kaputt");
  });

  it("on a system whose package manager installs updates, offers neither download nor install", () => {
    const { indicator, notice, buttons } = setup({ managedExternally: true, onInstall: vi.fn() });
    indicator.setState(ready, true);
    expect(buttons()).toEqual(["×", "Später"]);
    expect(notice()!.querySelector(".update-notice-message")!.textContent).toBe(
      "Eine neue signierte Velmorane-Version ist verfügbar. Installiere sie über die Paketverwaltung deines Systems.",
    );
  });
});
