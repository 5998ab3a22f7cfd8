// The vault tab's "Hosts" page: the selected vault's saved hosts with the
// recent ad-hoc connections, filtered by search, group and tag, and a
// connection offered to a target typed into the search field.

import type { HistoryEntry, SavedHost, VaultStatus } from "../core/bindings.gen";
import { appendInSlices, appendParts, button, dataText, make, markData } from "../core/dom";
import { icon } from "../core/icons";
import { ContextMenu } from "../frame/contextmenu";
import { isIPLiteral, parseQuickConnect, type ParsedTarget } from "../connect/quickconnect";
import { cardSection, emptyState, rubricCard, type RubricCard } from "./cards";
import { groupCounts, hasTag, hostListModel, sameGroup, tagNames, type GroupCount, type HostRow } from "./hostlist";
import { displayForm, isLocalHost, missingCredentialText, sameTarget } from "./hostview";
import { repositoryDisplayName } from "./gitpublish";
import { exportButtonTitle, importButtonTitle } from "./sshconfigflow";
import { waitingForKey } from "./pendingaccess";
import { accessRoleLabel, sortAccess, type AccessEntry } from "./access";

export interface HostsRubricInput {
  vaults: VaultStatus[];
  selected: string;
  hosts: SavedHost[];
  history: HistoryEntry[];
  // Whether the OpenSSH import and export can run now.
  canImport: boolean;
  canExport: boolean;
  // The address of the vault's git repository of public keys ("" when none).
  gitRepository: string;
  // The vault has waited for its key long enough to offer the recovery kit.
  recoveryOffered?: boolean;
  // Who can open the vault, as the vault tab last loaded it.
  access?: AccessEntry[];
}

export interface HostsRubricHandlers {
  onOpen(host: SavedHost): void;
  onOpenHistory(entry: HistoryEntry): void;
  onConnectTarget(target: ParsedTarget): void;
  onCreateTarget(target: ParsedTarget): void;
  onCreateHistory(entry: HistoryEntry): void;
  onDeleteHistory(entry: HistoryEntry): void;
  onNew(): void;
  onEdit(host: SavedHost): void;
  onDelete(host: SavedHost): void;
  onLocalTerminal(): void;
  onAdminLocalTerminal?(): void;
  onImportSSHConfig(): void;
  onExportSSHConfig(): void;
  onOpenGit(): void;
  // Opens the team management, where members are invited.
  onInvite?(): void;
  onUnlock(): void;
  // The recovery-kit road for a vault whose key does not come.
  onRecoveryKit?(): void;
  onConnectGroup(hosts: SavedHost[], split: boolean): void;
}

const sshOf = (h: SavedHost) => ({ host: h.host, port: h.port || 22, user: h.user, connectionType: h.connectionType ?? "ssh" });

// The host cards drawn at once when a list is painted.
export const hostsFirstSlice = 60;

export function offerLabel(t: ParsedTarget): string {
  const port = t.port !== 22 ? ` -p ${t.port}` : "";
  return t.user ? `Verbinden mit ${t.user}@${t.host}${port}` : `Verbinden mit ${t.host}${port} · Benutzer auswählen`;
}

export class HostsRubric {
  private readonly doc: Document;
  private readonly search: HTMLInputElement;
  private readonly importButton: HTMLButtonElement;
  private readonly exportButton: HTMLButtonElement;
  private readonly tagButton: HTMLButtonElement;
  private readonly gitButton: HTMLButtonElement;
  private readonly tagPopover: HTMLElement;
  private readonly accessWrap: HTMLElement;
  private readonly accessPopover: HTMLElement;
  private paintedAccess: AccessEntry[] | null = null;
  private readonly body: HTMLElement;
  private readonly menu: ContextMenu;
  private input: HostsRubricInput = { vaults: [], selected: "", hosts: [], history: [], canImport: false, canExport: false, gitRepository: "" };
  private query = "";
  private group = "";
  private tag = "";
  private tagQuery = "";
  private paintedKey = "";
  private paintedHosts: SavedHost[] | null = null;
  private paintedHistory: HistoryEntry[] | null = null;
  private sliceGeneration = 0;
  private groupCache: { hosts: SavedHost[]; tag: string; groups: GroupCount[] } | null = null;

