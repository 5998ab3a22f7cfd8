// The page's single connection to the back end: bound calls, their replies
// and the back end's events share one loopback WebSocket. The back end
// checks the token in the first message and holds its events until the page
// says it has subscribed.

export interface BridgeAddress {
  ws: string;
  token: string;
}

// The part of a WebSocket this client uses, so tests can hand in a fake.
export interface SocketLike {
  send(data: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

export type ResizeEdge = "top" | "right" | "bottom" | "left";
export type WindowOp = "minimise" | "toggle-maximise" | "quit" | "drag" | "resize" | "keep-above" | "size" | "move";
export type BackendListener = (data: unknown) => void;

export const errNoAddress = "bridge: the page has no back-end address";
export const errClosed = "bridge: connection to the back end closed";

interface Pending {
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
}

export class BridgeClient {
  private socket: SocketLike | null = null;
  private open = false;
  private closed: Error | null = null;
  private nextId = 1;
  private readySent = false;
  private readonly pending = new Map<number, Pending>();
  // Messages written before the socket opened, sent right after the hello.
  private readonly outbox: string[] = [];
  private readonly listeners = new Map<string, Set<BackendListener>>();

  constructor(
    private readonly address: BridgeAddress | null,
    private readonly connect: SocketFactory,
  ) {}

  start(): void {
    if (this.socket || this.closed) return;
    if (!this.address) {
      this.shutDown(new Error(errNoAddress));
      return;
    }
    let socket: SocketLike;
    try {
      socket = this.connect(this.address.ws);
    } catch (err) {
      this.shutDown(err instanceof Error ? err : new Error(String(err)));
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.closed) return;
      this.open = true;
      socket.send(JSON.stringify({ t: "hello", token: this.address!.token }));
      for (const text of this.outbox.splice(0)) socket.send(text);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onclose = () => this.shutDown(new Error(errClosed));
  }

  // Calls a bound method with positional arguments; resolves with its JSON
  // result or rejects with an Error carrying exactly the back end's text.
  call<T = unknown>(method: string, args: readonly unknown[] = []): Promise<T> {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.send({ t: "call", id, method, args });
    });
  }

  // Subscribes to every delivery of a named event; returns the unsubscribe.
  on(name: string, listener: BackendListener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  }

  // Tells the back end to release the events it held back; once.
  ready(): void {
    if (this.readySent) return;
    this.readySent = true;
    this.send({ t: "ready" });
  }

  // `edge` carries the operation's argument: the edge of "resize", "on" or
  // "off" of "keep-above", "W,H" of "size", "X,Y" of "move".
  windowOp(op: WindowOp, edge?: string): void {
    this.send(edge ? { t: "window", op, edge } : { t: "window", op });
  }

  openURL(url: string): void {
    this.send({ t: "open-url", url });
  }

  private send(message: object): void {
    if (this.closed) return;
    const text = JSON.stringify(message);
    if (this.open && this.socket) this.socket.send(text);
    else this.outbox.push(text);
  }

  private receive(raw: unknown): void {
    if (typeof raw !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(raw);
    } catch {
      console.error("velmorane: unreadable message from the back end");
      return;
    }
    if (!msg || typeof msg !== "object") return;
    const m = msg as Record<string, unknown>;
    if (m.t === "reply" && typeof m.id === "number") {
      const waiting = this.pending.get(m.id);
      if (!waiting) return;
      this.pending.delete(m.id);
      if (typeof m.error === "string") waiting.reject(new Error(m.error));
      else waiting.resolve(m.result === undefined ? null : m.result);
    } else if (m.t === "event" && typeof m.name === "string") {
      this.dispatch(m.name, m.data === undefined ? null : m.data);
    }
  }

  private dispatch(name: string, data: unknown): void {
    const set = this.listeners.get(name);
    if (!set) return;
    // A failing handler must not keep the others from hearing the event.
    for (const listener of [...set]) {
      try {
        listener(data);
      } catch (err) {
        console.error(`velmorane: handler for "${name}" failed:`, err);
      }
    }
  }

  private shutDown(err: Error): void {
    if (this.closed) return;
    this.closed = err;
    this.open = false;
    this.outbox.length = 0;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(err);
  }
}

// Reads the back end's address: the desktop window injects it before the
// page's scripts run; headless runs pass it in the URL fragment, which is
// dropped at once so the token does not linger in the address or history.
export function readAddress(win: Window): BridgeAddress | null {
  const injected = (win as unknown as { __velmorane?: unknown }).__velmorane;
  if (injected && typeof injected === "object") {
    const { ws, token } = injected as Record<string, unknown>;
    if (typeof ws === "string" && typeof token === "string" && ws && token) return { ws, token };
  }
  const hash = win.location.hash;
  if (hash.length > 1) {
    const params = new URLSearchParams(hash.slice(1));
    const ws = params.get("ws");
    const token = params.get("token");
    if (ws !== null || token !== null) {
      win.history.replaceState(win.history.state, "", win.location.pathname + win.location.search);
    }
    if (ws && token) return { ws, token };
  }
  return null;
}
