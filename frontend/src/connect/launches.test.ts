import { describe, expect, it, vi } from "vitest";
import { LocalShellLaunches } from "./launches";

describe("LocalShellLaunches", () => {
  it("opens the taken folders in order, one request after the other", async () => {
    const queue = [["/a", ""], null, ["/b"]];
    const steps: string[] = [];
    const take = async () => {
      steps.push("take");
      return queue.shift();
    };
    const launches = new LocalShellLaunches(take, vi.fn());
    launches.opener = async (folder) => {
      await new Promise((r) => setTimeout(r, 5));
      steps.push(`open ${folder}`);
    };
    void launches.request();
    void launches.request();
    await launches.request();
    expect(steps).toEqual(["take", "open /a", "open ", "take", "take", "open /b"]);
  });

  it("reports a failing take or opener and goes on with the next request", async () => {
    const status = vi.fn();
    const take = vi
      .fn<() => Promise<unknown>>()
      .mockRejectedValueOnce(new Error("bridge: connection to the back end closed"))
      // Behind the lock the queue stays where it is, without a word: the
      // unlock asks again.
      .mockRejectedValueOnce(new Error("account: interface is locked"))
      .mockResolvedValueOnce(["/x"])
      .mockResolvedValueOnce(["/y"]);
    const launches = new LocalShellLaunches(take, status);
    launches.opener = async (folder) => {
      if (folder === "/x") throw new Error("local shell: start failed");
    };
    for (let i = 0; i < 4; i++) await launches.request();
    expect(status.mock.calls).toEqual([
      ["Ordner aus dem Dateimanager konnte nicht geöffnet werden: bridge: connection to the back end closed", true],
      ["Ordner aus dem Dateimanager konnte nicht geöffnet werden: local shell: start failed", true],
    ]);
  });

  it("names the folders it could not open while nothing opens local shells", async () => {
    const status = vi.fn();
    const launches = new LocalShellLaunches(async () => ["/srv/data", ""], status);
    await launches.request();
    expect(status).toHaveBeenCalledWith(
      'Ordner aus dem Dateimanager konnte nicht geöffnet werden: local shell: not available in this build: "/srv/data", ""',
      true,
    );
    const quiet = new LocalShellLaunches(async () => null, status);
    await quiet.request();
    expect(status).toHaveBeenCalledTimes(1);
  });
});
