import { describe, expect, it, vi } from "vitest";
import type { PanelName, SettingsCard } from "./settingscard";
import { SettingsOpener, type SettingsModule } from "./settingsloader";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function fakeCard() {
  const opened: Array<PanelName | undefined> = [];
  let open = false;
  const card = {
    get isOpen() {
      return open;
    },
    open: (panel?: PanelName) => {
      opened.push(panel);
      open = true;
    },
    close: () => (open = false),
    refresh: vi.fn(async () => {}),
  } as unknown as SettingsCard;
  return { card, opened };
}

describe("settings opener", () => {
  it("loads the card's bundle once and opens the card once, on the panel asked for last", async () => {
    const load = deferred<SettingsModule>();
    const loads = vi.fn(() => load.promise);
    const { card, opened } = fakeCard();
    const create = vi.fn(() => card);
    const opener = new SettingsOpener(loads, create, () => {});
    const first = opener.open();
    const second = opener.open("logs");
    expect(opener.isOpen).toBe(false);
    load.resolve({} as SettingsModule);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect([loads.mock.calls.length, create.mock.calls.length, opened]).toEqual([1, 1, ["logs"]]);
    await opener.open("ssh");
    expect(opened).toEqual(["logs", "ssh"]);
    expect(loads).toHaveBeenCalledTimes(1);
  });

  it("reports a failed load, and the next opening tries again", async () => {
    const status = vi.fn();
    const { card, opened } = fakeCard();
    const loads = vi.fn<() => Promise<SettingsModule>>().mockRejectedValueOnce(new Error("bundle settingscard: network down")).mockResolvedValue({} as SettingsModule);
    const opener = new SettingsOpener(loads, () => card, status);
    expect(await opener.open()).toBe(false);
    expect(status).toHaveBeenCalledWith("Einstellungen konnten nicht geladen werden: bundle settingscard: network down", true);
    expect(await opener.open("updates")).toBe(true);
    expect([loads.mock.calls.length, opened]).toEqual([2, ["updates"]]);
  });

  it("does not open a card that was closed while its bundle loaded", async () => {
    const load = deferred<SettingsModule>();
    const { card, opened } = fakeCard();
    const opener = new SettingsOpener(() => load.promise, () => card, () => {});
    const opening = opener.open();
    opener.close();
    load.resolve({} as SettingsModule);
    expect(await opening).toBe(false);
    expect([opened, opener.isOpen]).toEqual([[], false]);
  });
});
