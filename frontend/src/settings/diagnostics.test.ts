// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { buildDiagnosticReport, cleanValue, diagnosticsBlock } from "./diagnostics";

describe("diagnostics report", () => {
  afterEach(() => document.body.replaceChildren());

  it("lists messages and session metadata with every value cleaned", () => {
    const report = buildDiagnosticReport({
      now: new Date("2026-12-17T18:00:00.123Z"),
      state: { currentVersion: "v0.2.85", currentCommit: "", available: false, downloaded: false, updater: true },
      platform: "linux",
      messages: [
        { text: "Verbunden\nFAKE 2026 INFO forged", error: false, createdAt: new Date("2026-12-17T17:59:00Z") },
        { text: "  Fehler:\t\tkaputt ", error: true, createdAt: null },
      ],
      logs: [
        { sessionId: "s1", host: "db.example.org", port: 22, user: "root", startedAt: "2026-12-17T17:00:00Z", endedAt: "2026-12-17T17:30:00Z", result: "closed" },
        { sessionId: "s2", host: "", port: 0, user: "", startedAt: "garbage", result: "" },
      ],
    });
    expect(report).toBe(
      [
        "Velmorane Diagnosebericht",
        "Erstellt: 2026-12-17T18:00:00.123Z",
        "Version: v0.2.85",
        "Commit: unbekannt",
        "Plattform: linux",
        "",
        "Enthalten: UI-Meldungen und Sitzungsmetadaten.",
        "Nicht enthalten: Terminalinhalt, Passwoerter, private Schluessel, Vault-Daten oder Session-IDs.",
        "",
        "UI-MELDUNGEN (2)",
        "2026-12-17T17:59:00.000Z INFO Verbunden FAKE 2026 INFO forged",
        "unbekannt FEHLER Fehler: kaputt",
        "",
        "SITZUNGSMETADATEN (2)",
        "2026-12-17T17:00:00.000Z -> 2026-12-17T17:30:00.000Z root@db.example.org:22 closed",
        "unbekannt -> offen ?@?:0 unbekannt",
        "",
      ].join("\n"),
    );
    expect(report).not.toContain("s1");
    const empty = buildDiagnosticReport({ now: new Date(0), state: null, platform: "", messages: [], logs: [] });
    expect(empty).toContain("Version: unbekannt\nCommit: unbekannt\nPlattform: unbekannt\n");
    expect(empty).toContain("UI-MELDUNGEN (0)\n(keine)\n\nSITZUNGSMETADATEN (0)\n(keine)\n");
    expect(cleanValue("a\u0085\u0000b  \t c")).toBe("a b c");
  });

  it("exports through the back end and reports the path; sends only after confirming", async () => {
    const status = vi.fn();
    const exportLogs = vi.fn(async (_report: string) => "/home/u/bericht.log");
    const send = vi.fn(async (_report: string, _version: string) => {});
    const block = diagnosticsBlock(
      document,
      {
        UpdateStatus: async () => ({ currentVersion: " v0.2.85 ", currentCommit: "abc", available: false, downloaded: false, updater: true }),
        ExportDiagnosticLogs: exportLogs,
        SendDiagnosticLogs: send,
        StatusMessages: () => [],
        SessionLogs: async () => null,
        platform: () => "linux",
      },
      status,
    );
    document.body.append(block);
    const exportButton = block.querySelector<HTMLButtonElement>(".diagnostics-export")!;
    exportButton.click();
    expect(exportButton.disabled).toBe(true);
    await vi.waitFor(() => expect(status).toHaveBeenCalledWith("Diagnosebericht gespeichert: /home/u/bericht.log"));
    expect(exportButton.disabled).toBe(false);
    expect(exportLogs.mock.calls[0]?.[0]).toMatch(/^Velmorane Diagnosebericht\n/);

    block.querySelector<HTMLButtonElement>(".diagnostics-send")!.click();
    await vi.waitFor(() => expect(document.querySelector(".messagebox")).not.toBeNull());
    expect(document.body.textContent).toContain("Diagnosedaten direkt senden?");
    Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox button")).find((b) => b.textContent === "Jetzt senden")!.click();
    await vi.waitFor(() => expect(status).toHaveBeenCalledWith("Diagnosebericht an den internen Support gesendet."));
    expect(send.mock.calls[0]?.[1]).toBe("v0.2.85");

    send.mockRejectedValueOnce(new Error("diagnose: Velmorane-Account erforderlich: account: not configured"));
    block.querySelector<HTMLButtonElement>(".diagnostics-send")!.click();
    await vi.waitFor(() => expect(document.querySelector(".messagebox")).not.toBeNull());
    Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox button")).find((b) => b.textContent === "Jetzt senden")!.click();
    await vi.waitFor(() =>
      expect(status).toHaveBeenCalledWith(
        "Diagnosebericht konnte nicht gesendet werden: diagnose: Velmorane-Account erforderlich: account: not configured",
        true,
      ),
    );
  });
});
