import { describe, expect, it, vi } from "vitest";
import { asList } from "./lists";
import { BridgeClient, errClosed, errNoAddress, readAddress, type SocketLike } from "./transport";

class FakeSocket implements SocketLike {
  sent: unknown[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  opened() {
    this.onopen?.({});
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  }
  closed() {
    this.onclose?.({});
  }
}

function connected() {
  const socket = new FakeSocket();
  const client = new BridgeClient({ ws: "ws://127.0.0.1:1/", token: "ab12" }, () => socket);
  client.start();
  return { socket, client };
}

describe("BridgeClient", () => {
  it("says hello first, then sends what was queued before the socket opened, in order", async () => {
    const { socket, client } = connected();
    const platform = client.call("Platform");
    client.ready();
    client.windowOp("resize", "left");
    client.openURL("https://example.invalid/");
    expect(socket.sent).toEqual([]);
    socket.opened();
    expect(socket.sent).toEqual([
      { t: "hello", token: "ab12" },
      { t: "call", id: 1, method: "Platform", args: [] },
      { t: "ready" },
      { t: "window", op: "resize", edge: "left" },
      { t: "open-url", url: "https://example.invalid/" },
    ]);
    client.ready();
    client.windowOp("minimise");
    expect(socket.sent.slice(5)).toEqual([{ t: "window", op: "minimise" }]);
    socket.deliver({ t: "reply", id: 1, result: { os: "linux" } });
    await expect(platform).resolves.toEqual({ os: "linux" });
  });

  it("matches replies to calls by id whatever their order, and rejects with the exact error text", async () => {
    const { socket, client } = connected();
    socket.opened();
    const a = client.call("A", [1, "x"]);
    const b = client.call("B");
    const c = client.call("C");
    expect(socket.sent.slice(1)).toEqual([
      { t: "call", id: 1, method: "A", args: [1, "x"] },
      { t: "call", id: 2, method: "B", args: [] },
      { t: "call", id: 3, method: "C", args: [] },
    ]);
    socket.deliver({ t: "reply", id: 3, error: "Error: vault: locked" });
    socket.deliver({ t: "reply", id: 1, result: "first" });
    socket.deliver({ t: "reply", id: 2, result: null });
    socket.deliver({ t: "reply", id: 2, result: "a late duplicate is ignored" });
    socket.deliver({ t: "reply", id: 99, result: "unknown ids are ignored" });
    socket.deliver("not json");
    await expect(a).resolves.toBe("first");
    await expect(b).resolves.toBeNull();
    await expect(c).rejects.toThrow(new Error("Error: vault: locked"));
    const err = (await c.catch((e: unknown) => e)) as Error;
    expect(err.message).toBe("Error: vault: locked");
  });

  it("fails pending and later calls once the connection is gone", async () => {
    const { socket, client } = connected();
    socket.opened();
    const pending = client.call("Slow");
    socket.closed();
    await expect(pending).rejects.toThrow(errClosed);
    await expect(client.call("Later")).rejects.toThrow(errClosed);
    const sentBefore = socket.sent.length;
    client.windowOp("quit");
    expect(socket.sent.length).toBe(sentBefore);
  });

  it("fails calls at once when the page has no address", async () => {
    const factory = vi.fn();
    const client = new BridgeClient(null, factory);
    client.start();
    expect(factory).not.toHaveBeenCalled();
    await expect(client.call("Platform")).rejects.toThrow(errNoAddress);
  });

  it("hands each event to every listener of its name, even when one of them throws", () => {
    const { socket, client } = connected();
    socket.opened();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    client.on("vaults:changed", () => {
      throw new Error("boom");
    });
    const off = client.on("vaults:changed", (d) => seen.push(["second", d]));
    client.on("connection:progress", (d) => seen.push(["progress", d]));
    socket.deliver({ t: "event", name: "vaults:changed", data: null });
    socket.deliver({ t: "event", name: "vaults:changed" });
    socket.deliver({ t: "event", name: "connection:progress", data: { traceId: "t", stage: "resolving" } });
    off();
    socket.deliver({ t: "event", name: "vaults:changed", data: null });
    expect(seen).toEqual([
      ["second", null],
      ["second", null],
      ["progress", { traceId: "t", stage: "resolving" }],
    ]);
    expect(error).toHaveBeenCalledTimes(3);
    error.mockRestore();
  });
});

describe("readAddress", () => {
  function fakeWindow(hash: string, injected?: unknown) {
    const replaceState = vi.fn();
    const win = {
      __velmorane: injected,
      location: { hash, pathname: "/", search: "" },
      history: { state: null, replaceState },
    } as unknown as Window;
    return { win, replaceState };
  }

  it("prefers the address the window injected", () => {
    const { win, replaceState } = fakeWindow("", { ws: "ws://127.0.0.1:5/", token: "aa" });
    expect(readAddress(win)).toEqual({ ws: "ws://127.0.0.1:5/", token: "aa" });
    expect(replaceState).not.toHaveBeenCalled();
  });

  it("reads the fragment of a headless page and drops it from the address", () => {
    const { win, replaceState } = fakeWindow("#ws=ws%3A%2F%2F127.0.0.1%3A4321%2F&token=00ff");
    expect(readAddress(win)).toEqual({ ws: "ws://127.0.0.1:4321/", token: "00ff" });
    expect(replaceState).toHaveBeenCalledWith(null, "", "/");
  });

  it.each([["#"], [""], ["#token="], ["#ws=ws%3A%2F%2Fx"]])("has no address for fragment %j", (hash) => {
    expect(readAddress(fakeWindow(hash).win)).toBeNull();
  });
});

describe("asList", () => {
  it.each([
    [null, []],
    [undefined, []],
    [[], []],
    [["a", ""], ["a", ""]],
    ["not a list", []],
  ])("%j gives %j", (value, want) => {
    expect(asList(value)).toEqual(want);
  });
});
