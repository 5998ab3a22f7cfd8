// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { HistoryEntry, SavedHost } from "../core/bindings.gen";
import { ConnectionProgress, HostKeyCard } from "./connectviews";
import { NewTabPage, type NewTabHandlers } from "./newtab";
import { setWorkspacesEnabled, workspacesEnabledKey, type Workspace } from "../vault/portable";
import { ProtocolDialog } from "./protocoldialog";
import { savedHost } from "../vault/testhosts";
import { defaultWorkspaceName } from "../vault/workspacedialog";

afterEach(() => {
  document.body.replaceChildren();
  vi.useRealTimers();
});

const saved = savedHost({ uuid: "u1", label: "Web", host: "web.lan" });
const history: HistoryEntry = { host: "db.lan", port: 2200, user: "ops", authType: "automatic", lastUsed: "2026-01-01" };

function basicHandlers() {
  return {
    onOpenLocal: vi.fn(),
    onOpenSaved: vi.fn(),
    onWizardComplete: vi.fn(),
    onIdentityComplete: vi.fn(),
    onDeleteHistory: vi.fn(),
    onWizardCancel: vi.fn(),
  };
}

function page() {
  const handlers = basicHandlers();
  const p = new NewTabPage(document.body, handlers, "ada");
  p.update([saved], [history], []);
  const field = document.querySelector<HTMLInputElement>(".newtab-search")!;
  const type = (text: string) => {
    field.value = text;
    field.dispatchEvent(new Event("input"));
  };
  const enter = () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
  const text = (s: string) => document.querySelector(s)?.textContent ?? null;
  return { p, handlers, type, enter, text };
}

describe("NewTabPage", () => {
  it.each([
    ["10.0.0.5", "Verbinden mit 10.0.0.5 · Benutzer auswählen", ""],
    ["admin@host -p 2222", "Verbinden mit admin@host -p 2222", ""],
    ["myserver", null, "Benutzer fehlt — Enter fragt danach."],
    ["-l x", null, "Nicht verstanden. Beispiel: ssh root@server.example.com"],
    ["root@web.lan", null, ""],
  ])("offers and hints for %j", (q, offer, hint) => {
    const { type, text } = page();
    type(q);
    expect(text(".newtab-offer")).toBe(offer);
    expect(text(".newtab-hint")).toBe(hint);
  });

  it("opens a matching saved host, reconnects history asking only the secret, else starts the wizard", () => {
    const { p, handlers, type, enter, text } = page();
    expect(p.touched).toBe(false);
    type("root@WEB.lan");
    enter();
    expect(handlers.onOpenSaved).toHaveBeenCalledWith(saved);
    expect(p.touched).toBe(true);
    type("ops@db.lan:2200");
    enter();
    expect(text(".wizard-question")).toBe("Welches Passwort?");
    p.closeWizard();
    type("new@host");
    enter();
    expect(text(".wizard-question")).toBe("Wie anmelden?");
    expect(text(".wizard-title")).toBe("new@host");
  });

  it("gives way to the progress panel, which takes over from the wizard", () => {
    const { p, type, enter, text } = page();
    type("new@host");
    enter();
    p.beginConnection("new@host", () => {}, () => {});
    expect(p.wizardOpen()).toBe(false);
    expect(document.querySelector(".wizard")).toBeNull();
    expect(p.element.hidden).toBe(true);
    expect(text(".progress-state")).toBe("Verbindung wird vorbereitet …");
    p.endConnection();
    expect(document.querySelector(".connection-progress")).toBeNull();
    expect(p.element.hidden).toBe(false);
  });

  it("tells an identity entry without its reference apart instead of asking for a password", () => {
    const { p, handlers, text } = page();
    p.update([], [{ ...history, authType: "identity", vaultId: "v", identityUuid: "" }], []);
    document.querySelector(".newtab-history")!.dispatchEvent(new MouseEvent("dblclick"));
    expect(text(".newtab-hint")).toBe("Die Identity-Referenz im Verlauf ist unvollständig.");
    expect(document.querySelector(".newtab-hint-error")).not.toBeNull();
    expect([p.wizardOpen(), handlers.onIdentityComplete.mock.calls.length]).toEqual([false, 0]);
  });

  it("selects one row on a shift-click without an anchor", () => {
    const { p } = page();
    p.update([saved, { ...saved, uuid: "u2", label: "Zeta" }], [], []);
    const rows = document.querySelectorAll<HTMLElement>(".newtab-saved");
    rows[1]!.dispatchEvent(new MouseEvent("click", { shiftKey: true, bubbles: true }));
    expect([...document.querySelectorAll(".newtab-saved")].map((r) => r.classList.contains("selected"))).toEqual([false, true]);
  });
});

