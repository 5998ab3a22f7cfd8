// The back end's events; the page subscribes to each once, at start.

export const backendEvents = [
  "hostkey:confirm",
  "connection:progress",
  "app:open-local-shell",
  "localagent:event",
  "activity:open",
  "sftp:transfer",
  "shared-session:event",
  "vaults:changed",
  "account:browser-failed",
] as const;

export type BackendEvent = (typeof backendEvents)[number];
export type EventHandler = (data: unknown) => void | Promise<void>;
export type Subscribe = (name: string, listener: (data: unknown) => void) => () => void;

// Handlers are looked up at delivery time, so a view created later can take
// over its event. A handler that throws or rejects loses only that event.
export function subscribeBackendEvents(
  subscribe: Subscribe,
  handlerFor: (name: BackendEvent) => EventHandler | undefined,
  log: (...args: unknown[]) => void = (...args) => console.error(...args),
): () => void {
  const unsubscribes = backendEvents.map((name) =>
    subscribe(name, (data) => {
      const handler = handlerFor(name);
      if (!handler) return;
      try {
        const done = handler(data);
        if (done instanceof Promise) done.catch((err: unknown) => log(`velmorane: "${name}" failed:`, err));
      } catch (err) {
        log(`velmorane: "${name}" failed:`, err);
      }
    }),
  );
  return () => unsubscribes.forEach((off) => off());
}
