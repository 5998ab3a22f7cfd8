// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UpdateState } from "../core/bindings.gen";
import { parseReleaseNote, releaseNotes } from "./releasenotes";
import { formatUpdateSize, UpdatesPanel, type UpdatePanelBindings } from "./updatespanel";

const none: UpdateState = { currentVersion: "v0.2.85", currentCommit: "abc", available: false, downloaded: false, updater: true };
const found: UpdateState = { ...none, available: true, availableVersion: "v0.3.0", size: 5 * 1024 * 1024 + 300_000, notes: "<b>x</b>" };

function mount(b: UpdatePanelBindings) {
  const section = document.createElement("section");
  document.body.append(section);
  const status = vi.fn();
  return { section, status, panel: new UpdatesPanel(section, b, status) };
}

describe("updates panel", () => {
  afterEach(() => document.body.replaceChildren());

  it.each([
    [1, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 * 1024 + 300_000, "5.3 MB"],
  ])("shows %d bytes as %s", (bytes, text) => expect(formatUpdateSize(bytes)).toBe(text));

  it("checks, tells the indicator quietly, and downloads on a click", async () => {
    const onState = vi.fn();
    const download = vi.fn(async () => ({ ...found, downloaded: true }));
    let state = found;
    const { section, panel } = mount({
      CheckForUpdates: async () => state,
      UpdateStatus: async () => state,
      DownloadUpdate: download,
      InstallUpdate: async () => false,
      AutomaticUpdates: () => true,
      SetAutomaticUpdates: vi.fn(),
      OnUpdateState: onState,
    });
    await panel.load(true);
    expect(onState).toHaveBeenCalledWith(found, false);
    expect(section.querySelector(".update-card strong")!.textContent).toBe("v0.3.0 ist verfügbar");
    expect(section.querySelector(".update-card .hint")!.textContent).toBe("5.3 MB Download");
    expect(section.querySelector(".update-notes")!.textContent).toBe("<b>x</b>");
    expect(section.querySelector(".automatic-updates")).not.toBeNull();
    state = { ...found, downloaded: true };
    section.querySelector<HTMLButtonElement>(".update-download")!.click();
    await vi.waitFor(() => expect(section.querySelector(".update-install")).not.toBeNull());
    expect(onState).toHaveBeenCalledWith(state, true);
    expect(section.querySelectorAll(".release-note")).toHaveLength(2);
  });

  it("opens the release history and reports a failure", async () => {
    const open = vi.fn(async () => Promise.reject(new Error("no browser")));
    const { section, panel, status } = mount({ UpdateStatus: async () => none, OpenPatchlog: open });
    await panel.load(false);
    section.querySelector<HTMLButtonElement>(".update-patchlog")!.click();
    await vi.waitFor(() => expect(status).toHaveBeenCalledWith("Patchlog konnte nicht geöffnet werden: no browser", true));
  });

  it("without an update says so after a check or a status read, and offers a retry after a failure", async () => {
    const { section, panel } = mount({ CheckForUpdates: async () => none, UpdateStatus: async () => none });
    await panel.load(true);
    expect(section.querySelector(".update-current")!.textContent).toBe("Velmorane ist aktuell.");
    await panel.load(false);
    expect(section.querySelector(".update-current")!.textContent).toBe("Kein ausstehendes Update.");

    const failing = mount({ CheckForUpdates: async () => Promise.reject(new Error("update: updater is unavailable")) });
    await failing.panel.load(true);
    expect(failing.section.querySelector(".update-error")!.textContent).toBe("Update-Prüfung fehlgeschlagen: update: updater is unavailable");
    expect(failing.section.querySelector("button")!.textContent).toBe("Erneut versuchen");
  });

  it("in a build without an update service, points to the package manager instead of checking", async () => {
    const check = vi.fn(async () => Promise.reject(new Error("update: updater is unavailable")));
    const { section, panel } = mount({ CheckForUpdates: check, UpdateStatus: async () => ({ ...none, updater: false }), OpenPatchlog: async () => {} });
    await panel.load(true);
    expect(check).not.toHaveBeenCalled();
    expect(section.querySelector(".update-packaged")!.textContent).toBe(
      "Diese Version sucht nicht selbst nach Updates: Velmorane wird über die Paketverwaltung deines Systems aktualisiert.",
    );
    expect(section.querySelector(".update-error")).toBeNull();
    expect(Array.from(section.querySelectorAll("button"), (b) => b.textContent)).toEqual(["Alle Patchlogs ansehen ↗"]);
    expect(section.querySelector(".settings-fact")!.textContent).toBe("Installierte Versionv0.2.85");
  });

  it("where the package manager installs, shows no automatic switch and no install", async () => {
    const { section, panel } = mount({
      CheckForUpdates: async () => ({ ...found, downloaded: true }),
      InstallUpdate: vi.fn(),
      AutomaticUpdates: () => true,
      SetAutomaticUpdates: vi.fn(),
      UpdatesManagedExternally: true,
    });
    await panel.load(true);
    expect(section.querySelector(".automatic-updates")).toBeNull();
    expect(section.querySelector(".update-install")).toBeNull();
    expect(section.querySelector(".update-card p.hint")!.textContent).toBe(
      "Das Update wurde geprüft. Installiere es über die Paketverwaltung deines Systems.",
    );
  });
});

describe("release notes", () => {
  it("keeps valid notes, newest first", () => {
    const notes = releaseNotes([
      "Velmorane v0.2.9\n1. Mai 2026\n- neun",
      "Velmorane v0.2.10\r\n2. Mai 2026\r\n- zehn\r\n-   \r\nText\r\n- zehn b",
      "Velmorane 0.2.11\n3. Mai 2026\n- ohne v",
      "Velmorane v0.2.12\n\n- ohne Datum",
      "Velmorane v0.2.13\n4. Mai 2026\nkein Punkt",
    ]);
    expect(notes.map((n) => [n.version, n.date, n.bullets])).toEqual([
      ["v0.2.10", "2. Mai 2026", ["zehn", "zehn b"]],
      ["v0.2.9", "1. Mai 2026", ["neun"]],
    ]);
    expect(parseReleaseNote("Velmorane v1.2\nx\n- y")).toBeNull();
    expect(releaseNotes()[0]?.version).toBe("v0.2.85");
  });
});
