// @vitest-environment jsdom
// Names a user stored may be words the translator knows ("Alle", "Passwort",
// "Gruppen") or texts a rule matches ("3 Hosts", "Typ A"): under English they
// must read as typed, while the interface words around them are translated.
import { afterEach, describe, expect, it } from "vitest";
import type { VaultStatus } from "../core/bindings.gen";
import { translateNode, translateText } from "../core/translator";
import { ConnectionProgress, HostKeyCard } from "../connect/connectviews";
import { NewTabPage } from "../connect/newtab";
import { CommandPalette } from "../frame/palette";
import { KeychainRubric, type KeychainRubricHandlers } from "./keychain";
import { HostsRubric, type HostsRubricHandlers } from "./hostsrubric";
import { SnippetsRubric, WorkspacesRubric, type WorkspaceBindings } from "./rubrics";
import { VaultMenu } from "./vaultmenu";
import { savedHost } from "./testhosts";

afterEach(() => document.body.replaceChildren());

const ignore = <T extends object>() => new Proxy({} as T, { get: () => () => undefined });
const vault = (name: string, over: Partial<VaultStatus> = {}): VaultStatus => ({ id: "v", name, unlocked: true, masterBacked: false, ...over });

function root(): HTMLElement {
  const el = document.createElement("div");
  document.body.append(el);
  return el;
}

const texts = (el: ParentNode, selector: string) => Array.from(el.querySelectorAll(selector), (e) => e.textContent);

