import { describe, expect, it, vi } from "vitest";
import { ActivityTracker } from "./activity";
import { AgentRequests, type LocalAgentEvent } from "./agentevents";

const ev = (requestId: string, kind: string, provider = "codex"): LocalAgentEvent => ({ requestId, provider, kind });

describe("AgentRequests", () => {
  it("tracks a run started from a tab under the tab's target and label, then forgets the tab", () => {
    const tracker = new ActivityTracker(() => 5);
    const agents = new AgentRequests(tracker);
    const listener = vi.fn();
    agents.subscribe("r1", listener, { target: "tab:t7", label: "web-01" });

    agents.handle(ev("r1", "message", "CLAUDE"));
    expect(tracker.get("agent:tab:t7")).toMatchObject({
      kind: "agent", title: "web-01", detail: "Claude · Agent arbeitet", state: "running", target: "tab:t7",
    });
    agents.handle(ev("r1", "approval", "claude"));
    expect(tracker.get("agent:tab:t7")?.detail).toBe("Claude · Wartet auf Freigabe");
    agents.handle(ev("r1", "done", "claude"));
    expect(tracker.get("agent:tab:t7")).toMatchObject({ state: "success", detail: "Claude · Aufgabe abgeschlossen" });
    expect(listener.mock.calls.map(([e]) => e.kind)).toEqual(["message", "approval", "done"]);

    agents.handle(ev("r1", "message"));
    expect(tracker.get("agent:request:r1")).toMatchObject({ title: "Codex", target: "" });
  });

  it.each([
    ["done", "success", "Codex · Aufgabe abgeschlossen"],
    ["cancelled", "cancelled", "Codex · Aufgabe abgebrochen"],
  ])("creates and finishes an item for a %s that nothing announced", (kind, state, detail) => {
    const tracker = new ActivityTracker();
    const finished = vi.fn();
    tracker.subscribe((_, item) => item && finished(item));
    new AgentRequests(tracker).handle(ev("r9", kind, "other"));
    expect(finished).toHaveBeenCalledWith(expect.objectContaining({ id: "agent:request:r9", title: "Codex", state, detail }));
  });
});
