// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SessionLog } from "../core/bindings.gen";
import { LogsPanel, type LogsPanelBindings } from "./logspanel";

afterEach(() => document.body.replaceChildren());

const row = (user: string, host: string, port: number, startedAt: string): SessionLog => ({ sessionId: "s1", host, port, user, startedAt, result: "closed" });

function panel(b: LogsPanelBindings) {
  const el = document.createElement("div");
  document.body.append(el);
  const status = vi.fn();
  const close = vi.fn();
  const p = new LogsPanel(el, b, status, close);
  const facts = () => Array.from(el.querySelectorAll(".settings-fact"), (f) => Array.from(f.children, (c) => c.textContent));
  const action = (text: string) => Array.from(el.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === text);
  return { p, el, status, close, facts, action };
}

const confirmBoxAnswer = async (yes: boolean) => {
  await vi.waitFor(() => expect(document.querySelector(".messagebox")).not.toBeNull());
  expect(document.querySelector(".messagebox-title")!.textContent).toBe("Lokale Logs löschen?");
  document.querySelector<HTMLButtonElement>(yes ? ".messagebox-action-danger" : ".messagebox-action-secondary")!.click();
};

describe("settings Logs panel", () => {
  it.each<[string, SessionLog[], string[][], boolean]>([
    ["no sessions", [], [["Gespeicherte Sitzungen", "0"], ["Letzte Sitzung", "Noch keine"]], true],
    [
      "two sessions, the newest named whatever the order",
      [row("deploy", "web", 22, "2024-05-01T10:00:00Z"), row("root", "db", 2222, "2024-06-01T10:00:00Z")],
      [["Gespeicherte Sitzungen", "2"], ["Letzte Sitzung", "root@db:2222"]],
      false,
    ],
  ])("shows the stored sessions with %s", async (_, rows, facts, clearDisabled) => {
    const t = panel({ SessionLogs: async () => rows, ClearSessionLogs: async () => {}, OpenVaultArea: () => {} });
    await t.p.load();
    expect(t.facts()).toEqual(facts);
    expect(t.action("Lokale Logs leeren")!.disabled).toBe(clearDisabled);
    // The target is the user's data, never translated.
    expect(t.el.querySelectorAll(".settings-fact")[1]!.querySelector("span")!.hasAttribute("data-i18n-skip")).toBe(rows.length > 0);
  });

  it("clears the local logs after the question and shows them again", async () => {
    let rows = [row("deploy", "web", 22, "2024-05-01T10:00:00Z")];
    const clear = vi.fn(async () => {
      rows = [];
    });
    const t = panel({ SessionLogs: async () => rows, ClearSessionLogs: clear, OpenVaultArea: () => {} });
    await t.p.load();
    t.action("Lokale Logs leeren")!.click();
    await confirmBoxAnswer(false);
    await Promise.resolve();
    expect(clear).not.toHaveBeenCalled();
    t.action("Lokale Logs leeren")!.click();
    await confirmBoxAnswer(true);
    await vi.waitFor(() => expect(t.facts()[0]).toEqual(["Gespeicherte Sitzungen", "0"]));
    expect(clear).toHaveBeenCalledTimes(1);
  });

  it("reports a failed clearing, and opens the vault tab's logs after closing the card", async () => {
    const open = vi.fn();
    const t = panel({ SessionLogs: async () => [row("a", "b", 22, "2024-05-01T10:00:00Z")], ClearSessionLogs: () => Promise.reject(new Error("disk full")), OpenVaultArea: open });
    await t.p.load();
    t.action("Lokale Logs leeren")!.click();
    await confirmBoxAnswer(true);
    await vi.waitFor(() => expect(t.status).toHaveBeenCalledWith("Logs konnten nicht geleert werden: disk full", true));
    t.action("Logs öffnen")!.click();
    expect(t.close).toHaveBeenCalled();
    expect(open).toHaveBeenCalledWith("logs");
  });

  it("shows a failed load in place of the facts and buttons", async () => {
    const t = panel({ SessionLogs: () => Promise.reject(new Error("vault: locked")), ClearSessionLogs: async () => {}, OpenVaultArea: () => {} });
    await t.p.load();
    expect(t.facts()).toEqual([]);
    expect(t.el.querySelectorAll("button")).toHaveLength(0);
    expect(t.el.querySelector(".settings-error")!.textContent).toBe("vault: locked");
  });
});
