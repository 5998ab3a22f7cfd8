// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBoundCaller, type SSHConfigSourcePreview, type VaultStatus } from "../core/bindings.gen";
import { SSHConfigImportDialog } from "./sshconfigdialog";
import { SSHConfigActions, exportSummary, importSummary, type SSHConfigTab } from "./sshconfigflow";

const vault = (id: string, extra: Partial<VaultStatus> = {}): VaultStatus => ({
  id,
  name: id.toUpperCase(),
  unlocked: true,
  masterBacked: true,
  ...extra,
});

const file = (id: string, aliases: string[], dependencies: string[] = []): SSHConfigSourcePreview => ({
  id,
  name: `config.d/${id}.conf`,
  path: `/home/ada/.ssh/config.d/${id}.conf`,
  hosts: aliases.length,
  aliases,
  dependencies,
});

const q = <T extends Element>(sel: string) => document.querySelector<T>(sel)!;
const fileSelect = () => q<HTMLSelectElement>('select[aria-label="SSH-Konfigurationsdatei"]');
const targetSelect = () => document.querySelectorAll<HTMLSelectElement>(".sshconfig-import-dialog select")[1]!;
const vaultSelect = () => q<HTMLSelectElement>('select[aria-label="Vorhandener Vault"]');
const nameInput = () => q<HTMLInputElement>(".sshconfig-import-dialog input");
const submitButton = () => q<HTMLButtonElement>(".dialog-save");
const chips = () => Array.from(document.querySelectorAll(".sshconfig-import-chip"), (c) => c.textContent);
const change = (el: HTMLElement) => el.dispatchEvent(new Event("change"));
const submit = () => q<HTMLFormElement>(".sshconfig-import-dialog").requestSubmit();

afterEach(() => {
  document.body.replaceChildren();
});

describe("SSHConfigImportDialog", () => {
  const files = [file("apps", ["app", "api"], ["bastion"]), file("one", ["solo"])];

  it("shows each file with its hosts, path and jump hosts, and refreshes on every change", () => {
    new SSHConfigImportDialog(document.body, { vaults: [vault("a")], selectedVaultId: "a", files });
    expect(Array.from(fileSelect().options, (o) => o.textContent)).toEqual([
      "config.d/apps.conf · 2 Hosts",
      "config.d/one.conf · 1 Host",
    ]);
    expect(document.activeElement).toBe(fileSelect());
    expect(q(".sshconfig-import-path").textContent).toBe("/home/ada/.ssh/config.d/apps.conf");
    expect(q(".sshconfig-import-count").textContent).toBe("2 + 1 ProxyJump");
    expect(chips()).toEqual(["app", "api", "bastionProxyJump"]);
    fileSelect().value = "one";
    change(fileSelect());
    expect([q(".sshconfig-import-count").textContent, chips()]).toEqual(["1", ["solo"]]);
  });

  // [vaults, selected, expected preselection, existing target enabled]
  it.each([
    [[vault("a"), vault("b")], "b", "b", true],
    [[vault("a", { unlocked: false }), vault("b")], "a", "b", true],
    [[vault("a", { pendingAccess: true }), vault("b", { unlocked: false })], "a", "", false],
  ] as Array<[VaultStatus[], string, string, boolean]>)("preselects a usable vault (%#)", (vaults, selected, expected, enabled) => {
    new SSHConfigImportDialog(document.body, { vaults, selectedVaultId: selected, files });
    expect(vaultSelect().value).toBe(expected);
    expect(targetSelect().options[1]!.disabled).toBe(!enabled);
    expect(Array.from(vaultSelect().options, (o) => [o.textContent, o.disabled])).toEqual(
      vaults.map((v) => [
        v.pendingAccess ? `${v.name} · Zugriff ausstehend` : v.unlocked ? v.name : `${v.name} · gesperrt`,
        !v.unlocked || !!v.pendingAccess,
      ]),
    );
  });

  it("answers a new vault with its trimmed name, an existing one by id, and nothing when cancelled", async () => {
    const first = new SSHConfigImportDialog(document.body, { vaults: [vault("a")], selectedVaultId: "a", files });
    expect([nameInput().value, nameInput().placeholder]).toEqual(["SSH Hosts", "Name des neuen Vaults"]);
    nameInput().value = "   ";
    nameInput().dispatchEvent(new Event("input"));
    expect(submitButton().disabled).toBe(true);
    submit();
    nameInput().value = "  Prod  ";
    nameInput().dispatchEvent(new Event("input"));
    expect(submitButton().disabled).toBe(false);
    submit();
    await expect(first.result).resolves.toEqual({ kind: "new", name: "Prod", sourceId: "apps" });
    expect(document.querySelector(".sshconfig-import-dialog")).toBeNull();

    const second = new SSHConfigImportDialog(document.body, { vaults: [vault("a"), vault("b")], selectedVaultId: "b", files });
    targetSelect().value = "existing";
    change(targetSelect());
    expect([nameInput().closest("label")!.hidden, vaultSelect().closest("label")!.hidden]).toEqual([true, false]);
    fileSelect().value = "one";
    change(fileSelect());
    submit();
    await expect(second.result).resolves.toEqual({ kind: "existing", vaultId: "b", sourceId: "one" });

    const third = new SSHConfigImportDialog(document.body, { vaults: [], selectedVaultId: "", files });
    targetSelect().value = "existing";
    change(targetSelect());
    expect(submitButton().disabled).toBe(true);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await expect(third.result).resolves.toBeNull();
  });
});

