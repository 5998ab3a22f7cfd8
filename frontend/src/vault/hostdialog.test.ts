// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { HostDialog } from "./hostdialog";
import { emptyHostForm } from "./hostform";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function dialog() {
  const host = document.createElement("div");
  document.body.append(host);
  const saves: Array<ReturnType<typeof deferred>> = [];
  const d = new HostDialog(host, {
    onSave: () => {
      const run = deferred();
      saves.push(run);
      return run.promise;
    },
    onDelete: async () => {},
    onAgentStatus: async () => ({ available: true, keyCount: 0, keys: [], message: "" }),
  });
  const open = () =>
    d.open({ values: { ...emptyHostForm(), host: "h", user: "u" }, groups: [], identities: [], hosts: [], credentials: { password: "typed", passphrase: "" }, keys: [], tags: [], snippets: [] });
  const field = (name: string) => host.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
  const save = () => host.querySelector<HTMLButtonElement>(".dialog-save")!.click();
  return { d, host, saves, open, field, save };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("host dialog", () => {
  it("takes the handed secret once and keeps the error of a failed save without its prefix", async () => {
    const { saves, open, field, save, host } = dialog();
    open();
    expect(field("password").value).toBe("typed");
    save();
    save();
    expect(saves).toHaveLength(1);
    saves[0]!.reject(new Error("Error: vault: locked"));
    await settle();
    expect(host.querySelector(".dialog-error")!.textContent).toBe("vault: locked");
    expect(field("host").value).toBe("h");
    expect(field("password").value).toBe("");
  });

  it("ignores a result that arrives after the dialog was opened again", async () => {
    const { d, saves, open, save, host } = dialog();
    open();
    save();
    open();
    saves[0]!.reject(new Error("late"));
    await settle();
    expect(d.isOpen()).toBe(true);
    expect(host.querySelector(".dialog-error")).toBeNull();
  });
});
