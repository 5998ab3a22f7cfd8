// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { SavedHost } from "../core/bindings.gen";
import { THEME_ORDER, THEMES } from "../terminal/appearance";
import { HostDialog } from "./hostdialog";
import { emptyHostForm, type HostFormValues } from "./hostform";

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
  const saved: HostFormValues[] = [];
  const d = new HostDialog(host, {
    onSave: (values) => {
      saved.push(values);
      const run = deferred();
      saves.push(run);
      return run.promise;
    },
    onDelete: async () => {},
    onAgentStatus: async () => ({ available: true, keyCount: 0, keys: [], message: "" }),
  });
  const open = (values: Partial<HostFormValues> = {}, hosts: SavedHost[] = []) =>
    d.open({ values: { ...emptyHostForm(), host: "h", user: "u", ...values }, groups: [], identities: [], hosts, credentials: { password: "typed", passphrase: "" }, keys: [], tags: [], snippets: [] });
  const field = (name: string) => host.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
  const save = () => host.querySelector<HTMLButtonElement>(".dialog-save")!.click();
  // Each section's title and its summary, as the user reads them.
  const sections = () =>
    Array.from(host.querySelectorAll<HTMLElement>("details.dialog-section > summary"), (s) => [
      s.querySelector(".dialog-section-title")?.textContent,
      s.querySelector(".dialog-section-summary")?.textContent,
    ]);
  return { d, host, saves, saved, open, field, save, sections };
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

  it("offers every theme by its label, keeps a host's theme on save and shows the pick in the summary", async () => {
    const { host, saved, open, field, save, sections } = dialog();
    open({ uuid: "u1", label: "web", terminalTheme: "nord" });
    const theme = host.querySelector<HTMLSelectElement>('select[name="terminalTheme"]')!;
    expect(Array.from(theme.options, (o) => o.value)).toEqual(["", ...THEME_ORDER]);
    expect(theme.selectedOptions[0]!.textContent).toBe("Nord");
    expect(host.querySelectorAll(".host-theme-gallery .terminal-theme-preview")).toHaveLength(THEME_ORDER.length);
    expect(sections()[0]).toEqual(["Darstellung", "Nord"]);
    save();
    expect(saved[0]!.terminalTheme).toBe("nord");

    host.querySelector<HTMLButtonElement>('.host-theme[data-theme="dracula"]')!.click();
    expect([field("terminalTheme").value, sections()[0]![1]]).toEqual(["dracula", THEMES.get("dracula")!.label]);
    theme.value = "";
    theme.dispatchEvent(new Event("change"));
    expect(host.querySelector(".host-theme.active")?.getAttribute("data-theme")).toBe("");
    expect(sections()[0]![1]).toBe("Globale Darstellung");
  });

  it("titles its sections and follows the chosen jump host in the routing summary", () => {
    const { host, open, field, sections } = dialog();
    const bastion = { uuid: "j1", vaultId: "v", label: "bastion", host: "b", port: 22, user: "u" } as SavedHost;
    open({}, [bastion]);
    expect(sections()).toEqual([
      ["Darstellung", "Globale Darstellung"],
      ["SSH-Verbindung", "Vault-Standard"],
      ["Sitzungsstart", "Optional automatisch einen Befehl oder ein Snippet ausführen"],
    ]);
    const jump = host.querySelector<HTMLSelectElement>('select[name="jumpHostUuid"]')!;
    jump.value = "j1";
    jump.dispatchEvent(new Event("change"));
    expect(sections()[1]).toEqual(["SSH-Verbindung", "Über Jump Host"]);
    // A re-render keeps the pick and its summary.
    field("authType").value = "key";
    field("authType").dispatchEvent(new Event("change"));
    expect([field("jumpHostUuid").value, sections()[1]![1]]).toEqual(["j1", "Über Jump Host"]);
    field("jumpHostUuid").value = "";
    field("jumpHostUuid").dispatchEvent(new Event("change"));
    expect(sections()[1]![1]).toBe("Vault-Standard");
  });
});
