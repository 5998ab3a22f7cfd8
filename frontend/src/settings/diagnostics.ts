// The diagnostics report of the Logs panel: what the page knows about this
// session (its messages and the session metadata), never terminal content,
// secrets or session ids. It is saved where the user picks or sent to
// support with the signed-in account.

import { confirmBox } from "../core/dialogs";
import type { StatusFn } from "../core/status";
import type { SessionLog, UpdateState } from "../core/bindings.gen";

export interface DiagnosticMessage {
  text: string;
  error: boolean;
  createdAt: Date | null;
}

export interface DiagnosticInputs {
  now: Date;
  state: UpdateState | null;
  platform: string;
  messages: readonly DiagnosticMessage[];
  logs: readonly SessionLog[];
}

export interface DiagnosticsBindings {
  UpdateStatus?(): Promise<UpdateState>;
  ExportDiagnosticLogs?(report: string): Promise<string>;
  SendDiagnosticLogs?(report: string, version: string): Promise<void>;
  StatusMessages?(): DiagnosticMessage[];
  SessionLogs?(): Promise<SessionLog[] | null>;
  platform(): string;
}

const unknown = "unbekannt";

// Control characters and runs of white space become one blank; a value
// then cannot start a line of its own in the report.
export function cleanValue(value: unknown): string {
  return String(value ?? "")
    .replace(/[\u0000-\u001f\u007f-\u009f]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

function isoTime(value: Date | string | null | undefined): string {
  if (!value) return unknown;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? unknown : d.toISOString();
}

export function buildDiagnosticReport(inputs: DiagnosticInputs): string {
  const or = (v: unknown) => cleanValue(v) || unknown;
  const lines = [
    "Velmorane Diagnosebericht",
    `Erstellt: ${inputs.now.toISOString()}`,
    `Version: ${or(inputs.state?.currentVersion)}`,
    `Commit: ${or(inputs.state?.currentCommit)}`,
    `Plattform: ${or(inputs.platform)}`,
    "",
    "Enthalten: UI-Meldungen und Sitzungsmetadaten.",
    "Nicht enthalten: Terminalinhalt, Passwoerter, private Schluessel, Vault-Daten oder Session-IDs.",
    "",
    `UI-MELDUNGEN (${inputs.messages.length})`,
  ];
  if (inputs.messages.length === 0) lines.push("(keine)");
  for (const m of inputs.messages) {
    lines.push(`${cleanValue(isoTime(m.createdAt))} ${m.error ? "FEHLER" : "INFO"} ${cleanValue(m.text)}`);
  }
  lines.push("", `SITZUNGSMETADATEN (${inputs.logs.length})`);
  if (inputs.logs.length === 0) lines.push("(keine)");
  for (const l of inputs.logs) {
    const end = l.endedAt ? isoTime(l.endedAt) : "offen";
    const target = `${cleanValue(l.user) || "?"}@${cleanValue(l.host) || "?"}:${Number(l.port) || 0}`;
    lines.push(`${isoTime(l.startedAt)} -> ${cleanValue(end)} ${target} ${or(l.result)}`);
  }
  return lines.join("\n") + "\n";
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The "Diagnosebericht" block with its two buttons.
export function diagnosticsBlock(doc: Document, b: DiagnosticsBindings, status: StatusFn): HTMLElement {
  const make = (tag: string, className: string, text = "") => {
    const el = doc.createElement(tag);
    el.className = className;
    el.textContent = text;
    return el;
  };
  const block = make("section", "settings-section diagnostics-report");
  block.append(
    make("h4", "section-title", "Diagnosebericht"),
    make(
      "p",
      "hint",
      "Exportiert UI-Meldungen und Sitzungsmetadaten. Der Direktversand erfordert einen angemeldeten Velmorane-Account. Terminalinhalt, Passwörter, private Schlüssel, Vault-Daten und Session-IDs bleiben ausgeschlossen.",
    ),
  );
  let state: UpdateState | null = null;
  const report = async () => {
    state = await b.UpdateStatus?.().catch(() => null) ?? null;
    const logs = (await b.SessionLogs?.().catch(() => null)) ?? [];
    return buildDiagnosticReport({ now: new Date(), state, platform: b.platform(), messages: b.StatusMessages?.() ?? [], logs });
  };
  const button = (text: string, className: string, run: () => Promise<void>) => {
    const el = make("button", className, text) as HTMLButtonElement;
    el.type = "button";
    el.addEventListener("click", () => {
      if (el.disabled) return;
      el.disabled = true;
      void run().finally(() => (el.disabled = false));
    });
    return el;
  };
  const exportButton = button("Logs exportieren", "diagnostics-export", async () => {
    try {
      if (!b.ExportDiagnosticLogs) throw new Error("In dieser Version nicht verfügbar.");
      const path = await b.ExportDiagnosticLogs(await report());
      if (path) status(`Diagnosebericht gespeichert: ${path}`);
    } catch (err) {
      status(`Diagnosebericht konnte nicht exportiert werden: ${errorText(err)}`, true);
    }
  });
  const sendButton = button("Logs direkt senden", "diagnostics-send", async () => {
    const ok = await confirmBox(
      {
        title: "Diagnosedaten direkt senden?",
        message:
          "Velmorane überträgt den Bericht nach deiner Bestätigung verschlüsselt an den angemeldeten Velmorane-Server; dieser leitet ihn an den internen Support weiter. Die Nachricht enthält UI-Meldungen sowie Sitzungsziele mit Benutzer, Host und Port und kann lokale Pfade enthalten. Keine Terminalinhalte, Passwörter, Schlüssel oder Vault-Daten.",
        confirmText: "Jetzt senden",
      },
      doc.body,
    );
    if (!ok) return;
    try {
      if (!b.SendDiagnosticLogs) throw new Error("In dieser Version nicht verfügbar.");
      const text = await report();
      await b.SendDiagnosticLogs(text, cleanValue(state?.currentVersion) || unknown);
      status("Diagnosebericht an den internen Support gesendet.");
    } catch (err) {
      status(`Diagnosebericht konnte nicht gesendet werden: ${errorText(err)}`, true);
    }
  });
  const row = make("div", "settings-actions");
  row.append(exportButton, sendButton);
  block.append(row);
  return block;
}