describe("NewTabPage workspaces", () => {
  afterEach(() => localStorage.clear());

  const host = (uuid: string, label: string, over: Partial<SavedHost> = {}): SavedHost => ({ ...saved, uuid, label, host: `${uuid}.lan`, ...over });
  // Loaded in this order; shown by label.
  const hosts = [host("u1", "b10"), host("u2", "Zeta"), host("u3", "b9"), host("u4", "Äpfel")];
  const prod: Workspace = {
    id: "w1",
    name: "Prod",
    hosts: [
      { vaultId: "v", uuid: "u3", label: "b9" },
      { vaultId: "other", uuid: "x", label: "Fremd" },
    ],
    updatedAt: "",
  };
  const single: Workspace = { id: "w2", name: "Solo", hosts: [{ vaultId: "v", uuid: "u1", label: "b10" }], updatedAt: "" };

  function workspacePage(over: Partial<NewTabHandlers> = {}, last: Workspace["hosts"] = [], withSave = true) {
    localStorage.setItem(workspacesEnabledKey, "true");
    const handlers = {
      ...basicHandlers(),
      listWorkspaces: () => [prod, single],
      lastWorkspaceSession: () => last,
      onOpenWorkspace: vi.fn(),
      onSaveWorkspace: vi.fn(),
      onDeleteWorkspace: vi.fn(),
      ...over,
    };
    const p = new NewTabPage(document.body, withSave ? handlers : { ...handlers, onSaveWorkspace: undefined }, "ada");
    p.update(hosts, [], []);
    const texts = (sel: string) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
    const click = (label: string, init: MouseEventInit = {}) =>
      [...document.querySelectorAll<HTMLElement>(".newtab-saved")]
        .find((r) => r.querySelector(".newtab-row-label")!.textContent === label)!
        .dispatchEvent(new MouseEvent("click", { bubbles: true, ...init }));
    const press = (sel: string) => document.querySelector<HTMLButtonElement>(sel)!.click();
    return { p, handlers, texts, click, press };
  }

  it.each([
    // preference, save handler, query → workspaces section, selection bar, list title
    [true, true, "", true, true, false],
    [true, true, "b", false, false, true],
    [false, true, "", false, false, false],
    [true, false, "", true, false, true],
  ])("preference %s, save handler %s, query %j: section %s, bar %s, title %s", (on, withSave, q, section, bar, title) => {
    workspacePage({}, [], withSave);
    if (!on) setWorkspacesEnabled(localStorage, false);
    const field = document.querySelector<HTMLInputElement>(".newtab-search")!;
    field.value = q;
    field.dispatchEvent(new Event("input"));
    expect(document.querySelector(".newtab-workspaces") !== null).toBe(section);
    expect(!document.querySelector<HTMLElement>(".newtab-selection-bar")!.hidden).toBe(bar);
    expect(document.querySelector(".newtab-list > .newtab-section-title")?.textContent === "Recent connections").toBe(title);
  });

  it("lists workspaces with their counts, opens, restores and follows the preference event", () => {
    const last = [{ vaultId: "v", uuid: "u2", label: "Zeta" }];
    const { handlers, texts, press } = workspacePage({}, last);
    expect(texts(".newtab-workspace-open")).toEqual(["Prod2 Verbindungen", "Solo1 Verbindung"]);
    expect(document.querySelector(".newtab-workspace-edit")!.getAttribute("title")).toBe("Workspace bearbeiten");
    expect(document.querySelector(".newtab-workspace-delete")!.getAttribute("title")).toBe("Workspace löschen");
    press(".newtab-workspace-open");
    expect(handlers.onOpenWorkspace).toHaveBeenLastCalledWith(prod.hosts);
    press(".newtab-restore");
    expect(handlers.onOpenWorkspace).toHaveBeenLastCalledWith(last);

    setWorkspacesEnabled(localStorage, false);
    expect(document.querySelector(".newtab-workspaces")).toBeNull();
    setWorkspacesEnabled(localStorage, true);
    expect(document.querySelector(".newtab-workspaces")).not.toBeNull();
  });

  it("heads the bar with the selection count and clears it; no Restore without a last session", () => {
    const { texts, click, press } = workspacePage();
    expect(texts(".newtab-selection-bar button")).toEqual(["Create a workspace"]);
    expect(texts(".newtab-selection-bar .newtab-section-title")).toEqual(["Recent connections"]);
    click("b9");
    click("Zeta", { shiftKey: true });
    expect(texts(".newtab-selection-bar .newtab-section-title")).toEqual(["3 ausgewählt"]);
    press(".newtab-clear-selection");
    expect(document.querySelectorAll(".newtab-saved.selected")).toHaveLength(0);
    expect(texts(".newtab-selection-bar button")).toEqual(["Create a workspace"]);
  });

  it("creates from the row selection: German order, default name, disabled submit, hosts in loaded order", () => {
    const { handlers, texts, click, press } = workspacePage();
    click("Zeta");
    click("Äpfel", { ctrlKey: true });
    press(".newtab-create-workspace");
    const dialog = document.querySelector(".dialog-overlay.newtab-workspace-overlay > form.dialog.newtab-workspace-dialog")!;
    expect(dialog.querySelector(".dialog-title")!.textContent).toBe("Create a workspace");
    const name = dialog.querySelector<HTMLInputElement>(".newtab-workspace-name-field")!;
    expect(name.value).toBe(defaultWorkspaceName(new Date(), "en"));
    expect(name.placeholder).toBe("Workspace name");
    expect(document.activeElement).toBe(name);
    expect(texts(".newtab-workspace-host .newtab-row-label")).toEqual(["Äpfel", "b9", "b10", "Zeta"]);
    expect(texts(".newtab-workspace-host.selected .newtab-row-label")).toEqual(["Äpfel", "Zeta"]);
    const submit = dialog.querySelector<HTMLButtonElement>(".dialog-save")!;
    expect([submit.textContent, submit.disabled]).toEqual(["Anlegen · 2", false]);
    for (const t of dialog.querySelectorAll<HTMLButtonElement>(".newtab-workspace-host.selected")) t.click();
    expect([submit.textContent, submit.disabled]).toEqual(["Verbindung auswählen", true]);
    const toggle = (label: string) =>
      [...dialog.querySelectorAll<HTMLButtonElement>(".newtab-workspace-host")].find((t) => t.querySelector(".newtab-row-label")!.textContent === label)!.click();
    toggle("Zeta");
    toggle("Äpfel");
    toggle("b9");
    name.value = "  Neu ";
    submit.click();
    expect(handlers.onSaveWorkspace).toHaveBeenCalledWith({
      name: "  Neu ",
      hosts: [
        { vaultId: "v", uuid: "u2", label: "Zeta" },
        { vaultId: "v", uuid: "u3", label: "b9" },
        { vaultId: "v", uuid: "u4", label: "Äpfel" },
      ],
    });
    expect(document.querySelector(".newtab-workspace-dialog")).toBeNull();
    expect(document.querySelectorAll(".newtab-saved.selected")).toHaveLength(0);
  });

  it("edits a workspace: its hosts first in their order, a foreign host marked, and stays open when storing fails", () => {
    const save = vi.fn<(draft: unknown) => void>(() => {
      throw new Error("Bitte einen Workspace-Namen eingeben.");
    });
    const { texts, press } = workspacePage({ onSaveWorkspace: save });
    press(".newtab-workspace-edit");
    const dialog = document.querySelector(".newtab-workspace-dialog")!;
    expect(dialog.querySelector(".dialog-title")!.textContent).toBe("Workspace bearbeiten");
    expect(dialog.querySelector<HTMLInputElement>(".newtab-workspace-name-field")!.value).toBe("Prod");
    expect(texts(".newtab-workspace-host.selected .newtab-row-label")).toEqual(["b9", "Fremd"]);
    const foreign = [...dialog.querySelectorAll(".newtab-workspace-host")].find((t) => t.textContent!.includes("Fremd"))!;
    expect(foreign.querySelector(".newtab-row-detail")!.textContent).toBe("In einem anderen Vault gespeichert");
    [...dialog.querySelectorAll<HTMLButtonElement>(".newtab-workspace-host")].find((t) => t.textContent!.includes("Zeta"))!.click();
    expect(dialog.querySelector(".dialog-save")!.textContent).toBe("Speichern · 3");
    dialog.querySelector<HTMLButtonElement>(".dialog-save")!.click();
    expect(save).toHaveBeenCalledWith({
      id: "w1",
      name: "Prod",
      hosts: [prod.hosts[0], prod.hosts[1], { vaultId: "v", uuid: "u2", label: "Zeta" }],
    });
    expect(document.querySelector(".newtab-workspace-dialog")).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(document.querySelector(".newtab-workspace-dialog")).toBeNull();
  });

  it.each([
    ["Workspace löschen", true],
    ["Abbrechen", false],
  ])("asks before deleting; %s answers %s", async (answer, deleted) => {
    const remove = vi.fn();
    workspacePage({ onDeleteWorkspace: remove });
    document.querySelectorAll<HTMLButtonElement>(".newtab-workspace-delete")[1]!.click();
    expect(document.querySelector(".messagebox-title")!.textContent).toBe("Workspace löschen?");
    expect(document.querySelector(".messagebox-copy")!.textContent).toBe("„Solo“ wird entfernt. Deine Hosts bleiben im Vault.");
    expect(document.querySelector(".messagebox-action-danger")!.textContent).toBe("Workspace löschen");
    [...document.querySelectorAll<HTMLButtonElement>(".messagebox-action")].find((b) => b.textContent === answer)!.click();
    await vi.waitFor(() => expect(document.querySelector(".messagebox")).toBeNull());
    expect(remove.mock.calls).toEqual(deleted ? [["w2"]] : []);
  });
});

