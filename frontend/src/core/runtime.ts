// The desktop shell's page API: bound calls, back-end events and the window
// operations of the frameless window. One connection per page, made when
// this bundle loads; every bundle that imports it shares it.

import { BridgeClient, readAddress, type ResizeEdge, type SocketLike } from "./transport";

ensureModulePreloads(document);

const client = new BridgeClient(readAddress(window), (url) => new WebSocket(url) as unknown as SocketLike);
client.start();

export type { ResizeEdge };

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return client.call<T>(method, args);
}

// Subscribes to every delivery of a named back-end event.
export function onEvent(name: string, listener: (data: unknown) => void): () => void {
  return client.on(name, listener);
}

// The back end holds its events until the page has subscribed.
export function eventsReady(): void {
  client.ready();
}

export function minimise(): void {
  client.windowOp("minimise");
}

export function toggleMaximise(): void {
  client.windowOp("toggle-maximise");
}

export function quit(): void {
  client.windowOp("quit");
}

// Moves the window with the pointer that is down right now.
export function startDrag(): void {
  client.windowOp("drag");
}

// Resizes the window from one edge with the pointer that is down right now.
export function startResize(edge: ResizeEdge): void {
  client.windowOp("resize", edge);
}

// The overlay window's placement. Window managers on Wayland ignore both
// staying on top and positions.
export function keepAbove(on: boolean): void {
  client.windowOp("keep-above", on ? "on" : "off");
}

export function setSize(width: number, height: number): void {
  client.windowOp("size", `${Math.round(width)},${Math.round(height)}`);
}

export function moveTo(x: number, y: number): void {
  client.windowOp("move", `${Math.round(x)},${Math.round(y)}`);
}

// Opens a link in the system browser; the back end accepts http, https and
// mailto only.
export function openURL(url: string): void {
  client.openURL(url);
}

// Web views without module preloading would fetch the preloaded bundles only
// when the module graph reaches them; fetching them now fills the cache.
function ensureModulePreloads(doc: Document): void {
  const probe = doc.createElement("link");
  if (probe.relList?.supports?.("modulepreload")) return;
  for (const link of doc.querySelectorAll<HTMLLinkElement>('link[rel="modulepreload"]')) {
    void fetch(link.href, { credentials: "same-origin" }).catch(() => {});
  }
}
