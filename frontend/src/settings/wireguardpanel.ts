// The "WireGuard" panel of the settings dialog: the profile files of the
// device (global) or of one vault, and the default each scope gives new
// connections. One action runs at a time; every change reloads the panel
// from the back end, so it never shows a list the back end did not store.

import type { VaultStatus, WireGuardProfiles, WireGuardRules } from "../core/bindings.gen";
import { button, dataText, make } from "../core/dom";
import { pickText, type TextPair } from "../core/i18n";
import { icon } from "../core/icons";
import { errorText } from "../core/status";

export interface WireGuardBindings {
  profiles(): Promise<WireGuardProfiles>;
  vaults(): Promise<VaultStatus[] | null>;
  rules(vaultId: string): Promise<WireGuardRules>;
  choose(): Promise<string[] | null>;
  add(vaultId: string, paths: string[]): Promise<void>;
  remove(vaultId: string, path: string): Promise<void>;
  setDefault(vaultId: string, path: string, direct: boolean): Promise<void>;
}

const t = {
  hint: {
    en: "Manage profiles for new SSH and SFTP connections on this device.",
    de: "Verwalte die Profile für neue SSH- und SFTP-Verbindungen auf diesem Gerät.",
  },
  scope: { en: "Scope", de: "Bereich" },
  global: { en: "Global · This device", de: "Global · Dieses Gerät" },
  defaultLabel: { en: "Default for new connections", de: "Standard für neue Verbindungen" },
  useGlobal: { en: "Use global default", de: "Globalen Standard verwenden" },
  direct: { en: "Connect directly", de: "Direkt verbinden" },
  saved: { en: "Saved profiles", de: "Gespeicherte Profile" },
  empty: { en: "There are no saved profiles in this scope.", de: "In diesem Bereich sind noch keine Profile gespeichert." },
  add: { en: "Add profiles", de: "Profile hinzufügen" },
  badge: { en: "Default", de: "Standard" },
  otherFirst: { en: "Choose another default first.", de: "Wähle zuerst einen anderen Standard." },
  defaultSaved: { en: "Default saved", de: "Standard gespeichert" },
  removed: { en: "Profile removed", de: "Profil entfernt" },
  added: { en: "Profiles added", de: "Profile hinzugefügt" },
} satisfies Record<string, TextPair>;

// The last element of a path without a trailing ".conf"; the whole path
// when that leaves nothing.
export function profileDisplayName(path: string): string {
  const last = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const name = last.toLowerCase().endsWith(".conf") ? last.slice(0, -5) : last;
  return name || path;
}

// The default select's options after the scope's own ones: each path once,
// labelled by display name, or with the full path where two share one.
export function defaultChoices(paths: readonly string[]): Array<[value: string, label: string]> {
  const unique = [...new Set(paths.filter((p) => p !== ""))];
  const counts = new Map<string, number>();
  for (const p of unique) counts.set(profileDisplayName(p), (counts.get(profileDisplayName(p)) ?? 0) + 1);
  return unique.map((p) => {
    const name = profileDisplayName(p);
    return [p, (counts.get(name) ?? 0) > 1 ? `${name} · ${p}` : name];
  });
}

export class WireGuardSettingsPanel {
  private readonly doc: Document;
  private readonly scopeSel: HTMLSelectElement;
  private readonly defaultArea: HTMLElement;
  private readonly statusLine: HTMLElement;
  private readonly scopes: HTMLElement;
  private readonly addButton: HTMLButtonElement;
  private busy = false;
  private scope = "";
  private defaultPath = "";
  private list: string[] = [];
  private defaultSel: HTMLSelectElement | null = null;

  constructor(private readonly root: HTMLElement, private readonly b: WireGuardBindings) {
    const doc = (this.doc = root.ownerDocument);
    const head = make(doc, "div", "wireguard-settings-head");
    head.append(make(doc, "h3", "section-title", "WireGuard"), make(doc, "p", "hint", pickText(t.hint)));
    const fields = make(doc, "div", "wireguard-settings-fields");
    this.scopeSel = make(doc, "select");
    this.scopeSel.name = "wireGuardProfileScope";
    this.scopeSel.addEventListener("change", () => void this.run(async () => this.load(this.scopeSel.value)));
    const scopeLabel = make(doc, "label", "dialog-field");
    scopeLabel.append(make(doc, "span", "", pickText(t.scope)), this.scopeSel);
    this.defaultArea = make(doc, "div", "wireguard-settings-default");
    fields.append(scopeLabel, this.defaultArea);
    this.statusLine = make(doc, "p", "wireguard-settings-status");
    this.statusLine.setAttribute("role", "status");
    this.statusLine.hidden = true;
    this.scopes = make(doc, "div", "wireguard-settings-scopes");
    this.addButton = button(doc, pickText(t.add), "rubric-primary wireguard-add", () => void this.addProfiles());
    root.append(head, fields, this.statusLine, this.scopes);
    void this.run(async () => this.load(this.scope));
  }

  // Runs one action: the controls rest meanwhile, and a failure shows its
  // text. A click while one runs is dropped.
  private async run(action: () => Promise<string | void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.setEnabled(false);
    this.show("", false);
    try {
      const done = await action();
      if (done) this.show(done, false);
    } catch (err) {
      this.show(errorText(err).replace(/^Error: /, ""), true);
    } finally {
      this.busy = false;
      this.setEnabled(true);
    }
  }