describe("ConnectionProgress", () => {
  it("marks steps, restarts them for the next hop, and stops after a failure", () => {
    const p = new ConnectionProgress(document.body, "u@h", () => {}, () => {});
    const steps = () => [...document.querySelectorAll(".progress-step")].map((s) => s.className.replace("progress-step", "").trim());
    p.update({ stage: "resolving", target: "jump" });
    p.update({ stage: "authenticated", target: "jump" });
    expect(steps()).toEqual(["done", "done", "done", "active", ""]);
    p.update({ stage: "connecting", target: "h", detail: "10.0.0.5:22" });
    expect(steps()).toEqual(["done", "active", "", "", ""]);
    expect(document.querySelector(".progress-state")!.textContent).toBe("TCP-Verbindung zu 10.0.0.5:22 aufbauen");
    p.fail("Fehler: x");
    p.update({ stage: "session_ready", target: "h" });
    expect(steps()).toEqual(["done", "failed", "", "", ""]);
    expect(document.querySelector<HTMLElement>(".progress-actions")!.hidden).toBe(false);

    // A failure before the first step was reached marks none of them.
    p.remove();
    new ConnectionProgress(document.body, "u@h", () => {}, () => {}).fail("Fehler: y");
    expect(steps()).toEqual(["", "", "", "", ""]);
  });
});

