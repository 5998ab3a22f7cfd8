// Local coding-agent runs report through "localagent:event"; the tracker
// shows them and the console that started a run gets its events.

import type { ActivityTracker } from "./activity";

export interface LocalAgentEvent {
  requestId: string;
  provider: string;
  kind: string;
  [key: string]: unknown;
}

export type AgentListener = (event: LocalAgentEvent) => void;

interface RequestTab {
  target: string;
  label: string;
}

export function providerName(provider: string): string {
  return provider.toLowerCase() === "claude" ? "Claude" : "Codex";
}

export class AgentRequests {
  private readonly listeners = new Map<string, AgentListener>();
  private readonly tabs = new Map<string, RequestTab>();

  constructor(private readonly tracker: ActivityTracker) {}

  // A console listens for one request; a run started from a tab names the
  // tab's target and label so the tracker can lead back to it.
  subscribe(requestId: string, listener: AgentListener, tab?: RequestTab): () => void {
    this.listeners.set(requestId, listener);
    if (tab) this.tabs.set(requestId, { ...tab });
    return () => {
      if (this.listeners.get(requestId) === listener) this.listeners.delete(requestId);
    };
  }

  handle(event: LocalAgentEvent): void {
    const provider = providerName(event.provider);
    const tab = this.tabs.get(event.requestId);
    const id = tab ? `agent:${tab.target}` : `agent:request:${event.requestId}`;
    const title = tab?.label || provider;
    const fields = { kind: "agent" as const, title, target: tab?.target ?? "" };
    const ends = event.kind === "done" || event.kind === "cancelled";
    if (ends) {
      if (!this.tracker.get(id)) this.tracker.start(id, { ...fields, detail: `${provider} · Agent-Aufgabe` });
      if (event.kind === "done") this.tracker.finish(id, "success", `${provider} · Aufgabe abgeschlossen`);
      else this.tracker.finish(id, "cancelled", `${provider} · Aufgabe abgebrochen`);
    } else {
      const detail = event.kind === "approval" ? `${provider} · Wartet auf Freigabe` : `${provider} · Agent arbeitet`;
      this.tracker.start(id, { ...fields, detail });
    }
    this.listeners.get(event.requestId)?.(event);
    if (ends) this.tabs.delete(event.requestId);
  }
}

export function toLocalAgentEvent(data: unknown): LocalAgentEvent | null {
  if (!data || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (typeof d.requestId !== "string") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  return { ...d, requestId: d.requestId, provider: text(d.provider), kind: text(d.kind) };
}