describe("status texts", () => {
  const counts = { imported: 0, skipped: 0, unsupported: 0, sources: 2, authenticationSkipped: 0, unresolvedJumps: 0, dependenciesAdded: 0, refused: [] };
  it.each([
    [{}, "SSH-Config nach „Prod“: 0 importiert."],
    [
      { imported: 3, skipped: 2, unsupported: 1, authenticationSkipped: 4, unresolvedJumps: 5, dependenciesAdded: 6 },
      "SSH-Config nach „Prod“: 3 importiert · 2 bereits vorhanden · 1 nicht unterstützt · 4 lokale Anmeldung(en) im Team-Vault ausgelassen · 5 ProxyJump-Verknüpfung(en) nicht auflösbar · 6 benötigte ProxyJump-Host(s) ergänzt.",
    ],
    [{ imported: 1, refused: ["quote", "bad\u0001alias"] }, "SSH-Config nach „Prod“: 1 importiert · 2 nicht übernommen: „quote“, „bad\ufffdalias“."],
  ])("import %j", (extra, text) => {
    expect(importSummary("Prod", { ...counts, ...extra })).toBe(text);
  });

  const path = "/home/ada/.ssh/config.d/velmorane-prod.conf";
  it.each([
    [{ included: true }, `2 Host(s) nach ${path} exportiert.`],
    [
      { included: false, credentialsOmitted: 1, skipped: ["Evil", "Via evil"] },
      `2 Host(s) nach ${path} exportiert. 1 Vault-Anmeldung(en) wurden bewusst nicht exportiert. Nicht sicher exportierbar und ausgelassen: „Evil“, „Via evil“. Hinweis: ~/.ssh/config bindet config.d noch nicht mit Include config.d/*.conf ein.`,
    ],
  ])("export %j", (extra, text) => {
    expect(exportSummary({ path, hosts: 2, credentialsOmitted: 0, skipped: [], ...extra })).toBe(text);
  });
});

