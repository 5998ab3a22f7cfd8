// The "Updates" panel of the settings card: the installed version, the
// found update with its download or install, the automatic-download
// switch and the newest release notes.

import type { UpdateState } from "../core/bindings.gen";
import type { StatusFn } from "../core/status";
import { releaseNotes } from "./releasenotes";

export interface UpdatePanelBindings {
  UpdateStatus?(): Promise<UpdateState>;
  CheckForUpdates?(): Promise<UpdateState>;
  DownloadUpdate?(): Promise<UpdateState>;
  // True when the installation started.
  InstallUpdate?(): Promise<boolean>;
  AutomaticUpdates?(): boolean;
  SetAutomaticUpdates?(on: boolean): void;
  OnUpdateState?(state: UpdateState, announce: boolean): void;
  // Installing belongs to the system's package manager.
  UpdatesManagedExternally?: boolean;
  OpenPatchlog?(): Promise<void>;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

// Below 1 MiB whole kilobytes (at least 1), else megabytes with one decimal.
export function formatUpdateSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export class UpdatesPanel {
  constructor(
    private readonly section: HTMLElement,
    private readonly b: UpdatePanelBindings,
    private readonly status: StatusFn,
  ) {}

  private make(tag: string, className: string, text = ""): HTMLElement {
    const el = this.section.ownerDocument.createElement(tag);
    if (className) el.className = className;
    if (text) el.textContent = text;
    return el;
  }

  private button(text: string, className: string, onClick: (b: HTMLButtonElement) => void): HTMLButtonElement {
    const b = this.make("button", className, text) as HTMLButtonElement;
    b.type = "button";
    b.addEventListener("click", () => onClick(b));
    return b;
  }

  async load(check: boolean): Promise<void> {
    const read = check ? this.b.CheckForUpdates : this.b.UpdateStatus;
    const title = this.make("h3", "section-title", "Updates");
    if (!read) {
      this.section.replaceChildren(title, this.make("p", "hint", "In dieser Version nicht verfügbar."));
      return;
    }
    this.section.replaceChildren(
      title,
      this.make("p", "hint", check ? "Velmorane sucht nach einer signierten neuen Version …" : "Update-Status wird geladen …"),
    );
    let state: UpdateState;
    try {
      // A build without an update service has nothing to check.
      if (check && this.b.UpdateStatus) {
        const current = await this.b.UpdateStatus();
        if (current.updater === false) return this.renderPackaged(current);
      }
      state = await read();
    } catch (err) {
      const retry = this.button("Erneut versuchen", "", () => void this.load(check));
      this.section.replaceChildren(title, this.make("p", "hint update-error", `Update-Prüfung fehlgeschlagen: ${errorText(err)}`), retry);
      return;
    }
    if (state.updater === false) return this.renderPackaged(state);
    this.b.OnUpdateState?.(state, false);
    this.render(state, check);
  }

  private installedVersion(state: UpdateState): HTMLElement {
    const fact = this.make("div", "settings-fact");
    fact.append(this.make("strong", "", "Installierte Version"), this.make("span", "", state.currentVersion || "Entwicklungsversion"));
    return fact;
  }

  // Updates of such a build come with the system's packages.
  private renderPackaged(state: UpdateState): void {
    this.section.replaceChildren(
      this.make("h3", "section-title", "Updates"),
      this.make("p", "hint update-packaged", "Diese Version sucht nicht selbst nach Updates: Velmorane wird über die Paketverwaltung deines Systems aktualisiert."),
      this.installedVersion(state),
      this.notesBlock(),
    );
  }

  private render(state: UpdateState, checked: boolean): void {
    const external = this.b.UpdatesManagedExternally === true;
    const parts: HTMLElement[] = [
      this.make("h3", "section-title", "Updates"),
      this.make("p", "hint", "Updates kommen direkt vom Velmorane-Server. Manifest und Installer werden vor der Installation kryptografisch geprüft."),
    ];
    parts.push(this.installedVersion(state));
    if (external) {
      parts.push(this.make("p", "hint update-external", "Installiert wird über die Paketverwaltung deines Systems; Velmorane lädt Updates dort nicht automatisch herunter."));
    } else if (this.b.AutomaticUpdates && this.b.SetAutomaticUpdates) {
      const box = this.section.ownerDocument.createElement("input");
      box.type = "checkbox";
      box.className = "automatic-updates";
      box.checked = this.b.AutomaticUpdates();
      box.addEventListener("change", () => this.b.SetAutomaticUpdates!(box.checked));
      const row = this.make("label", "settings-control settings-check");
      row.append(
        box,
        this.make("strong", "", "Updates automatisch herunterladen"),
        this.make("span", "hint", 'Nach neuen Versionen wird weiterhin automatisch gesucht. Die Installation startet nur, wenn du "Neu starten und installieren" anklickst.'),
      );
      parts.push(row);
    }
    if (state.available) {
      parts.push(this.updateCard(state, external));
    } else {
      parts.push(this.make("p", "update-current", checked ? "Velmorane ist aktuell." : "Kein ausstehendes Update."));
    }
    parts.push(this.notesBlock(), this.button("Nach Updates suchen", "update-check", () => void this.load(true)));
    this.section.replaceChildren(...parts);
  }

  private updateCard(state: UpdateState, external: boolean): HTMLElement {
    const card = this.make("article", "update-card");
    const head = state.availableVersion ? `${state.availableVersion} ist verfügbar` : "Neue Version verfügbar";
    card.append(this.make("strong", "", head));
    if (state.size) card.append(this.make("span", "hint", `${formatUpdateSize(state.size)} Download`));
    // Release notes come from the service: text only.
    if (state.notes) card.append(this.make("p", "update-notes", state.notes));
    if (!state.downloaded && this.b.DownloadUpdate) {
      card.append(
        this.button("Update herunterladen", "primary update-download", (b) => {
          b.disabled = true;
          b.textContent = "Update wird geladen …";
          void this.b.DownloadUpdate!()
            .then((next) => {
              this.b.OnUpdateState?.(next, true);
              return this.load(false);
            })
            .catch((err: unknown) => {
              this.status(`Update konnte nicht geladen werden: ${errorText(err)}`, true);
              b.disabled = false;
              b.textContent = "Update herunterladen";
            });
        }),
      );
    } else if (state.downloaded && external) {
      card.append(this.make("p", "hint", "Das Update wurde geprüft. Installiere es über die Paketverwaltung deines Systems."));
    } else if (state.downloaded && this.b.InstallUpdate) {
      card.append(
        this.button("Installieren und neu starten", "primary update-install", (b) => {
          b.disabled = true;
          b.textContent = "Velmorane wird neu gestartet …";
          const restore = () => {
            b.disabled = false;
            b.textContent = "Installieren und neu starten";
          };
          void this.b.InstallUpdate!()
            .then((started) => {
              if (!started) restore();
            })
            .catch((err: unknown) => {
              this.status(`Update konnte nicht gestartet werden: ${errorText(err)}`, true);
              restore();
            });
        }),
      );
    }
    return card;
  }

  private notesBlock(): HTMLElement {
    const block = this.make("section", "release-notes");
    block.append(this.make("h4", "section-title", "Zuletzt geändert"));
    for (const note of releaseNotes().slice(0, 2)) {
      const entry = this.make("article", "release-note");
      const list = this.make("ul", "");
      for (const bullet of note.bullets) list.append(this.make("li", "", bullet));
      entry.append(this.make("strong", "", note.version), this.make("span", "hint", note.date), list);
      block.append(entry);
    }
    const open = this.b.OpenPatchlog;
    if (open) {
      block.append(
        this.button("Alle Patchlogs ansehen ↗", "update-patchlog", () =>
          void open().catch((err: unknown) => this.status(`Patchlog konnte nicht geöffnet werden: ${errorText(err)}`, true)),
        ),
      );
    }
    return block;
  }
}
