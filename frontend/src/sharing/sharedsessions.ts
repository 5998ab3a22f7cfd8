// Shared terminals as the window drives them: the entry points open the
// card for a tab, each terminal tab keeps what it shares or views, the back
// end's "shared-session:event" moves that state, and the tab's share button
// shows it.

import type { SharedSessionEvent, SharedSessionInfo, SharedSessionJoin } from "../core/bindings.gen";
import { errorText, type StatusFn } from "../core/status";
import type { HostedParticipant, TabItem, TerminalTab } from "../frame/tabs";
import { SharedSessionCard } from "./sharedcard";

export interface SharedBindings {
  StartSharedSession(sessionId: string): Promise<SharedSessionInfo>;
  StopSharedSession(shareId: string): Promise<unknown>;
  AnswerSharedSessionControl(shareId: string, viewerId: string, allowed: boolean): Promise<unknown>;
  RequestSharedSessionControl(shareId: string, participant: string, name: string): Promise<unknown>;
  JoinSharedSession(code: string, cols: number, rows: number): Promise<SharedSessionJoin>;
  ClipboardWriteText(text: string): Promise<unknown>;
}

export interface SharedTabs {
  active(): TabItem | undefined;
  get(key: string): TabItem | undefined;
  all(): TabItem[];
}

export interface SharedSessionsOptions {
  bindings: SharedBindings;
  tabs: SharedTabs;
  status: StatusFn;
  // Opens a terminal tab through the common road with this connect call;
  // null when it yielded no tab (the road has reported why).
  openViewer(connect: (cols: number, rows: number) => Promise<SharedSessionJoin>): Promise<TabItem | null>;
  setTimeout?: (run: () => void, ms: number) => unknown;
  now?: () => number;
}

// A granted viewer's keystrokes wait this long after the owner's last one.
const maxOwnerWaitMs = 5000;
// The button's paused look ends a moment after the owner's window, so that
// a keystroke it invites is not swallowed at its very end.
const ownerWaitGraceMs = 50;

export class SharedSessions {
  readonly card: SharedSessionCard;
  // Display names by viewer id, from "joined".
  private readonly names = new Map<string, string>();

  constructor(
    root: HTMLElement,
    private readonly o: SharedSessionsOptions,
  ) {
    this.card = new SharedSessionCard(root);
  }

  // The hub for the given terminal tab, or for the active tab.
  open(tabKey?: string): void {
    const item = tabKey ? this.o.tabs.get(tabKey) : this.o.tabs.active();
    const tab = item?.value.kind === "terminal" ? (item.value as TerminalTab) : null;
    const mode = !tab ? undefined : tab.hostedShare ? "hosting" : tab.sharedViewer ? "viewer" : "terminal";
    this.card.openHub({
      ...(item && tab ? { activeTerminal: item.label, onShare: () => this.share(item.key) } : {}),
      ...(mode ? { mode } : {}),
      onJoin: (code) => this.join(code),
    });
  }

  private async share(key: string): Promise<void> {
    const tab = this.terminal(key);
    if (!tab) return;
    const { bindings, status } = this.o;
    try {
      const viewer = tab.sharedViewer;
      if (viewer) {
        if (viewer.allowed) {
          status("Die Steuerung dieser Shared Session ist bereits freigegeben.");
          return;
        }
        await bindings.RequestSharedSessionControl(viewer.shareId, viewer.participant, "Teilnehmer");
        status("Steuerung wurde beim Host angefragt.");
        return;
      }
      if (!tab.hostedShare) {
        const info = await bindings.StartSharedSession(tab.sessionId);
        tab.hostedShare = { shareId: info.shareId, code: info.code, expiresAt: String(info.expiresAt), participants: [] };
        tab.workspace?.setShareState?.("hosting");
      }
      this.openHost(key);
    } catch (err) {
      status(errorText(err), true);
    }
  }

  private openHost(key: string): void {
    const tab = this.terminal(key);
    const share = tab?.hostedShare;
    if (!tab || !share) return;
    const { bindings, status } = this.o;
    this.card.openHost(
      share,
      async () => {
        await bindings.ClipboardWriteText(share.code);
        this.card.close();
      },
      async () => {
        await bindings.StopSharedSession(share.shareId);
        this.forgetShare(share.shareId);
        status("Shared Session beendet.");
        this.card.close();
      },
      async (p: HostedParticipant) => {
        await bindings.AnswerSharedSessionControl(share.shareId, p.id, false);
        p.allowed = false;
        status("Steuerung wurde entzogen.");
        if (tab.hostedShare === share) this.openHost(key);
      },
    );
  }