  private setEnabled(on: boolean): void {
    this.scopeSel.disabled = !on;
    this.addButton.disabled = !on || this.scopeSel.options.length === 0;
    this.defaultArea.inert = !on;
    this.scopes.inert = !on;
  }

  private show(text: string, error: boolean): void {
    this.statusLine.textContent = text;
    this.statusLine.classList.toggle("error", error);
    this.statusLine.hidden = text === "";
  }

  private async load(wanted: string): Promise<void> {
    const [profiles, vaults] = await Promise.all([this.b.profiles(), this.b.vaults()]);
    if (!this.root.isConnected) return;
    const usable = (vaults ?? []).filter((v) => v.unlocked && !v.pendingAccess);
    this.scope = usable.some((v) => v.id === wanted) ? wanted : "";
    let rules: WireGuardRules | null = null;
    if (this.scope !== "") {
      rules = await this.b.rules(this.scope);
      if (!this.root.isConnected) return;
    }

    this.scopeSel.replaceChildren();
    const option = (value: string, label: string, data = false) => {
      const o = make(this.doc, "option", "", label);
      o.value = value;
      if (data) o.dataset.i18nSkip = "";
      this.scopeSel.append(o);
    };
    option("", pickText(t.global));
    for (const v of usable) option(v.id, `Vault · ${v.name}`, true);
    this.scopeSel.value = this.scope;

    const globalPaths = profiles.paths ?? [];
    this.list = rules ? rules.profilePaths ?? [] : globalPaths;
    this.defaultPath = rules ? rules.defaultPath : profiles.defaultPath;
    this.drawDefault(globalPaths, rules);
    this.drawProfiles();
  }

  private drawDefault(globalPaths: readonly string[], rules: WireGuardRules | null): void {
    const doc = this.doc;
    const sel = (this.defaultSel = make(doc, "select"));
    sel.name = "wireGuardDefault";
    const add = (value: string, label: string, title = "", data = false) => {
      const o = make(doc, "option", "", label);
      o.value = value;
      if (title) o.title = title;
      if (data) o.dataset.i18nSkip = "";
      sel.append(o);
    };
    if (rules) add("", pickText(t.useGlobal));
    add(rules ? "direct" : "", pickText(t.direct));
    for (const [value, label] of defaultChoices([...globalPaths, ...this.list, this.defaultPath])) add(value, label, value, true);
    sel.value = rules?.defaultDirect ? "direct" : this.defaultPath;
    const previous = sel.value;
    sel.addEventListener("change", () => {
      const value = sel.value;
      void this.run(async () => {
        try {
          await this.b.setDefault(this.scope, value === "direct" ? "" : value, value === "direct");
        } catch (err) {
          sel.value = previous;
          throw err;
        }
        await this.load(this.scope);
        this.doc.defaultView?.requestAnimationFrame(() => this.defaultSel?.focus());
        return pickText(t.defaultSaved);
      });
    });
    const label = make(doc, "label", "dialog-field");
    label.append(make(doc, "span", "", pickText(t.defaultLabel)), sel);
    this.defaultArea.replaceChildren(label);
  }

  private drawProfiles(): void {
    const doc = this.doc;
    const heading = make(doc, "h4", "", pickText(t.saved));
    if (this.list.length === 0) {
      const empty = make(doc, "div", "empty wireguard-empty");
      empty.append(icon("shieldPlus", doc), make(doc, "p", "", pickText(t.empty)), this.addButton);
      this.scopes.replaceChildren(heading, empty);
      return;
    }
    const header = make(doc, "div", "wireguard-settings-header");
    header.append(heading, this.addButton);
    const list = make(doc, "ul", "wireguard-profile-list");
    for (const path of this.list) {
      const name = profileDisplayName(path);
      const item = make(doc, "li", "wireguard-profile");
      const text = make(doc, "div", "wireguard-profile-text");
      const full = dataText(doc, "span", "wireguard-profile-path", path);
      full.title = path;
      text.append(dataText(doc, "span", "wireguard-profile-name", name), full);
      item.append(text);
      const isDefault = path === this.defaultPath;
      if (isDefault) item.append(make(doc, "span", "wireguard-profile-default", pickText(t.badge)));
      const remove = button(doc, "", "wireguard-remove", () => void this.removeProfile(path));
      remove.append(icon("trash", doc));
      remove.setAttribute("aria-label", pickText({ en: `Remove ${name}`, de: `${name} entfernen` }));
      remove.dataset.i18nSkip = "";
      if (isDefault) remove.title = pickText(t.otherFirst);
      item.append(remove);
      list.append(item);
    }
    this.scopes.replaceChildren(header, list);
  }

  private async removeProfile(path: string): Promise<void> {
    if (this.busy) return;
    if (path === this.defaultPath) {
      this.show(pickText(t.otherFirst), true);
      this.defaultSel?.focus();
      return;
    }
    await this.run(async () => {
      await this.b.remove(this.scope, path);
      await this.load(this.scope);
      this.doc.defaultView?.requestAnimationFrame(() => this.addButton.focus());
      return pickText(t.removed);
    });
  }

  private async addProfiles(): Promise<void> {
    await this.run(async () => {
      const paths = (await this.b.choose()) ?? [];
      if (paths.length === 0 || paths.every((p) => p === "")) return;
      await this.b.add(this.scope, paths);
      await this.load(this.scope);
      return pickText(t.added);
    });
  }
}