describe("HostKeyCard", () => {
  it("answers trust and cancel, and closes unanswered when the question runs out", () => {
    vi.useFakeTimers();
    const answers: string[] = [];
    const card = new HostKeyCard(document.body, { onAccept: (id) => answers.push(`${id} yes`), onReject: (id) => answers.push(`${id} no`) });
    card.show({ id: "a", hostport: "h:22", fingerprint: "SHA256:xyz" });
    expect(document.querySelector(".hostkeycard-fingerprint")!.textContent).toBe("SHA256:xyz");
    document.querySelector<HTMLButtonElement>(".hostkeycard-accept")!.click();
    card.show({ id: "b", hostport: "h:22", fingerprint: "f" });
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    card.show({ id: "c", hostport: "h:22", fingerprint: "f" });
    card.show({ id: "d", hostport: "h:22", fingerprint: "f" });
    vi.advanceTimersByTime(60_000);
    expect(document.querySelector(".hostkeycard")).toBeNull();
    expect(answers).toEqual(["a yes", "b no"]);
  });
});

describe("ProtocolDialog", () => {
  it.each(["9600.5", "0", ""])("refuses the baud rate %j", async (rate) => {
    const onSerial = vi.fn(async () => {});
    const d = new ProtocolDialog(document.body, { serialPorts: async () => null, onTelnet: async () => {}, onSerial });
    d.openSerial();
    document.querySelector<HTMLInputElement>(".protocol-dialog input")!.value = "/dev/ttyS0";
    document.querySelectorAll<HTMLInputElement>(".protocol-dialog input")[1]!.value = rate;
    document.querySelector<HTMLButtonElement>(".dialog-save")!.click();
    await vi.waitFor(() => expect(document.querySelector(".dialog-error")?.textContent).toBe("Bitte Port und eine gültige Baudrate angeben."));
    expect(onSerial).not.toHaveBeenCalled();
  });

  it("hands telnet values over, shows a failure once and closes on success", async () => {
    let fail = true;
    const onTelnet = vi.fn(async () => {
      if (fail) throw new Error("Telnet-Verbindung konnte nicht geöffnet werden.");
    });
    const d = new ProtocolDialog(document.body, { serialPorts: async () => [], onTelnet, onSerial: async () => {} });
    d.openTelnet();
    document.querySelector<HTMLInputElement>(".protocol-dialog input")!.value = " router ";
    const save = document.querySelector<HTMLButtonElement>(".dialog-save")!;
    save.click();
    await vi.waitFor(() => expect(save.disabled).toBe(false));
    save.click();
    await vi.waitFor(() => expect(onTelnet).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(save.disabled).toBe(false));
    expect(document.querySelectorAll(".dialog-error")).toHaveLength(1);
    fail = false;
    save.click();
    await vi.waitFor(() => expect(document.querySelector(".protocol-dialog")).toBeNull());
    expect(onTelnet).toHaveBeenLastCalledWith({ host: "router", port: 23 });
  });
});
