import { describe, expect, it, vi } from "vitest";
import { VaultRefresh } from "./vaultrefresh";

// A refresh that stays running until the test lets it finish.
function gatedRefresh() {
  const gates: Array<() => void> = [];
  const refresh = vi.fn(() => new Promise<void>((resolve) => gates.push(resolve)));
  const release = async () => {
    gates.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { refresh, release };
}

describe("VaultRefresh", () => {
  it("answers any number of changes during one refresh with exactly one more", async () => {
    const { refresh, release } = gatedRefresh();
    const loop = new VaultRefresh(refresh);
    loop.changed();
    expect(refresh).toHaveBeenCalledTimes(1);
    for (let i = 0; i < 10; i++) loop.changed();
    expect(refresh).toHaveBeenCalledTimes(1);
    await release();
    expect(refresh).toHaveBeenCalledTimes(2);
    await release();
    await loop.idle();
    expect(refresh).toHaveBeenCalledTimes(2);

    loop.changed();
    expect(refresh).toHaveBeenCalledTimes(3);
    await release();
    await loop.idle();
  });

  it("logs a failed refresh and keeps serving later changes", async () => {
    const log = vi.fn();
    const refresh = vi
      .fn<() => Promise<void>>()
      .mockRejectedValueOnce(new Error("vault: locked"))
      .mockResolvedValue(undefined);
    const loop = new VaultRefresh(refresh, log);
    loop.changed();
    await loop.idle();
    expect(log).toHaveBeenCalledWith("velmorane: synchronisierten Vault-Zustand nicht geladen:", new Error("vault: locked"));
    loop.changed();
    await loop.idle();
    expect(refresh).toHaveBeenCalledTimes(2);
  });
});