  constructor(
    readonly root: HTMLElement,
    private readonly h: HostsRubricHandlers,
  ) {
    const doc = (this.doc = root.ownerDocument);
    root.classList.add("hosts-rubric");
    const bar = make(doc, "div", "rubric-toolbar");
    const search = (this.search = make(doc, "input", "hosts-search"));
    search.type = "search";
    search.placeholder = "IP, Host oder ssh benutzer@host …";
    search.autocomplete = "off";
    search.spellcheck = false;
    search.addEventListener("input", () => {
      this.query = search.value;
      this.paint();
    });
    search.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") this.enter();
    });
    const add = button(doc, "+ Neuer Host", "primary hosts-new host-new", () => h.onNew());
    const local = button(doc, "Lokales Terminal", "hosts-local", () => h.onLocalTerminal());
    local.title = "Ein lokales Terminal öffnen";
    this.menu = new ContextMenu(root);
    bar.append(search, add, local);
    if (h.onAdminLocalTerminal) {
      const admin = h.onAdminLocalTerminal;
      const chevron = button(doc, "▾", "hosts-local-menu", () => {
        const r = chevron.getBoundingClientRect();
        this.menu.show(
          [
            { label: "Normal öffnen", onClick: () => h.onLocalTerminal() },
            { label: "Als Administrator öffnen", caution: true, onClick: () => admin() },
          ],
          { x: r.left, y: r.bottom + 4 },
        );
      });
      chevron.title = "Lokale Shell normal oder als Administrator öffnen";
      bar.append(chevron);
    }
    this.importButton = button(doc, "Import", "hosts-import host-ssh-import", () => h.onImportSSHConfig());
    this.importButton.title = importButtonTitle;
    this.exportButton = button(doc, "Export", "hosts-export", () => h.onExportSSHConfig());
    this.exportButton.title = exportButtonTitle;
    const tagWrap = make(doc, "span", "hosts-tag-wrap");
    this.tagButton = button(doc, "#", "hosts-tag-button", () => {
      this.tagPopover.hidden = !this.tagPopover.hidden;
      if (!this.tagPopover.hidden) this.paintTags();
    });
    this.tagPopover = make(doc, "div", "hosts-tag-popover");
    this.tagPopover.hidden = true;
    tagWrap.append(this.tagButton, this.tagPopover);
    this.gitButton = button(doc, "", "hosts-git", () => h.onOpenGit());
    this.gitButton.append(icon("git", doc));
    this.accessWrap = make(doc, "span", "vault-access");
    this.accessPopover = make(doc, "div", "vault-access-popover");
    this.accessPopover.hidden = true;
    bar.append(this.importButton, this.exportButton, tagWrap, this.gitButton, this.accessWrap);
    this.body = make(doc, "div", "hosts-body");
    root.append(bar, this.body);
    doc.addEventListener("mousedown", (ev) => {
      if (!(ev.target instanceof Node)) return;
      if (!tagWrap.contains(ev.target)) this.tagPopover.hidden = true;
      if (!this.accessWrap.contains(ev.target)) this.accessPopover.hidden = true;
    });
  }

  update(input: HostsRubricInput): void {
    this.input = input;
    // A group or tag that no host carries any more is let go.
    if (this.group && !input.hosts.some((x) => sameGroup(x.group, this.group))) this.group = "";
    if (this.tag && !input.hosts.some((x) => hasTag(x, this.tag))) this.tag = "";
    this.paint();
  }

  // The search field's target, when it is one to offer.
  typedTarget(): ParsedTarget | null {
    const t = parseQuickConnect(this.query);
    if (!t) return null;
    return t;
  }

  private matchingRow(t: ParsedTarget): HostRow | null {
    const host = this.input.hosts.find((x) => sameTarget(sshOf(x), t));
    if (host) return { kind: "host", host };
    const entry = this.input.history.find((e) => sameTarget(e, t));
    return entry ? { kind: "history", entry } : null;
  }

  private enter(): void {
    const t = this.typedTarget();
    if (!t) return;
    const row = this.matchingRow(t);
    if (row?.kind === "host") this.h.onOpen(row.host);
    else if (row) this.h.onOpenHistory(row.entry);
    else this.h.onConnectTarget(t);
  }

  private selectedVault(): VaultStatus | undefined {
    return this.input.vaults.find((v) => v.id === this.input.selected);
  }

  private paintToolbar(): void {
    const v = this.selectedVault();
    this.importButton.disabled = !this.input.canImport;
    this.exportButton.disabled = !this.input.canExport;
    const repo = this.input.gitRepository;
    this.gitButton.disabled = !(v && v.unlocked && !v.pendingAccess);
    this.gitButton.title = repo ? `Git-Repository: ${repositoryDisplayName(repo)}` : "Git-Repository für öffentliche Schlüssel";
    this.gitButton.setAttribute("aria-label", this.gitButton.title);
    this.tagButton.title = this.tag ? `Tag: ${this.tag}` : "Hosts nach Tags filtern";
    this.tagButton.classList.toggle("active", this.tag !== "");
    if (this.paintedAccess !== (this.input.access ?? null)) this.paintAccess();
  }

  // Up to four members as avatars, and a "+" with the number of the others
  // that opens the whole list and the way to invite more.
  private paintAccess(): void {
    const doc = this.doc;
    const list = sortAccess(this.input.access ?? []);
    this.paintedAccess = this.input.access ?? null;
    const shown = list.filter((e) => e.status !== "pending").slice(0, 4);
    const avatars = shown.map((e) => {
      const a = make(doc, "span", "vault-access-avatar");
      a.title = e.email;
      markData(a);
      a.append(dataText(doc, "span", "", (e.name || e.email).slice(0, 1).toUpperCase()));
      if (e.avatarUrl) {
        const img = make(doc, "img");
        img.alt = "";
        img.hidden = true;
        img.addEventListener("load", () => (img.hidden = false));
        img.src = e.avatarUrl;
        a.append(img);
      }
      return a;
    });
    const others = list.length - shown.length;
    const more = button(doc, others > 0 ? `+${others}` : "+", "vault-access-more vault-access-invite", () => {
      this.accessPopover.hidden = !this.accessPopover.hidden;
    });
    more.title = "Zugriff auf diesen Vault";
    more.setAttribute("aria-label", more.title);
    const invite = button(doc, "Teammitglieder einladen", "vault-access-invite-action", () => {
      this.accessPopover.hidden = true;
      this.h.onInvite?.();
    });
    invite.disabled = !this.h.onInvite;
    const rows = list.map((e) => {
      const row = make(doc, "div", "vault-access-row");
      const line = make(doc, "span", "hint");
      appendParts(line, e.status === "pending" ? "Einladung ausstehend" : [e.current ? "Du · " : "", accessRoleLabel(e.role)]);
      row.append(dataText(doc, "strong", "", e.email), line);
      return row;
    });
    this.accessPopover.replaceChildren(invite, ...(rows.length ? rows : [make(doc, "p", "hint", "Für diesen Vault sind noch keine Zugriffe verfügbar.")]));
    this.accessWrap.replaceChildren(...avatars, more, this.accessPopover);
  }

  private paintTags(): void {
    const doc = this.doc;
    const field = make(doc, "input", "hosts-tag-search");
    field.type = "search";
    field.placeholder = "Tags suchen";
    field.value = this.tagQuery;
    field.addEventListener("input", () => {
      this.tagQuery = field.value;
      this.paintTags();
      const again = this.tagPopover.querySelector<HTMLInputElement>(".hosts-tag-search");
      again?.focus();
      again?.setSelectionRange(again.value.length, again.value.length);
    });
    const all = tagNames(this.input.hosts);
    const q = this.tagQuery.trim().toLowerCase();
    const shown = all.filter((t) => t.toLowerCase().includes(q));
    const list = make(doc, "div", "hosts-tag-list");
    if (shown.length === 0) list.append(make(doc, "p", "hosts-tag-none", all.length === 0 ? "Noch keine Tags" : "Kein Tag gefunden"));
    for (const t of shown) {
      const b = markData(button(doc, t, "hosts-tag-item", () => {
        this.tag = t;
        this.tagPopover.hidden = true;
        this.paint();
      }));
      if (t.toLowerCase() === this.tag.toLowerCase()) b.classList.add("active");
      list.append(b);
    }
    const clear = button(doc, "Auswahl löschen", "hosts-tag-clear", () => {
      this.tag = "";
      this.tagPopover.hidden = true;
      this.paint();
    });
    this.tagPopover.replaceChildren(field, list, clear);
  }

  private paint(): void {
    this.paintToolbar();
    const i = this.input;
    // The tab hands in new host and history lists whenever they were read
    // anew, so their identity stands for their content.
    const key = JSON.stringify([i.vaults.map((v) => [v.id, v.name, v.unlocked, v.pendingAccess ?? false]), i.selected, i.recoveryOffered ?? false, this.query, this.group, this.tag]);
    if (key === this.paintedKey && i.hosts === this.paintedHosts && i.history === this.paintedHistory) return;
    this.paintedKey = key;
    this.paintedHosts = i.hosts;
    this.paintedHistory = i.history;
    this.body.replaceChildren(...this.content());
  }

  // A newer paint drops the slices of an older one. A row's card is
  // described only when it is drawn: most rows of a long list never are.
  // Every card drawn is also built, translated, laid out and painted
  // before the list shows, so the first slice holds a screenful of cards
  // (four columns of them in a window of 1400 by 900 pixels, below the
  // groups or alone) and no more; a larger window gets the next slice as
  // soon as the rows drawn are seen.
  private section(title: string, rows: HostRow[]): HTMLElement {
    const generation = ++this.sliceGeneration;
    const section = cardSection(this.doc, title, []);
    const grid = section.querySelector(".rubric-grid")!;
    appendInSlices(grid, rows, (r) => rubricCard(this.doc, this.rowCard(r)), () => generation === this.sliceGeneration, hostsFirstSlice);
    return section;
  }

  private content(): HTMLElement[] {
    const doc = this.doc;
    const i = this.input;
    const model = hostListModel({ ...i, group: this.group, tag: this.tag, query: this.query });
    const out: HTMLElement[] = [];
    const target = this.typedTarget();
    const match = target ? this.matchingRow(target) : null;
    if (target && !match && (model.state === "list" || model.state === "no-match" || model.state === "empty") && (target.user || isIPLiteral(target.host))) {
      const offer = make(doc, "div", "hosts-offer");
      const go = button(doc, offerLabel(target), "hosts-offer-connect", () => this.h.onConnectTarget(target));
      const create = button(doc, "✎", "hosts-offer-create", () => this.h.onCreateTarget(target));
      create.title = "Diesen Host im Vault anlegen";
      create.setAttribute("aria-label", create.title);
      offer.append(go, create);
      out.push(offer);
    }
    switch (model.state) {
      case "no-vault":
        out.push(emptyState(doc, { icon: "vault", title: "Noch kein Vault", text: "Lege über das Menü am Tab einen Vault an, um Verbindungen zu speichern." }));
        return out;
      case "pending":
        out.push(waitingForKey(doc, i.recoveryOffered && this.h.onRecoveryKit ? () => this.h.onRecoveryKit!() : null));
        return out;
      case "locked":
        out.push(
          emptyState(doc, {
            icon: "vault",
            title: "Vault gesperrt",
            text: "Gespeicherte Verbindungen werden erst nach dem Entsperren sichtbar.",
            action: { label: "Entsperren", onClick: () => this.h.onUnlock() },
          }),
        );
        return out;
      case "empty":
        out.push(
          emptyState(doc, {
            icon: "hosts",
            title: "Noch keine Verbindung",
            text: "Lege einen Host an, um ihn mit einem Doppelklick zu öffnen.",
            action: { label: "+ Neuer Host", onClick: () => this.h.onNew() },
          }),
        );
        return out;
      case "no-match":
        if (match) out.push(cardSection(doc, "Hosts", [this.rowCard(match)]));
        else out.push(emptyState(doc, { icon: "hosts", title: "Nichts gefunden", text: "Keine gespeicherte Verbindung passt zu dieser Suche." }));
        return out;
    }
    if (this.group) {
      const crumb = make(doc, "div", "hosts-crumb");
      const back = button(doc, "Hosts", "hosts-crumb-back", () => {
        this.group = "";
        this.paint();
      });
      const hosts = this.groupHosts(this.group);
      crumb.append(
        back,
        make(doc, "span", "hosts-crumb-sep", " / "),
        dataText(doc, "span", "hosts-crumb-group", this.groupName(this.group)),
        button(doc, "Alle verbinden", "hosts-crumb-all", () => this.h.onConnectGroup(hosts, false)),
        button(doc, "Alle im Split", "hosts-crumb-split", () => this.h.onConnectGroup(hosts, true)),
      );
      out.push(crumb);
    } else {
      const q = this.query.trim().toLowerCase();
      const groups = this.groupsOf(i.hosts).filter((g) => g.name.toLowerCase().includes(q));
      if (groups.length > 0) out.push(cardSection(doc, "Gruppen", groups.map((g) => this.groupCard(g.name, g.count))));
    }
    out.push(this.section("Hosts", model.rows));
    return out;
  }

  // The groups of the (tag-filtered) hosts, counted once per host list and tag.
  private groupsOf(hosts: SavedHost[]): GroupCount[] {
    const c = this.groupCache;
    if (c?.hosts === hosts && c.tag === this.tag) return c.groups;
    const tagged = this.tag ? hosts.filter((x) => hasTag(x, this.tag)) : hosts;
    const groups = groupCounts(tagged);
    this.groupCache = { hosts, tag: this.tag, groups };
    return groups;
  }

  private groupHosts(name: string): SavedHost[] {
    const tagged = this.tag ? this.input.hosts.filter((x) => hasTag(x, this.tag)) : this.input.hosts;
    return tagged.filter((x) => sameGroup(x.group, name));
  }

  private groupName(name: string): string {
    return this.input.hosts.find((x) => sameGroup(x.group, name))?.group.trim() ?? name;
  }

  private groupCard(name: string, count: number): RubricCard {
    const all = (split: boolean) => this.h.onConnectGroup(this.groupHosts(name), split);
    return {
      key: `group:${name}`,
      title: { data: name },
      subtitle: count === 1 ? "1 Host" : `${count} Hosts`,
      tile: `gruppe:${name}`,
      onOpen: () => {
        this.group = name;
        this.paint();
      },
      actions: [
        { label: "Alle", title: "Alle verbinden", onClick: () => all(false) },
        { label: "Split", title: "Alle im Split verbinden", onClick: () => all(true) },
      ],
      onContextMenu: (p) =>
        this.menu.show(
          [
            { label: "Alle verbinden", onClick: () => all(false) },
            { label: "Alle im Split verbinden", onClick: () => all(true) },
          ],
          p,
        ),
    };
  }

  private rowCard(row: HostRow): RubricCard {
    if (row.kind === "host") {
      const host = row.host;
      const kind = isLocalHost(host) ? "lokal · " : "ssh · ";
      const missing = missingCredentialText(host);
      return {
        key: `host:${host.vaultId}:${host.uuid}`,
        title: { data: host.label },
        subtitle: [kind, { data: displayForm(sshOfDisplay(host)) }],
        tile: host.label,
        ...(missing ? { flag: missing } : {}),
        openOnDoubleClick: true,
        onOpen: () => this.h.onOpen(host),
        actions: [{ label: "✎", title: "Diesen Eintrag bearbeiten", onClick: () => this.h.onEdit(host) }],
        onContextMenu: (p) =>
          this.menu.show(
            [
              { label: "Verbinden", onClick: () => this.h.onOpen(host) },
              { label: "Bearbeiten", onClick: () => this.h.onEdit(host) },
              { label: "Entfernen", danger: true, onClick: () => this.h.onDelete(host) },
            ],
            p,
          ),
      };
    }
    const entry = row.entry;
    return {
      key: `history:${entry.user}@${entry.host}:${entry.port}`,
      title: { data: displayForm(entry) },
      subtitle: "zuletzt verbunden",
      tile: entry.host,
      openOnDoubleClick: true,
      onOpen: () => this.h.onOpenHistory(entry),
      actions: [{ label: "✎", title: "Diesen Host im Vault anlegen", onClick: () => this.h.onCreateHistory(entry) }],
      onContextMenu: (p) =>
        this.menu.show(
          [
            { label: "Verbinden", onClick: () => this.h.onOpenHistory(entry) },
            { label: "Als Host anlegen", onClick: () => this.h.onCreateHistory(entry) },
            { label: "Aus dem Verlauf entfernen", danger: true, onClick: () => this.h.onDeleteHistory(entry) },
          ],
          p,
        ),
    };
  }
}

function sshOfDisplay(h: SavedHost) {
  return { host: h.host, port: h.port || 22, user: h.user, connectionType: h.connectionType ?? "ssh", localShell: h.localShell ?? "" };
}