  private async join(code: string): Promise<void> {
    let joined: SharedSessionJoin | null = null;
    const item = await this.o.openViewer(async (cols, rows) => (joined = await this.o.bindings.JoinSharedSession(code, cols, rows)));
    const tab = item?.value.kind === "terminal" ? (item.value as TerminalTab) : null;
    const answer = joined as SharedSessionJoin | null;
    if (!tab || !answer) throw new Error("Shared Session konnte nicht geöffnet werden.");
    tab.sharedViewer = { shareId: answer.shareId, participant: answer.participant, allowed: false };
    tab.workspace?.setShareState?.("viewer", false);
    this.o.status("Shared Session geöffnet · Nur ansehen.");
  }

  handle(data: unknown): void {
    const e = data as Partial<SharedSessionEvent> | null;
    if (!e || typeof e.shareId !== "string" || typeof e.kind !== "string") return;
    if (e.kind === "ended") return this.forgetShare(e.shareId);
    if (!e.participant) return;
    const name = typeof e.name === "string" ? e.name : "";
    switch (e.kind) {
      case "joined":
        return this.joined(e.shareId, e.participant, name);
      case "control-request":
        return this.controlRequest(e.shareId, e.participant, name);
      case "control-decision":
        return this.decision(e.participant, e.allowed === true);
      case "owner-active":
        return this.ownerActive(e.participant, e.waitMillis);
    }
  }

  private joined(shareId: string, viewerId: string, name: string): void {
    const shown = name || "Teilnehmer";
    this.names.set(viewerId, shown);
    const share = this.hosting(shareId)?.hostedShare;
    if (share) {
      const known = share.participants.find((p) => p.id === viewerId);
      if (known) known.name = shown;
      else share.participants.push({ id: viewerId, name: shown, allowed: false });
    }
    this.o.status(`${name || "Ein Teilnehmer"} sieht jetzt die Shared Session.`);
  }

  private controlRequest(shareId: string, viewerId: string, name: string): void {
    const tab = this.hosting(shareId);
    if (!tab) return;
    const shown = name || this.names.get(viewerId) || "Ein Teilnehmer";
    this.card.openControlRequest(shown, async (allowed) => {
      await this.o.bindings.AnswerSharedSessionControl(shareId, viewerId, allowed);
      const share = tab.hostedShare;
      if (!share || share.shareId !== shareId) return;
      const known = share.participants.find((p) => p.id === viewerId);
      if (known) known.allowed = allowed;
      else share.participants.push({ id: viewerId, name: this.names.get(viewerId) ?? shown, allowed });
    });
  }

  private decision(participant: string, allowed: boolean): void {
    const tab = this.viewing(participant);
    const viewer = tab?.sharedViewer;
    if (!tab || !viewer) return;
    viewer.allowed = allowed;
    if (!allowed) delete viewer.ownerActiveUntil;
    tab.workspace?.setShareState?.("viewer", allowed);
    if (allowed) this.o.status("Steuerung der Shared Session wurde freigegeben.");
    else this.o.status("Steuerungsanfrage wurde abgelehnt.", true);
  }

  private ownerActive(participant: string, waitMillis: unknown): void {
    const tab = this.viewing(participant);
    const viewer = tab?.sharedViewer;
    if (!tab || !viewer?.allowed) return;
    const asked = typeof waitMillis === "number" && Number.isFinite(waitMillis) ? waitMillis : 0;
    const wait = Math.min(Math.max(asked, 0), maxOwnerWaitMs);
    const until = (this.o.now ?? Date.now)() + wait;
    viewer.ownerActiveUntil = until;
    tab.workspace?.setShareState?.("viewer", true, true);
    this.o.status("Host ist aktiv · Eingabe 5 Sekunden nach der letzten Host-Eingabe wieder möglich.");
    (this.o.setTimeout ?? setTimeout)(() => {
      if (tab.sharedViewer !== viewer || !viewer.allowed || viewer.ownerActiveUntil !== until) return;
      delete viewer.ownerActiveUntil;
      tab.workspace?.setShareState?.("viewer", true);
    }, wait + ownerWaitGraceMs);
  }

  private forgetShare(shareId: string): void {
    for (const item of this.o.tabs.all()) {
      const tab = item.value.kind === "terminal" ? (item.value as TerminalTab) : null;
      if (tab?.hostedShare?.shareId !== shareId) continue;
      tab.hostedShare = null;
      tab.workspace?.setShareState?.("off");
    }
  }

  private terminal(key: string): TerminalTab | null {
    const item = this.o.tabs.get(key);
    return item?.value.kind === "terminal" ? (item.value as TerminalTab) : null;
  }

  private hosting(shareId: string): TerminalTab | null {
    for (const item of this.o.tabs.all()) {
      if (item.value.kind === "terminal" && item.value.hostedShare?.shareId === shareId) return item.value;
    }
    return null;
  }

  private viewing(participant: string): TerminalTab | null {
    for (const item of this.o.tabs.all()) {
      if (item.value.kind === "terminal" && item.value.sharedViewer?.participant === participant) return item.value;
    }
    return null;
  }
}
