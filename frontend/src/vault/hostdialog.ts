// The host dialog: creates and edits one saved host of the selected vault.
// Every render rebuilds the dialog from the form values; typed secrets live
// only in the fields and are dropped on every re-render.

import type { IdentityView, KeyView, SavedHost, SSHAgentState } from "../core/bindings.gen";
import { registerDialog } from "../core/dialogs";
import { button, dataText, input, labelled, make, markData, select } from "../core/dom";
import { errorText } from "../core/status";
import { THEME_ORDER, THEMES } from "../terminal/appearance";
import { themeCaption, themePreviewTile } from "../terminal/themepreview";
import { isLocalHost } from "./hostview";
import { emptyHostForm, type HostFormValues } from "./hostform";
import type { Snippet } from "./portable";

export interface HostDialogHandlers {
  onSave(values: HostFormValues): Promise<void>;
  onDelete(uuid: string): Promise<void>;
  onChooseLocalKey?(): Promise<string>;
  onChooseWireGuard?(): Promise<string>;
  onAgentStatus(): Promise<SSHAgentState>;
  agentEnabled?(): boolean;
}

export interface HostDialogInput {
  values: HostFormValues;
  groups: string[];
  identities: IdentityView[];
  hosts: SavedHost[];
  credentials?: { password: string; passphrase: string };
  keys: KeyView[];
  tags: string[];
  snippets: Snippet[];
}

const logins: Array<[string, string]> = [
  ["automatic", "Automatisch (persönlich)"],
  ["password", "Passwort"],
  ["key", "SSH-Schlüssel"],
  ["agent", "SSH-Agent (Bitwarden)"],
  ["identity", "Identity"],
];

const shellChoices: Array<[string, string]> = [
  ["default", "Systemstandard (automatisch)"],
  ["wsl", "WSL"],
  ["pwsh", "PowerShell 7"],
  ["powershell", "Windows PowerShell"],
  ["cmd", "Eingabeaufforderung (CMD)"],
];

type AgentView = { state: "checking" } | { state: "done"; agent: SSHAgentState };

function baseName(path: string): string {
  return path.split(/[\\/]/).filter((p) => p !== "").pop() ?? path;
}

// A folding section whose summary reads its title and what is chosen in it;
// `show` keeps the second part in step with the fields.
function section(doc: Document, title: string, summary: string, open: boolean): { details: HTMLDetailsElement; show(text: string, data?: boolean): void } {
  const details = make(doc, "details", "dialog-section");
  details.open = open;
  const head = make(doc, "summary");
  const text = make(doc, "span", "dialog-section-summary");
  head.append(make(doc, "span", "dialog-section-title", title), text);
  details.append(head);
  const show = (value: string, data = false) => {
    text.textContent = value;
    // Theme names read the same in every language.
    if (data) text.dataset.i18nSkip = "";
    else delete text.dataset.i18nSkip;
  };
  show(summary);
  return { details, show };
}

function routingSummary(jumpHostUuid: string, wireGuardMode: string): string {
  if (jumpHostUuid) return "Über Jump Host";
  if (wireGuardMode === "file") return "Über WireGuard";
  if (wireGuardMode === "direct") return "Ohne WireGuard";
  return "Vault-Standard";
}

export class HostDialog {
  private overlay: HTMLElement | null = null;
  private dismiss: (() => void) | null = null;
  private input: HostDialogInput | null = null;
  private values: HostFormValues = emptyHostForm();
  private credentials: { password: string; passphrase: string } | null = null;
  private error = "";
  private busy = false;
  private generation = 0;
  private agent: AgentView | null = null;
  private showFingerprints = false;
  private agentSearch = "";
  private tags: string[] = [];

  constructor(
    private readonly host: HTMLElement,
    private readonly h: HostDialogHandlers,
  ) {}

  isOpen(): boolean {
    return this.overlay !== null;
  }

