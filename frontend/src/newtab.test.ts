// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { HistoryEntry, SavedHost } from "./bindings.gen";
import { ConnectionProgress, HostKeyCard } from "./connectviews";
import { NewTabPage } from "./newtab";
import { ProtocolDialog } from "./protocoldialog";

afterEach(() => {
  document.body.replaceChildren();
  vi.useRealTimers();
});

const saved: SavedHost = {
  uuid: "u1",
  vaultId: "v",
  label: "Web",
  host: "web.lan",
  port: 22,
  user: "root",
  authType: "password",
  group: "",
  hasSecret: true,
  keyPath: "",
  useLocalKeyPath: false,
  useAgent: false,
  forwardAgent: false,
};
const history: HistoryEntry = { host: "db.lan", port: 2200, user: "ops", authType: "automatic", lastUsed: "2026-01-01" };

function page() {
  const handlers = {
    onOpenLocal: vi.fn(),
    onOpenSaved: vi.fn(),
    onWizardComplete: vi.fn(),
    onIdentityComplete: vi.fn(),
    onDeleteHistory: vi.fn(),
    onWizardCancel: vi.fn(),
  };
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

  it("selects one row on a shift-click without an anchor", () => {
    const { p } = page();
    p.update([saved, { ...saved, uuid: "u2", label: "Zeta" }], [], []);
    const rows = document.querySelectorAll<HTMLElement>(".newtab-saved");
    rows[1]!.dispatchEvent(new MouseEvent("click", { shiftKey: true, bubbles: true }));
    expect([...document.querySelectorAll(".newtab-saved")].map((r) => r.classList.contains("selected"))).toEqual([false, true]);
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