describe("SSHConfigActions", () => {
  let calls: Array<[string, unknown[]]>;
  let answers: Record<string, (args: unknown[]) => unknown>;
  let statuses: Array<[string, boolean]>;
  let selected: string[];
  let tab: SSHConfigTab;
  const vaults = [vault("a"), vault("locked", { unlocked: false })];

  beforeEach(() => {
    calls = [];
    statuses = [];
    selected = [];
    answers = {
      PreviewSSHConfig: () => ({ files: [file("apps", ["app"], ["bastion"])], sources: 2, unsupported: 0 }),
      CreateVault: ([name]) => vault("new", { name: name as string }),
      Vaults: () => vaults,
      ImportSSHConfig: () => ({ imported: 2, skipped: 0, unsupported: 0, sources: 2, authenticationSkipped: 0, unresolvedJumps: 0, dependenciesAdded: 1, refused: [] }),
      ExportSSHConfig: () => ({ path: "/p", hosts: 1, included: true, credentialsOmitted: 0, skipped: [] }),
    };
    setBoundCaller(async (method, args) => {
      calls.push([method, args]);
      const answer = answers[method];
      if (!answer) throw new Error(`unexpected ${method}`);
      return answer(args);
    });
    tab = {
      root: document.body,
      status: (text, error = false) => statuses.push([text, error]),
      vaults: () => vaults,
      selectedVaultId: () => "a",
      selectVault: (id) => selected.push(id),
      reload: vi.fn(async () => {}),
    };
  });

  // Answers the dialog once it is open.
  async function answerDialog(fill: () => void): Promise<void> {
    await vi.waitFor(() => expect(document.querySelector(".sshconfig-import-dialog")).not.toBeNull());
    fill();
    submit();
  }

  it.each([
    [{ files: null, sources: 0, unsupported: 0 }, "Keine SSH-Konfiguration unter ~/.ssh/config oder ~/.ssh/config.d gefunden."],
    [{ files: [], sources: 3, unsupported: 2 }, "Keine importierbaren konkreten SSH-Hosts gefunden (2 nicht unterstützt)."],
  ])("ends before the dialog when there is nothing to import (%#)", async (preview, text) => {
    answers.PreviewSSHConfig = () => preview;
    await new SSHConfigActions(tab).importHosts();
    expect(statuses).toEqual([[text, false]]);
    expect(document.querySelector(".sshconfig-import-dialog")).toBeNull();
  });

  it("imports into a new vault, selects it and reports the counts", async () => {
    const actions = new SSHConfigActions(tab);
    const running = actions.importHosts();
    expect(actions.running).toBe(true);
    expect(actions.canImport(vaults[0])).toBe(false);
    await actions.importHosts(); // a second action does not start
    await answerDialog(() => {
      nameInput().value = "Imported";
      nameInput().dispatchEvent(new Event("input"));
    });
    await running;
    expect(calls.map(([m]) => m)).toEqual(["PreviewSSHConfig", "CreateVault", "ImportSSHConfig"]);
    expect(calls[2]![1]).toEqual(["new", "apps"]);
    expect(selected).toEqual(["new"]);
    expect(tab.reload).toHaveBeenCalledTimes(1);
    expect(statuses).toEqual([["SSH-Config nach „Imported“: 2 importiert · 1 benötigte ProxyJump-Host(s) ergänzt.", false]]);
    expect(actions.running).toBe(false);
  });

  it("refuses an existing vault locked while the dialog was open", async () => {
    const actions = new SSHConfigActions(tab);
    const running = actions.importHosts();
    answers.Vaults = () => [vault("a", { unlocked: false })];
    await answerDialog(() => {
      targetSelect().value = "existing";
      change(targetSelect());
    });
    await running;
    expect(calls.map(([m]) => m)).toEqual(["PreviewSSHConfig", "Vaults"]);
    expect(statuses).toEqual([["SSH-Config importieren fehlgeschlagen: Der gewählte Vault ist nicht entsperrt.", true]]);
  });

  it("shows a new vault even when the import into it fails", async () => {
    answers.ImportSSHConfig = () => {
      throw new Error("ssh config: include cycle at /home/ada/.ssh/config");
    };
    const running = new SSHConfigActions(tab).importHosts();
    await answerDialog(() => {});
    await running;
    expect(selected).toEqual(["new"]);
    expect(tab.reload).toHaveBeenCalledTimes(1);
    expect(statuses).toEqual([["SSH-Config importieren fehlgeschlagen: ssh config: include cycle at /home/ada/.ssh/config", true]]);
  });

  it("exports the selected vault and reports failures", async () => {
    const actions = new SSHConfigActions(tab);
    expect(actions.canExport(vaults[0], [])).toBe(false);
    expect(actions.canExport(vaults[0], [{ connectionType: "local" } as never, { connectionType: "ssh" } as never])).toBe(true);
    expect(actions.canExport(vaults[1], [{ connectionType: "ssh" } as never])).toBe(false);
    await actions.exportHosts();
    answers.ExportSSHConfig = () => {
      throw new Error("ssh config: no SSH hosts to export");
    };
    await actions.exportHosts();
    expect(calls).toEqual([
      ["ExportSSHConfig", ["a"]],
      ["ExportSSHConfig", ["a"]],
    ]);
    expect(statuses).toEqual([
      ["1 Host(s) nach /p exportiert.", false],
      ["SSH-Config exportieren fehlgeschlagen: ssh config: no SSH hosts to export", true],
    ]);
  });
});