  open(input: HostDialogInput): void {
    this.close();
    this.generation++;
    this.input = input;
    this.values = { ...input.values };
    this.credentials = input.credentials ?? null;
    this.error = "";
    this.busy = false;
    this.agent = null;
    this.agentSearch = "";
    this.tags = input.values.tags.split(",").map((t) => t.trim()).filter((t) => t !== "");
    this.render();
  }

  close(): void {
    if (!this.overlay) return;
    this.generation++;
    const d = this.dismiss;
    this.dismiss = null;
    this.overlay.remove();
    this.overlay = null;
    d?.();
  }

  private agentOn(): boolean {
    return this.h.agentEnabled ? this.h.agentEnabled() : true;
  }

  // The current fields into the form values; secrets stay behind.
  private collect(): void {
    const o = this.overlay;
    if (!o) return;
    const v = this.values;
    const field = (name: string) => o.querySelector<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>(`[name="${name}"]`);
    for (const name of ["label", "group", "host", "port", "user", "authType", "connectionType", "localShell", "startupSnippetId", "keyUuid", "keyPath", "identityUuid", "jumpHostUuid", "wireGuardMode", "wireGuardPath", "agentFingerprint", "startupCommand", "terminalTheme", "environment"] as const) {
      const f = field(name);
      if (f) (v as unknown as Record<string, string>)[name] = f.value;
    }
    for (const name of ["useLocalKeyPath", "forwardAgent", "clearEnvironment"] as const) {
      const f = field(name) as HTMLInputElement | null;
      if (f) v[name] = f.checked;
    }
    v.tags = this.tags.join(", ");
  }

  private rerender(): void {
    this.collect();
    this.render();
  }

