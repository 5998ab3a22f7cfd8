// The "SSH-Schlüssel" panel of the settings card: the password manager's
// SSH agent with the switch that offers or hides agent logins, and the
// keychains of the unlocked vaults. It is built anew whenever the card
// loads its panels and whenever the switch changes.

import type { IdentityView, KeyView, SSHAgentState, VaultStatus } from "../core/bindings.gen";
import { appendParts, dataText, make, type TextPart } from "../core/dom";
import { errorText } from "../core/status";
import { agentLoginEnabled, setAgentLoginEnabled } from "../vault/agentpreference";
import type { KeyValueStorage } from "../vault/portable";

export interface SSHKeysBindings {
  SSHAgentStatus?(): Promise<SSHAgentState>;
  Vaults?(): Promise<VaultStatus[] | null>;
  Keys?(vaultId: string): Promise<KeyView[] | null>;
  Identities?(vaultId: string): Promise<IdentityView[] | null>;
  // Selects the vault, shows that area of the vault tab and brings the tab up.
  OpenVaultArea?(area: string, vaultId?: string): void;
  PlatformName?(): string;
}

// How the agent is reached differs by system: Windows has its own agent
// service in the way, elsewhere the program finds the agent through
// SSH_AUTH_SOCK.
function setupSteps(platform: string): string[] {
  return [
    "Bitwarden Desktop installieren, starten und entsperren.",
    "Unter Einstellungen den SSH-Agent aktivieren.",
    platform === "windows"
      ? "Unter Windows den Dienst „OpenSSH Authentication Agent“ deaktivieren und Bitwarden neu starten."
      : "SSH_AUTH_SOCK auf den Socket des Bitwarden-Agents zeigen lassen (~/.bitwarden-ssh-agent.sock) und Velmorane neu starten.",
  ];
}

export function keychainCounts(keys: number, identities: number): string {
  return `${keys} Schlüssel · ${identities} ${identities === 1 ? "Identität" : "Identitäten"}`;
}

export class SSHKeysPanel {
  // A newer build of the panel drops what an older one still loads.
  private generation = 0;

  constructor(
    private readonly section: HTMLElement,
    private readonly b: SSHKeysBindings,
    private readonly storage: KeyValueStorage | null,
    private readonly closeCard: () => void,
  ) {}

  async load(): Promise<void> {
    const gen = ++this.generation;
    const doc = this.section.ownerDocument;
    const agent = this.agentArticle(doc, gen);
    const keychains = make(doc, "div", "settings-keychains");
    this.section.replaceChildren(
      make(doc, "h3", "section-title", "SSH-Schlüssel"),
      agent.element,
      make(
        doc,
        "p",
        "hint",
        "Private Schlüssel liegen verschlüsselt im jeweiligen Vault und werden über den Account auf deine Geräte übertragen. Lokale Dateipfade bleiben gerätegebunden.",
      ),
      keychains,
    );
    await Promise.all([agent.loaded, this.keychainCards(keychains, gen)]);
  }

  private agentArticle(doc: Document, gen: number): { element: HTMLElement; loaded: Promise<void> } {
    const on = agentLoginEnabled(this.storage);
    const article = make(doc, "article", "settings-agent");
    const head = make(doc, "div", "settings-agent-head");
    const title = make(doc, "div", "settings-agent-title");
    title.append(make(doc, "strong", "", "Bitwarden SSH-Agent"), make(doc, "span", "hint", "Lokale Schlüssel verwenden, ohne sie in Velmorane zu importieren."));
    const toggle = make(doc, "label", "settings-switch");
    const box = make(doc, "input", "settings-agent-switch");
    box.type = "checkbox";
    box.setAttribute("role", "switch");
    box.checked = on;
    box.addEventListener("change", () => {
      setAgentLoginEnabled(box.checked, this.storage);
      void this.load();
    });
    toggle.append(box, make(doc, "span", "", on ? "Aktiviert" : "Deaktiviert"));
    head.append(title, toggle);
    article.append(head);
    if (!on) {
      article.append(make(doc, "p", "hint settings-agent-off", "Die Agent-Anmeldung wird in neuen Host-Konfigurationen ausgeblendet."));
      return { element: article, loaded: Promise.resolve() };
    }
    const state = make(doc, "div", "settings-agent-state");
    state.append(make(doc, "p", "hint", "Lokaler SSH-Agent wird geprüft …"));
    article.append(state);
    return { element: article, loaded: this.agentState(state, gen) };
  }