// Each case draws a view, then lists what must stay as typed and which
// interface texts must have turned English.
const views: Array<[string, () => { el: HTMLElement; data: Array<[string, string[]]>; ui: Array<[string, string]> }]> = [
  [
    "hosts rubric: host, group and history cards",
    () => {
      const el = root();
      const r = new HostsRubric(el, ignore<HostsRubricHandlers>());
      const hosts = [savedHost({ uuid: "1", label: "Alle", host: "Passwort", user: "Gruppen" }), savedHost({ uuid: "2", label: "3 Hosts", host: "b", group: "Passwort" })];
      r.update({ vaults: [vault("V")], selected: "v", hosts, history: [{ host: "Typ", port: 22, user: "Alle", authType: "password", lastUsed: "" }], canImport: true, canExport: true, gitRepository: "" });
      return {
        el,
        data: [
          [".rubric-card[data-key^='host:'] .rubric-card-title", ["3 Hosts", "Alle"]],
          [".rubric-card[data-key='host:v:1'] .rubric-card-subtitle [data-i18n-skip]", ["Gruppen@Passwort"]],
          [".rubric-card[data-key^='group:'] .rubric-card-title", ["Passwort"]],
          [".rubric-card[data-key^='history:'] .rubric-card-title", ["Alle@Typ"]],
        ],
        ui: [
          [".rubric-card[data-key^='group:'] .rubric-card-subtitle", "1 host"],
          [".rubric-card[data-key^='history:'] .rubric-card-subtitle", "recently connected"],
          [".rubric-section-title", "Groups"],
        ],
      };
    },
  ],
  [
    "hosts rubric: breadcrumb and tag list",
    () => {
      const el = root();
      const r = new HostsRubric(el, ignore<HostsRubricHandlers>());
      const hosts = [savedHost({ uuid: "1", label: "a", host: "a", group: "Gruppen", tags: ["Alle"] })];
      r.update({ vaults: [vault("V")], selected: "v", hosts, history: [], canImport: true, canExport: true, gitRepository: "" });
      el.querySelector<HTMLButtonElement>(".rubric-card[data-key^='group:'] .rubric-card-main")!.click();
      el.querySelector<HTMLButtonElement>(".hosts-tag-button")!.click();
      return {
        el,
        data: [
          [".hosts-crumb-group", ["Gruppen"]],
          [".hosts-tag-item", ["Alle"]],
        ],
        ui: [[".hosts-crumb-all", "Connect all"]],
      };
    },
  ],
  [
    "New-Tab page host list",
    () => {
      const el = root();
      const p = new NewTabPage(el, ignore(), "ada");
      p.update([savedHost({ uuid: "1", label: "Alle", host: "h", group: "Gruppen" })], [{ host: "Passwort", port: 22, user: "x", authType: "password", lastUsed: "" }], []);
      return {
        el,
        data: [
          [".newtab-saved .newtab-row-label", ["Alle"]],
          [".newtab-row-group", ["Gruppen"]],
          [".newtab-history .newtab-row-label", ["x@Passwort"]],
        ],
        ui: [[".newtab-history .newtab-row-detail", "recently connected"]],
      };
    },
  ],
  [
    "keychain keys and identities",
    () => {
      const el = root();
      new KeychainRubric(el, ignore<KeychainRubricHandlers>()).update({
        vaults: [vault("V")],
        selected: "v",
        keys: [{ uuid: "k", vaultId: "v", name: "Passwort", keyType: "ed25519", publicKey: "", pairedPublic: false }],
        identities: [
          { uuid: "i", vaultId: "v", name: "Typ A", user: "Alle", authType: "password", hasSecret: true },
          { uuid: "j", vaultId: "v", name: "b", user: "c", authType: "key", keyName: "Gruppen", hasSecret: true },
        ],
      });
      return {
        el,
        data: [
          [".rubric-card-title", ["Passwort", "Typ A", "b"]],
          [".rubric-card-subtitle [data-i18n-skip]", ["Alle", "c", "Gruppen"]],
        ],
        ui: [
          [".rubric-card[data-key='identity:i'] .rubric-card-subtitle", "Alle · Password"],
          [".rubric-card[data-key='key:k'] .rubric-card-subtitle", "Type ed25519"],
        ],
      };
    },
  ],
  [
    "snippets and workspaces",
    () => {
      const el = root();
      new SnippetsRubric(el, { list: () => [{ id: "s", name: "Alle", command: "ls" }], save: () => ({ id: "", name: "", command: "" }), remove: () => undefined }).refresh();
      const spaces = root();
      const refs = [{ vaultId: "v", uuid: "1", label: "Passwort" }];
      new WorkspacesRubric(spaces, { ...ignore<WorkspaceBindings>(), list: () => [{ id: "w", name: "Gruppen", hosts: refs, updatedAt: "" }], lastSession: () => [], current: () => [] }).refresh();
      el.append(spaces);
      return {
        el,
        data: [
          [".snippet-name", ["Alle"]],
          [".rubric-card-title", ["Gruppen"]],
          [".rubric-card-subtitle [data-i18n-skip]", ["Passwort"]],
        ],
        ui: [
          [".rubric-card-subtitle", "1 host · Passwort"],
          [".snippet-edit", "Edit"],
        ],
      };
    },
  ],
  [
    "vault menu",
    () => {
      const anchor = root();
      const menu = new VaultMenu(document, ignore());
      menu.openAt(anchor, [vault("Alle"), vault("Gruppen", { id: "w", pendingAccess: true, unlocked: false })], "v");
      return {
        el: document.body,
        data: [[".vaultmenu-item [data-i18n-skip]", ["Alle", "Gruppen"]]],
        ui: [[".vaultmenu-item:disabled", "Gruppen · access being prepared"]],
      };
    },
  ],
  [
    "connection progress and host-key card",
    () => {
      const el = root();
      new ConnectionProgress(el, "Alle", () => undefined, () => undefined);
      new HostKeyCard(el, { onAccept: () => undefined, onReject: () => undefined }).show({ id: "a", hostport: "Passwort", fingerprint: "SHA256:x" });
      return {
        el,
        data: [
          [".progress-title", ["Alle"]],
          [".hostkeycard-host", ["Passwort"]],
        ],
        ui: [[".hostkeycard .dialog-title", "Unknown host"]],
      };
    },
  ],
  [
    "command palette host entries",
    () => {
      const el = root();
      const items = [
        { id: "host:1", kind: "host" as const, title: "Alle", subtitle: "Passwort", run: () => undefined },
        { id: "history:1", kind: "history" as const, title: "Gruppen", subtitle: "Zuletzt verbunden", run: () => undefined },
      ];
      new CommandPalette(el, () => items, () => undefined).open();
      return {
        el,
        data: [
          [".command-title", ["Alle", "Gruppen"]],
          [".command-subtitle[data-i18n-skip]", ["Passwort"]],
        ],
        ui: [[".command-subtitle:not([data-i18n-skip])", "Recently connected"]],
      };
    },
  ],
];

describe("stored names under English", () => {
  it("the picked texts are ones the translator would change", () => {
    for (const t of ["Alle", "Passwort", "Gruppen", "3 Hosts", "Typ A"]) expect(translateText(t, "en")).not.toBe(t);
  });

  it.each(views)("%s", (_name, draw) => {
    const { el, data, ui } = draw();
    translateNode(el, "en");
    for (const [selector, want] of data) expect(texts(el, selector), selector).toEqual(want);
    for (const [selector, want] of ui) expect(el.querySelector(selector)?.textContent, selector).toBe(want);
  });
});