  private render(): void {
    const data = this.input;
    if (!data) return;
    const doc = this.host.ownerDocument;
    const first = this.overlay === null;
    const v = this.values;
    const creds = this.credentials;
    this.credentials = null;
    const oldOverlay = this.overlay;
    const overlay = make(doc, "div", "dialog-overlay host-dialog-overlay");
    const panel = make(doc, "div", "dialog host-dialog");
    panel.setAttribute("role", "dialog");
    overlay.append(panel);
    const title = v.uuid ? v.label || v.host : "Neuer Host";
    panel.append(v.uuid ? dataText(doc, "h2", "dialog-title", title) : make(doc, "h2", "dialog-title", title));
    const form = make(doc, "form", "host-form");
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      this.save();
    });
    panel.append(form);
    const row = (...children: HTMLElement[]) => {
      const r = make(doc, "div", "dialog-row");
      r.append(...children);
      form.append(r);
      return r;
    };
    const named = <T extends HTMLElement>(el: T, name: string): T => {
      el.setAttribute("name", name);
      return el;
    };

    // 1. Name and group.
    const label = named(input(doc, "text", "", v.label), "label");
    const group = named(input(doc, "text", "", v.group), "group");
    const groupWrap = make(doc, "div", "host-suggest");
    const groupList = make(doc, "div", "host-suggest-list");
    groupList.hidden = true;
    const groupSuggest = () => {
      const typed = group.value.trim();
      const lower = typed.toLowerCase();
      const found = data.groups.filter((g) => g.toLowerCase().includes(lower));
      groupList.replaceChildren();
      for (const g of found) {
        const b = markData(button(doc, g, "host-suggest-item", () => {
          group.value = g;
          groupList.hidden = true;
        }));
        groupList.append(b);
      }
      if (typed && !data.groups.some((g) => g.toLowerCase() === lower)) {
        groupList.append(make(doc, "p", "host-suggest-new", `Neue Gruppe „${typed}“ wird beim Speichern angelegt`));
      }
      groupList.hidden = groupList.childElementCount === 0;
      return found;
    };
    group.addEventListener("input", groupSuggest);
    group.addEventListener("focus", groupSuggest);
    group.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        const found = groupSuggest();
        if (found[0]) group.value = found[0];
        groupList.hidden = true;
      } else if (ev.key === "Escape" && !groupList.hidden) {
        ev.stopPropagation();
        groupList.hidden = true;
      }
    });
    groupWrap.append(group, groupList);
    row(labelled(doc, "Name", label), labelled(doc, "Gruppe", groupWrap));

    // 2. Kind.
    const kind = named(select(doc, [["ssh", "SSH-Host"], ["local", "Lokale Shell"]], v.connectionType === "local" ? "local" : "ssh"), "connectionType");
    kind.addEventListener("change", () => this.rerender());
    row(labelled(doc, "Verbindungsart", kind));

    // 3. Tags.
    row(labelled(doc, "Tags", this.tagField(doc, data.tags)));

    const local = v.connectionType === "local";
    if (local) {
      // 4. Local shell.
      const shell = named(select(doc, shellChoices, v.localShell), "localShell");
      row(labelled(doc, "Lokale Shell", shell));
      form.append(make(doc, "p", "dialog-note", "Die Shell wird auf diesem Gerät gestartet; Host, Anmeldung und Geheimnisse sind nicht erforderlich."));
    } else {
      this.sshRows(doc, form, row, named);
    }

    // 8. Appearance.
    const look = section(doc, "Darstellung", "", THEMES.has(v.terminalTheme));
    const theme = named(
      select(doc, [["", "Globale Darstellung verwenden"], ...THEME_ORDER.map((t): [string, string, boolean] => [t, THEMES.get(t)!.label, true])], v.terminalTheme),
      "terminalTheme",
    );
    const gallery = make(doc, "div", "host-theme-gallery");
    const pick = (t: string) => {
      theme.value = t;
      const info = THEMES.get(theme.value);
      look.show(info?.label ?? "Globale Darstellung", Boolean(info));
      for (const b of gallery.querySelectorAll<HTMLButtonElement>(".host-theme")) {
        const on = b.dataset.theme === theme.value;
        b.classList.toggle("active", on);
        b.setAttribute("aria-pressed", String(on));
      }
    };
    const auto = button(doc, "", "host-theme host-theme-auto", () => pick(""));
    auto.dataset.theme = "";
    auto.title = "Globaler Standard";
    auto.append(make(doc, "strong", "", "Auto"), make(doc, "small", "", "App-Einstellung"));
    gallery.append(auto);
    for (const key of THEME_ORDER) {
      const info = THEMES.get(key)!;
      const b = button(doc, "", "host-theme", () => pick(key));
      b.dataset.theme = key;
      b.setAttribute("aria-label", `${info.label} auswählen`);
      b.append(themePreviewTile(doc, info), themeCaption(doc, info));
      gallery.append(b);
    }
    theme.addEventListener("change", () => pick(theme.value));
    pick(v.terminalTheme);
    look.details.append(labelled(doc, "Host-Theme", theme), gallery);
    form.append(look.details);

    // 9. SSH routing.
    if (!local) {
      const jump = v.jumpHostUuid;
      const routing = section(doc, "SSH-Verbindung", routingSummary(jump, v.wireGuardMode), jump !== "" || v.wireGuardMode === "file" || v.wireGuardMode === "direct");
      const others = data.hosts.filter((x) => x.uuid !== v.uuid && !isLocalHost(x));
      const jumpSel = named(select(doc, [["", "Direkte Verbindung"], ...others.map((x): [string, string, boolean] => [x.uuid, x.label, true])], jump), "jumpHostUuid");
      const mode = this.h.onChooseWireGuard
        ? named(select(doc, [["inherit", "Vault-Standard verwenden"], ["file", "Eigene .conf verwenden"], ["direct", "Ohne WireGuard verbinden"]], v.wireGuardMode), "wireGuardMode")
        : null;
      jumpSel.addEventListener("change", () => routing.show(routingSummary(jumpSel.value, mode?.value ?? v.wireGuardMode)));
      routing.details.append(labelled(doc, "Jump Host", jumpSel));
      if (this.h.onChooseWireGuard && mode) {
        const choose = this.h.onChooseWireGuard;
        mode.addEventListener("change", () => this.rerender());
        routing.details.append(labelled(doc, "WireGuard", mode));
        if (v.wireGuardMode === "file") {
          const path = named(input(doc, "hidden", "", v.wireGuardPath), "wireGuardPath");
          const name = make(doc, "span", "host-wg-file", v.wireGuardPath ? baseName(v.wireGuardPath) : "Konfiguration auf diesem Gerät wählen");
          const gen = this.generation;
          const pickFile = button(doc, ".conf auswählen", "host-wg-choose", () => {
            void choose().then(
              (p) => {
                if (gen !== this.generation || !p) return;
                path.value = p;
                name.textContent = baseName(p);
              },
              () => {},
            );
          });
          const line = make(doc, "div", "dialog-row");
          line.append(name, pickFile, path);
          routing.details.append(line);
        }
      }
      routing.details.append(make(doc, "p", "dialog-note", "Bei Jump Hosts gilt die Einstellung am ersten Jump Host."));
      form.append(routing.details);
    }

    // 10. Session start.
    const startSection = section(
      doc,
      "Sitzungsstart",
      v.startupSnippetId ? "Snippet wird nach dem Shell-Start ausgeführt" : "Optional automatisch einen Befehl oder ein Snippet ausführen",
      v.startupSnippetId !== "" || v.startupCommand !== "" || v.clearEnvironment,
    );
    const start = startSection.details;
    const snippetChoices: Array<[string, string, boolean?]> = [["", "Kein Snippet automatisch ausführen"], ...data.snippets.map((s): [string, string, boolean] => [s.id, s.name, true])];
    if (v.startupSnippetId && !data.snippets.some((s) => s.id === v.startupSnippetId)) {
      snippetChoices.push([v.startupSnippetId, "Verknüpftes Snippet ist nicht mehr verfügbar"]);
    }
    const snippet = named(select(doc, snippetChoices, v.startupSnippetId), "startupSnippetId");
    snippet.addEventListener("change", () =>
      startSection.show(snippet.value ? "Snippet wird nach dem Shell-Start ausgeführt" : "Optional automatisch einen Befehl oder ein Snippet ausführen"),
    );
    start.append(labelled(doc, "Snippet beim Sitzungsstart", snippet));
    start.append(labelled(doc, "Zusätzlicher Startbefehl", named(input(doc, "text", "", v.startupCommand), "startupCommand")));
    if (!local) {
      const env = named(make(doc, "textarea", "host-env"), "environment");
      env.rows = 3;
      env.spellcheck = false;
      env.placeholder = "Leer lassen behält vorhandene Werte bei.";
      env.value = v.environment;
      start.append(labelled(doc, "Umgebungsvariablen · eine NAME=WERT-Zeile", env));
      start.append(this.checkbox(doc, "clearEnvironment", "Bereits gespeicherte Variablen löschen", v.clearEnvironment));
    }
    form.append(start);

    // 11. Error and buttons.
    if (this.error) form.append(make(doc, "p", "dialog-error", this.error));
    const actions = make(doc, "div", "dialog-buttons");
    const cancel = button(doc, "Abbrechen", "dialog-cancel", () => this.close());
    actions.append(cancel);
    if (v.uuid) actions.append(button(doc, "Löschen", "dialog-delete danger", () => this.remove()));
    const save = make(doc, "button", "dialog-save primary", "Speichern");
    save.type = "submit";
    actions.append(save);
    for (const b of actions.querySelectorAll<HTMLButtonElement>(".dialog-delete, .dialog-save")) b.disabled = this.busy;
    form.append(actions);

    if (oldOverlay) {
      oldOverlay.replaceWith(overlay);
      // The stack entry belongs to the old overlay; hand it the new one.
      const d = this.dismiss;
      this.dismiss = null;
      this.overlay = null;
      d?.();
    } else {
      this.host.append(overlay);
    }
    this.overlay = overlay;
    this.dismiss = registerDialog(overlay, panel, () => {
      if (this.overlay === overlay) {
        this.dismiss = null;
        this.close();
      }
    });
    if (creds) {
      const pw = overlay.querySelector<HTMLInputElement>('[name="password"]');
      if (pw) pw.value = creds.password;
      const pp = overlay.querySelector<HTMLInputElement>('[name="passphrase"]');
      if (pp) pp.value = creds.passphrase;
    }
    if (first) label.focus();
  }

  private checkbox(doc: Document, name: string, text: string, checked: boolean, onChange?: () => void): HTMLLabelElement {
    const box = input(doc, "checkbox");
    box.setAttribute("name", name);
    box.checked = checked;
    if (onChange) box.addEventListener("change", onChange);
    const l = make(doc, "label", "dialog-check");
    l.append(box, make(doc, "span", "", text));
    return l;
  }

  private tagField(doc: Document, known: readonly string[]): HTMLElement {
    const wrap = make(doc, "div", "host-tags");
    const hidden = input(doc, "hidden", "", this.tags.join(", "));
    hidden.setAttribute("name", "tags");
    const chips = make(doc, "span", "host-tag-chips");
    const draft = input(doc, "text", "Tag eingeben …");
    draft.className = "host-tag-draft";
    const list = make(doc, "div", "host-suggest-list");
    list.hidden = true;
    const sync = () => {
      hidden.value = this.tags.join(", ");
      chips.replaceChildren(
        ...this.tags.map((t, i) => {
          const chip = make(doc, "span", "host-tag-chip");
          chip.append(dataText(doc, "span", "host-tag-name", t));
          const x = button(doc, "×", "host-tag-remove", () => {
            this.tags.splice(i, 1);
            sync();
          });
          x.setAttribute("aria-label", `Tag ${t} entfernen`);
          chip.append(x);
          return chip;
        }),
      );
    };
    const add = (text: string) => {
      const t = text.trim().replace(/[,;]/g, "");
      if (t && !this.tags.some((x) => x.toLowerCase() === t.toLowerCase())) this.tags.push(t);
      draft.value = "";
      list.hidden = true;
      sync();
    };
    const suggest = () => {
      const d = draft.value.trim();
      const lower = d.toLowerCase();
      list.replaceChildren();
      if (d) {
        for (const t of known.filter((k) => k.toLowerCase().includes(lower) && !this.tags.some((x) => x.toLowerCase() === k.toLowerCase()))) {
          list.append(markData(button(doc, t, "host-suggest-item", () => add(t))));
        }
        if (!known.some((k) => k.toLowerCase() === lower)) list.append(button(doc, `Tag „${d}“ erstellen`, "host-suggest-item", () => add(d)));
      }
      list.hidden = list.childElementCount === 0;
    };
    draft.addEventListener("input", suggest);
    draft.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === ",") {
        ev.preventDefault();
        add(draft.value);
      } else if (ev.key === "Backspace" && draft.value === "" && this.tags.length > 0) {
        this.tags.pop();
        sync();
      }
    });
    draft.addEventListener("blur", () => {
      // A click on a suggestion lands before the draft is taken.
      setTimeout(() => {
        if (draft.value.trim()) add(draft.value);
      }, 150);
    });
    sync();
    wrap.append(chips, draft, hidden, list);
    return wrap;
  }

  private sshRows(
    doc: Document,
    form: HTMLElement,
    row: (...c: HTMLElement[]) => HTMLElement,
    named: <T extends HTMLElement>(el: T, name: string) => T,
  ): void {
    const input_ = this.input!;
    const v = this.values;
    const hostField = named(input(doc, "text", "", v.host), "host");
    const port = named(input(doc, "text", "22", v.port), "port");
    port.inputMode = "numeric";
    row(labelled(doc, "Host", hostField), labelled(doc, "Port", port)).classList.add("host-row-wide");
    const agentOff = !this.agentOn() && v.authType !== "agent";
    const auth = named(select(doc, logins, v.authType), "authType");
    if (agentOff) {
      const opt = auth.querySelector<HTMLOptionElement>('option[value="agent"]')!;
      opt.disabled = true;
      opt.textContent = "SSH-Agent (in Einstellungen aktivieren)";
    }
    auth.addEventListener("change", () => this.rerender());
    let who: HTMLElement;
    if (v.authType === "identity") {
      const first = input_.identities.length ? "Identity auswählen" : "Noch keine Identity vorhanden";
      who = labelled(doc, "Identity", named(select(doc, [["", first], ...input_.identities.map((i): [string, string, boolean] => [i.uuid, `${i.name} · ${i.user}`, true])], v.identityUuid), "identityUuid"));
    } else {
      who = labelled(doc, "Benutzer", named(input(doc, "text", "", v.user), "user"));
    }
    row(who, labelled(doc, "Anmeldung", auth));
    if (v.authType === "key") this.keyPanel(doc, form, named);
    else if (v.authType === "agent") this.agentPanel(doc, form, named);
    else if (v.authType === "password") {
      const pw = named(input(doc, "password"), "password");
      pw.autocomplete = "new-password";
      row(labelled(doc, "Passwort", pw));
    }
    let note: string;
    if (v.authType === "automatic") note = "Team-Host: verwendet pro Benutzer zuerst den lokalen SSH-Agent und danach dessen persönliche Keychain.";
    else if (v.authType === "identity") note = "Benutzer und Geheimnis kommen aus der ausgewählten Identity.";
    else if (v.authType === "agent") note = "Der private Schlüssel bleibt in Bitwarden; Velmorane erhält nur Signaturen.";
    else note = v.uuid ? "Leer lassen heißt: das hinterlegte Geheimnis bleibt erhalten." : "Leer lassen heißt: beim Verbinden wird gefragt.";
    form.append(make(doc, "p", "dialog-note", note));
  }

  private keyPanel(doc: Document, form: HTMLElement, named: <T extends HTMLElement>(el: T, name: string) => T): void {
    const v = this.values;
    const keys = this.input!.keys;
    const panel = make(doc, "div", "host-key-panel");
    if (v.useLocalKeyPath) {
      panel.append(make(doc, "h4", "", "Lokale Schlüsseldatei"), make(doc, "p", "dialog-note", "Dieser Pfad gilt nur auf diesem Gerät und wird nicht synchronisiert."));
      const path = named(input(doc, "text", "", v.keyPath), "keyPath");
      const line = make(doc, "div", "dialog-row");
      line.append(labelled(doc, "Lokaler Pfad", path));
      if (this.h.onChooseLocalKey) {
        const choose = this.h.onChooseLocalKey;
        const gen = this.generation;
        const status = make(doc, "p", "dialog-error");
        status.hidden = true;
        line.append(
          button(doc, "Datei wählen", "host-key-choose", () => {
            void choose().then(
              (p) => {
                if (gen === this.generation && p) path.value = p;
              },
              (err: unknown) => {
                if (gen !== this.generation) return;
                status.textContent = `Datei konnte nicht ausgewählt werden: ${errorText(err)}`;
                status.hidden = false;
              },
            );
          }),
          status,
        );
      }
      const pp = named(input(doc, "password"), "passphrase");
      pp.autocomplete = "new-password";
      panel.append(line, labelled(doc, "Passphrase", pp));
    } else {
      panel.append(make(doc, "h4", "", "Schlüssel aus der Keychain"), make(doc, "p", "dialog-note", "Der verschlüsselte Schlüssel reist mit dem Vault auf deine anderen Geräte."));
      const first = keys.length ? "Schlüssel auswählen" : "Noch kein Schlüssel in der Keychain";
      panel.append(labelled(doc, "Keychain-Schlüssel", named(select(doc, [["", first], ...keys.map((k): [string, string, boolean] => [k.uuid, `${k.name} · ${k.keyType}`, true])], v.keyUuid), "keyUuid")));
    }
    panel.append(this.checkbox(doc, "useLocalKeyPath", "Stattdessen eine lokale Schlüsseldatei auf diesem Gerät verwenden", v.useLocalKeyPath, () => this.rerender()));
    form.append(panel);
  }

  private agentPanel(doc: Document, form: HTMLElement, named: <T extends HTMLElement>(el: T, name: string) => T): void {
    const v = this.values;
    const panel = make(doc, "div", "host-agent-panel");
    if (!this.agent) {
      this.agent = { state: "checking" };
      const gen = this.generation;
      const settle = (agent: SSHAgentState) => {
        if (gen !== this.generation) return;
        this.agent = { state: "done", agent };
        if (this.values.authType === "agent") this.rerender();
      };
      void this.h.onAgentStatus().then(settle, () =>
        settle({ available: false, keyCount: 0, keys: [], message: "SSH-Agent konnte nicht geprüft werden." }),
      );
    }
    const a = this.agent.state === "done" ? this.agent.agent : null;
    let line = "Lokaler SSH-Agent wird geprüft …";
    if (a?.available) line = `${a.keyCount}${a.keyCount === 1 ? " Schlüssel ist im Agent verfügbar." : " Schlüssel sind im Agent verfügbar."}`;
    else if (a) line = a.message;
    panel.append(make(doc, "p", "host-agent-status", line));
    const keys = a?.available ? a.keys : [];
    const q = this.agentSearch.trim().toLowerCase();
    const shown = keys.filter(
      (k) => !q || k.fingerprint === v.agentFingerprint || [k.comment ?? "", k.type, k.fingerprint].some((t) => t.toLowerCase().includes(q)),
    );
    const choices: Array<[string, string]> = [["", "Automatisch passenden Schlüssel verwenden"]];
    for (const k of shown) choices.push([k.fingerprint, (k.comment || k.type) + (this.showFingerprints ? ` · ${k.fingerprint}` : "")]);
    if (v.agentFingerprint && !keys.some((k) => k.fingerprint === v.agentFingerprint)) {
      choices.push([v.agentFingerprint, this.showFingerprints ? `Nicht verfügbar · ${v.agentFingerprint}` : "Ausgewählter Schlüssel ist nicht verfügbar"]);
    }
    if (keys.length > 12) {
      const search = input(doc, "search", `${keys.length} Schlüssel durchsuchen`, this.agentSearch);
      search.addEventListener("change", () => {
        this.agentSearch = search.value;
        this.rerender();
      });
      panel.append(search);
    }
    const choice = named(select(doc, choices, v.agentFingerprint), "agentFingerprint");
    choice.disabled = !a?.available || keys.length === 0;
    panel.append(labelled(doc, "Agent-Schlüssel", choice));
    const fp = this.checkbox(doc, "showFingerprints", "Fingerprints anzeigen", this.showFingerprints, () => {
      this.showFingerprints = !this.showFingerprints;
      this.rerender();
    });
    const fwd = this.checkbox(doc, "forwardAgent", "SSH-Agent an Ziel weiterleiten", v.forwardAgent);
    fwd.querySelector("input")!.disabled = !a?.available;
    panel.append(fp, fwd);
    form.append(panel);
  }

  private collectForSave(): HostFormValues {
    this.collect();
    const o = this.overlay!;
    const v: HostFormValues = { ...this.values };
    v.password = o.querySelector<HTMLInputElement>('[name="password"]')?.value ?? "";
    v.passphrase = o.querySelector<HTMLInputElement>('[name="passphrase"]')?.value ?? "";
    const allowed = ["key", "identity", "agent", "automatic"];
    if (!allowed.includes(v.authType)) v.authType = "password";
    v.useAgent = v.authType === "agent";
    return v;
  }

  private save(): void {
    if (this.busy || !this.overlay) return;
    const values = this.collectForSave();
    void this.run(() => this.h.onSave(values));
  }

  private remove(): void {
    if (this.busy || !this.overlay || !this.values.uuid) return;
    const uuid = this.values.uuid;
    this.collect();
    void this.run(() => this.h.onDelete(uuid));
  }

  private async run(action: () => Promise<void>): Promise<void> {
    const gen = this.generation;
    this.busy = true;
    for (const b of this.overlay!.querySelectorAll<HTMLButtonElement>(".dialog-delete, .dialog-save")) b.disabled = true;
    try {
      await action();
      if (gen !== this.generation) return;
      this.busy = false;
      this.close();
    } catch (err) {
      if (gen !== this.generation) return;
      this.busy = false;
      this.error = errorText(err).replace(/^Error: /, "");
      this.rerender();
    }
  }
}
