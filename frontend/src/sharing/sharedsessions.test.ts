// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SharedSessionJoin } from "../core/bindings.gen";
import type { TabItem, TerminalTab } from "../frame/tabs";
import { SharedSessions, type SharedBindings } from "./sharedsessions";

type ShareState = [state: string, allowed?: boolean, paused?: boolean];

function terminalItem(key: string, label: string): TabItem & { value: TerminalTab; states: ShareState[] } {
  const states: ShareState[] = [];
  const value = {
    kind: "terminal",
    sessionId: `s-${key}`,
    workspace: { setShareState: (...s: ShareState) => states.push(s) },
  } as unknown as TerminalTab;
  return { key, label, target: "", closable: true, value, states };
}

const joinAnswer: SharedSessionJoin = { sessionId: "shared-3", wsUrl: "ws://x", token: "t", shareId: "SHARE-2", participant: "me", viewOnly: true };

describe("shared sessions in the window", () => {
  let items: Array<ReturnType<typeof terminalItem>>;
  let active: string | null;
  let status: Array<[string, boolean | undefined]>;
  let timers: Array<[() => void, number]>;
  let b: { [K in keyof SharedBindings]: ReturnType<typeof vi.fn> };
  let opened: (TabItem & { states: ShareState[] }) | null;
  let shared: SharedSessions;

  const card = () => document.querySelector<HTMLElement>(".shared-session-card")!;
  const click = (text: string) => {
    const el = [...card().querySelectorAll("button")].find((x) => x.textContent?.includes(text));
    if (!el) throw new Error(`no button "${text}" in ${card().textContent}`);
    el.click();
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));

  beforeEach(() => {
    document.body.replaceChildren();
    localStorage.clear();
    items = [terminalItem("a", "web-01")];
    active = "a";
    status = [];
    timers = [];
    opened = null;
    b = {
      StartSharedSession: vi.fn(async () => ({ shareId: "share-1", code: "vl1.code", expiresAt: "2026-12-18T09:00:00Z" })),
      StopSharedSession: vi.fn(async () => undefined),
      AnswerSharedSessionControl: vi.fn(async () => undefined),
      RequestSharedSessionControl: vi.fn(async () => undefined),
      JoinSharedSession: vi.fn(async () => joinAnswer),
      ClipboardWriteText: vi.fn(async () => undefined),
    };
    shared = new SharedSessions(document.body, {
      bindings: b as unknown as SharedBindings,
      tabs: {
        active: () => items.find((i) => i.key === active),
        get: (k) => items.find((i) => i.key === k),
        all: () => items,
      },
      status: (text, error) => status.push([text, error]),
      openViewer: async (connect) => {
        try {
          await connect(80, 24);
        } catch (err) {
          status.push([`Fehler: ${(err as Error).message}`, true]);
          return null;
        }
        const item = terminalItem("v", "Shared Session");
        items.push(item);
        opened = item;
        return item;
      },
      setTimeout: (run, ms) => timers.push([run, ms]),
      now: () => 1000,
    });
  });

  it("shares the selected terminal, manages the share and stops it", async () => {
    shared.open();
    const share = card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!;
    expect(share.disabled).toBe(false);
    expect(share.textContent).toContain("Selected: web-01");
    share.click();
    await settle();
    expect(b.StartSharedSession).toHaveBeenCalledWith("s-a");
    expect(items[0]!.states).toEqual([["hosting"]]);
    expect(card().querySelector<HTMLTextAreaElement>(".shared-session-code")!.value).toBe("vl1.code");
    expect(card().querySelector(".shared-session-control-empty")).not.toBeNull();

    // A second share action on a hosting tab opens its card, no new share.
    shared.open();
    expect(card().textContent).toContain("Manage active share");
    card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!.click();
    await settle();
    expect(b.StartSharedSession).toHaveBeenCalledTimes(1);

    click("Copy code");
    await settle();
    expect(b.ClipboardWriteText).toHaveBeenCalledWith("vl1.code");
    expect(document.querySelector(".shared-session-backdrop")!.hasAttribute("hidden")).toBe(true);

    // A failed stop leaves the card open with the reason.
    shared.open();
    card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!.click();
    await settle();
    b.StopSharedSession.mockRejectedValueOnce(new Error("shared session: share is unavailable"));
    click("Stop sharing");
    await settle();
    const error = card().querySelector<HTMLElement>(".shared-session-error")!;
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe("shared session: share is unavailable");
    click("Stop sharing");
    await settle();
    expect(items[0]!.value.hostedShare).toBeNull();
    expect(items[0]!.states.at(-1)).toEqual(["off"]);
    expect(status.at(-1)).toEqual(["Shared Session beendet.", undefined]);
  });

  it("answers viewers as the events arrive, and only for shares it hosts", async () => {
    items[0]!.value.hostedShare = { shareId: "share-1", code: "c", expiresAt: "", participants: [] };
    shared.handle({ shareId: "share-1", participant: "v1", name: "<b>Bob</b>", kind: "joined" });
    expect(items[0]!.value.hostedShare.participants).toEqual([{ id: "v1", name: "<b>Bob</b>", allowed: false }]);
    expect(status.at(-1)).toEqual(["<b>Bob</b> sieht jetzt die Shared Session.", undefined]);

    shared.handle({ shareId: "other", participant: "v1", kind: "control-request" });
    expect(document.querySelector(".shared-session-backdrop")!.hasAttribute("hidden")).toBe(true);

    // The name is the event's, else the one it joined with; always text.
    shared.handle({ shareId: "share-1", participant: "v1", kind: "control-request" });
    expect(card().querySelector(".shared-session-intro")!.textContent).toBe("<b>Bob</b> wants to send input to this session.");
    expect(card().querySelector("b")).toBeNull();
    click("Allow");
    await settle();
    expect(b.AnswerSharedSessionControl).toHaveBeenCalledWith("share-1", "v1", true);
    expect(items[0]!.value.hostedShare.participants[0]!.allowed).toBe(true);

    // The host card lists who may type, and withdraws it.
    shared.open();
    card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!.click();
    await settle();
    expect(card().querySelector(".shared-session-control-row")!.textContent).toContain("<b>Bob</b>");
    click("Revoke control");
    await settle();
    expect(b.AnswerSharedSessionControl).toHaveBeenLastCalledWith("share-1", "v1", false);
    expect(status.at(-1)).toEqual(["Steuerung wurde entzogen.", undefined]);
    expect(card().querySelector(".shared-session-control-empty")).not.toBeNull();

    shared.handle({ shareId: "share-1", kind: "ended" });
    expect(items[0]!.value.hostedShare).toBeNull();
    expect(items[0]!.states.at(-1)).toEqual(["off"]);
  });

  it("joins as a viewer and follows the owner's decisions and activity", async () => {
    active = null;
    shared.open();
    const share = card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!;
    expect(share.disabled).toBe(true);
    expect(share.textContent).toContain("Open or select a terminal first.");
    card().querySelector<HTMLButtonElement>('[data-shared-action="join"]')!.click();
    await settle();

    // Blank does nothing; a refused code keeps the entry open with the reason.
    const code = card().querySelector<HTMLTextAreaElement>(".shared-session-code")!;
    code.value = "   ";
    click("Join");
    expect(b.JoinSharedSession).not.toHaveBeenCalled();
    b.JoinSharedSession.mockRejectedValueOnce(new Error("shared session: invalid invitation code"));
    code.value = " vl1.bad \n";
    click("Join");
    await settle();
    await settle();
    expect(b.JoinSharedSession).toHaveBeenCalledWith("vl1.bad", 80, 24);
    expect(status.at(-1)).toEqual(["Fehler: shared session: invalid invitation code", true]);
    expect(card().querySelector(".shared-session-error")!.textContent).toBe("Shared Session konnte nicht geöffnet werden.");
    click("Join");
    await settle();
    await settle();
    expect(document.querySelector(".shared-session-backdrop")!.hasAttribute("hidden")).toBe(true);
    const viewer = opened!;
    expect((viewer.value as TerminalTab).sharedViewer).toEqual({ shareId: "SHARE-2", participant: "me", allowed: false });
    expect(viewer.states).toEqual([["viewer", false]]);
    expect(status.at(-1)).toEqual(["Shared Session geöffnet · Nur ansehen.", undefined]);

    // Owner activity means nothing without control.
    shared.handle({ shareId: "SHARE-2", participant: "me", kind: "owner-active", waitMillis: 3000 });
    expect(viewer.states).toHaveLength(1);
    // The share action of a viewer asks for control.
    shared.open(viewer.key);
    expect(card().textContent).toContain("Request terminal control");
    card().querySelector<HTMLButtonElement>('[data-shared-action="share"]')!.click();
    await settle();
    expect(b.RequestSharedSessionControl).toHaveBeenCalledWith("SHARE-2", "me", "Teilnehmer");

    shared.handle({ shareId: "SHARE-2", participant: "someone-else", kind: "control-decision", allowed: true });
    expect(viewer.states).toHaveLength(1);
    shared.handle({ shareId: "SHARE-2", participant: "me", kind: "control-decision", allowed: true });
    expect(viewer.states.at(-1)).toEqual(["viewer", true]);

    // A window longer than the owner's own is held to 5 s.
    shared.handle({ shareId: "SHARE-2", participant: "me", kind: "owner-active", waitMillis: 7000 });
    expect(viewer.states.at(-1)).toEqual(["viewer", true, true]);
    expect(timers.at(-1)![1]).toBe(5050);
    timers.at(-1)![0]();
    expect(viewer.states.at(-1)).toEqual(["viewer", true]);

    // A refusal after a grant withdraws control and the waiting state.
    shared.handle({ shareId: "SHARE-2", participant: "me", kind: "owner-active", waitMillis: 2000 });
    const pending = timers.at(-1)![0];
    shared.handle({ shareId: "SHARE-2", participant: "me", kind: "control-decision" });
    expect(viewer.states.at(-1)).toEqual(["viewer", false]);
    expect(status.at(-1)).toEqual(["Steuerungsanfrage wurde abgelehnt.", true]);
    pending();
    expect(viewer.states.at(-1)).toEqual(["viewer", false]);
    expect((viewer.value as TerminalTab).sharedViewer?.ownerActiveUntil).toBeUndefined();
  });
});