  private async agentState(state: HTMLElement, gen: number): Promise<void> {
    const doc = state.ownerDocument;
    let agent: SSHAgentState;
    try {
      if (!this.b.SSHAgentStatus) throw new Error("In dieser Version nicht verfügbar.");
      agent = await this.b.SSHAgentStatus();
    } catch (err) {
      if (gen === this.generation) state.replaceChildren(make(doc, "p", "settings-error", `SSH-Agent konnte nicht geprüft werden: ${errorText(err)}`));
      return;
    }
    if (gen !== this.generation) return;
    const badge = make(doc, "span", `settings-agent-badge ${agent.available ? "available" : "unavailable"}`, agent.available ? "Bereit" : "Nicht verfügbar");
    if (agent.available) {
      const n = agent.keyCount;
      state.replaceChildren(badge, make(doc, "p", "hint", `${n} ${n === 1 ? "Schlüssel ist" : "Schlüssel sind"} verfügbar. Die Auswahl erfolgt beim Host.`));
      return;
    }
    const steps = make(doc, "ol", "settings-agent-steps");
    for (const step of setupSteps(this.b.PlatformName?.() ?? "")) steps.append(make(doc, "li", "", step));
    state.replaceChildren(badge, make(doc, "p", "hint", "Velmorane erreicht den lokalen Agent noch nicht."), steps);
  }

  // One card per unlocked vault: its keys and identities, and the way to
  // its keychain.
  private async keychainCards(list: HTMLElement, gen: number): Promise<void> {
    const { Vaults, Keys, Identities, OpenVaultArea } = this.b;
    if (!Vaults || !Keys || !Identities || !OpenVaultArea) return;
    const doc = list.ownerDocument;
    try {
      const vaults = ((await Vaults()) ?? []).filter((v) => v.unlocked && !v.pendingAccess);
      if (gen !== this.generation) return;
      if (vaults.length === 0) {
        list.replaceChildren(make(doc, "p", "hint", "Kein entsperrter Vault verfügbar."));
        return;
      }
      for (const v of vaults) {
        const [keys, identities] = await Promise.all([Keys(v.id), Identities(v.id)]);
        if (gen !== this.generation) return;
        const card = make(doc, "article", "settings-keychain");
        // Key names are the user's own; the words around them are translated.
        const names: TextPart[] = (keys ?? []).flatMap((k, i) => [
          ...(i > 0 ? [" · "] : []),
          { data: k.name },
          ` (${k.keyType}${k.pairedPublic ? ", Schlüsselpaar" : ""})`,
        ]);
        const keyLine = make(doc, "p", "settings-keychain-keys");
        appendParts(keyLine, names.length > 0 ? names : "Noch keine Schlüssel");
        const open = make(doc, "button", "settings-keychain-open", "Keychain öffnen");
        open.type = "button";
        open.addEventListener("click", () => {
          this.closeCard();
          OpenVaultArea("keychain", v.id);
        });
        card.append(
          dataText(doc, "strong", "settings-keychain-name", v.name),
          make(doc, "span", "hint settings-keychain-counts", keychainCounts(keys?.length ?? 0, identities?.length ?? 0)),
          keyLine,
          open,
        );
        list.append(card);
      }
    } catch (err) {
      if (gen === this.generation) list.append(make(doc, "p", "settings-error", errorText(err)));
    }
  }
}
