// The connection wizard: asks what a target still lacks (user, port, way
// of signing in, secret), one question at a time. Secrets live in its
// fields and in the result handed over, nowhere else.

import { registerDialog } from "../core/dialogs";
import { button, dataText, input, labelled, make, select } from "../core/dom";
import type { SSHAgentKey as AgentKey, IdentityView as Identity, SSHAgentState } from "../core/bindings.gen";
import { parsePort } from "./quickconnect";
import { errorText } from "../core/status";
import { agentLoginEnabled } from "../vault/agentpreference";

export type AuthType = "password" | "key" | "agent";

export interface WizardSeed {
  host: string;
  port?: number;
  user?: string;
  authType?: AuthType;
  keyPath?: string;
  onlySecret?: boolean;
}

export interface WizardResult {
  host: string;
  port: string;
  user: string;
  authType: AuthType;
  password: string;
  keyPath: string;
  passphrase: string;
  agentFingerprint: string;
}

export interface IdentityChoice {
  vaultId: string;
  identityUuid: string;
  identityName: string;
  host: string;
  port: number;
  user: string;
}

export interface WizardHandlers {
  onComplete(result: WizardResult): void;
  onIdentityComplete?(choice: IdentityChoice): void;
  onAgentStatus?(): Promise<SSHAgentState>;
  onCancel(): void;
}

export type WizardStep = "user" | "port" | "auth" | "secret";

// The questions still to ask for a seed, in order.
export function wizardSteps(seed: WizardSeed): WizardStep[] {
  const user = (seed.user ?? "").trim();
  if (seed.onlySecret && user !== "" && seed.authType) return ["secret"];
  const steps: WizardStep[] = [];
  if (user === "") steps.push("user");
  if (seed.port === undefined) steps.push("port");
  if (!seed.authType) steps.push("auth");
  steps.push("secret");
  return steps;
}

export function wizardTitle(seed: WizardSeed): string {
  const user = (seed.user ?? "").trim();
  const port = seed.port !== undefined && seed.port !== 22 ? `:${seed.port}` : "";
  return `${user ? `${user}@` : ""}${seed.host}${port}`;
}

export class ConnectionWizard {
  private overlay: HTMLElement | null = null;
  private panel: HTMLElement | null = null;
  private seed: WizardSeed | null = null;
  private title = "";
  private identities: Identity[] = [];
  private agentKeys: AgentKey[] | null = null;
  private busy = false;
  private errorLine: HTMLElement | null = null;
  private next: HTMLButtonElement | null = null;
  private secretFields: HTMLInputElement[] = [];
  private portError = "";

  constructor(
    private readonly root: HTMLElement,
    private readonly handlers: WizardHandlers,
    private readonly deviceUser: string,
  ) {}

  get isOpen(): boolean {
    return this.seed !== null;
  }

  setIdentities(list: Identity[]): void {
    this.identities = list;
  }

  start(seed: WizardSeed, title?: string): void {
    this.close();
    this.seed = { ...seed, user: (seed.user ?? "").trim() };
    this.title = title ?? wizardTitle(seed);
    this.agentKeys = null;
    const doc = this.root.ownerDocument;
    const overlay = (this.overlay = make(doc, "div", "wizard-overlay dialog-overlay"));
    const panel = (this.panel = make(doc, "section", "wizard dialog"));
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    overlay.append(panel);
    this.root.append(overlay);
    registerDialog(overlay, panel, () => {
      this.close();
      this.handlers.onCancel();
    });
    this.render();
  }

  close(): void {
    for (const f of this.secretFields) f.value = "";
    this.secretFields = [];
    // The dialog stack forgets an overlay once it has left the document.
    this.overlay?.remove();
    this.overlay = this.panel = null;
    this.seed = null;
    this.agentKeys = null;
    this.busy = false;
  }

  setBusy(busy: boolean): void {
    this.busy = busy;
    if (this.next) this.next.disabled = busy;
  }

  setError(text: string): void {
    for (const f of this.secretFields) f.value = "";
    this.setBusy(false);
    this.showLine(text, false);
  }

  setWaiting(text: string): void {
    this.showLine(text, true);
  }

  private showLine(text: string, waiting: boolean): void {
    if (!this.errorLine) return;
    this.errorLine.textContent = text;
    this.errorLine.classList.toggle("wizard-waiting", waiting && text !== "");
  }

  private step(): WizardStep {
    return wizardSteps(this.seed!)[0]!;
  }

  private render(): void {
    const seed = this.seed;
    const panel = this.panel;
    if (!seed || !panel) return;
    const doc = panel.ownerDocument;
    for (const f of this.secretFields) f.value = "";
    this.secretFields = [];
    panel.replaceChildren();
    panel.append(make(doc, "h2", "dialog-title wizard-title", this.title));
    const body = make(doc, "div", "wizard-step");
    const step = this.step();
    const fields: HTMLElement[] = [];
    let collect: () => void = () => {};

    const question = (text: string) => body.append(make(doc, "p", "wizard-question", text));
    if (step === "user") {
      question("Mit welchem Benutzer?");
      const field = input(doc, "text", "Benutzername");
      fields.push(field);
      body.append(field);
      const choices = make(doc, "div", "wizard-choices");
      const pick = (name: string) => {
        field.value = name;
        this.advance(() => this.takeUser(field.value));
      };
      choices.append(button(doc, "root", "wizard-choice", () => pick("root")));
      const device = this.deviceUser.trim();
      if (device && device !== "root") choices.append(button(doc, `Gerätebenutzer · ${device}`, "wizard-choice", () => pick(device)));
      body.append(choices);
      collect = () => this.takeUser(field.value);
    } else if (step === "port") {
      question("Über welchen Port?");
      const field = input(doc, "text", "", "22");
      fields.push(field);
      body.append(field);
      collect = () => this.takePort(field.value);
    } else if (step === "auth") {
      question("Wie anmelden?");
      const options: Array<[string, string]> = [
        ["password", "Passwort"],
        ["key", "SSH-Schlüssel"],
      ];
      if (agentLoginEnabled()) options.push(["agent", "SSH-Agent (Bitwarden)"]);
      for (const id of this.identities) options.push([`identity:${id.uuid}`, `Identity · ${id.name} (${id.user})`]);
      const choice = select(doc, options, "password");
      fields.push(choice);
      body.append(choice);
      collect = () => this.takeAuth(choice.value);
    } else {
      const auth = seed.authType ?? "password";
      if (auth === "key") {
        question("Welcher Schlüssel?");
        const path = input(doc, "text", "Pfad zum privaten Schlüssel", seed.keyPath ?? "");
        const pass = input(doc, "password", "Passphrase (leer, wenn keine)");
        this.secretFields.push(pass);
        fields.push(path, pass);
        body.append(path, pass);
        collect = () => this.finish({ keyPath: path.value.trim(), passphrase: pass.value });
      } else if (auth === "agent") {
        question("Welchen Agent-Schlüssel verwenden?");
        const picker = this.agentPicker(doc);
        if (picker) {
          fields.push(picker.focusable);
          body.append(picker.element);
        }
        collect = () => this.finish({ agentFingerprint: picker?.value() ?? "" });
      } else {
        question("Welches Passwort?");
        const pass = input(doc, "password", "Passwort");
        this.secretFields.push(pass);
        fields.push(pass);
        body.append(pass);
        collect = () => this.finish({ password: pass.value });
      }
    }

    if (this.portError) {
      body.append(make(doc, "p", "wizard-port-error", this.portError));
      this.portError = "";
    }
    const error = (this.errorLine = make(doc, "p", "wizard-error dialog-error"));
    error.setAttribute("role", "status");
    const next = (this.next = button(doc, step === "secret" ? "Verbinden" : "Weiter", "wizard-next primary", () =>
      this.advance(collect),
    ));
    next.disabled = this.busy;
    const buttons = make(doc, "div", "dialog-buttons");
    buttons.append(next);
    panel.append(body, error, buttons);
    for (const f of fields) {
      f.addEventListener("keydown", (ev) => {
        if ((ev as KeyboardEvent).key !== "Enter") return;
        ev.preventDefault();
        this.advance(collect);
      });
    }
    fields[0]?.focus();
  }

  private advance(collect: () => void): void {
    if (this.busy || !this.seed) return;
    collect();
  }

  private takeUser(text: string): void {
    const user = text.trim();
    if (user === "") return;
    this.seed!.user = user;
    this.render();
  }

  private takePort(text: string): void {
    const trimmed = text.trim();
    if (trimmed === "") {
      this.seed!.port = 22;
    } else {
      const port = /^[0-9]+$/.test(trimmed) ? parsePort(String(Number(trimmed))) : null;
      if (port === null) this.portError = `Ungültiger Port: ${text}`;
      else this.seed!.port = port;
    }
    this.render();
  }

  private takeAuth(value: string): void {
    const seed = this.seed!;
    if (value.startsWith("identity:")) {
      const identity = this.identities.find((i) => i.uuid === value.slice("identity:".length));
      if (!identity || !this.handlers.onIdentityComplete) return;
      this.setBusy(true);
      this.handlers.onIdentityComplete({
        vaultId: identity.vaultId,
        identityUuid: identity.uuid,
        identityName: identity.name,
        host: seed.host,
        port: seed.port ?? 22,
        user: identity.user,
      });
      return;
    }
    if (value === "agent") {
      void this.checkAgent();
      return;
    }
    seed.authType = value === "key" ? "key" : "password";
    this.render();
  }

  private async checkAgent(): Promise<void> {
    const status = this.handlers.onAgentStatus;
    if (!status) {
      this.setError("SSH-Agent ist in dieser Ansicht nicht verfügbar.");
      return;
    }
    const seed = this.seed;
    this.setBusy(true);
    let state: SSHAgentState;
    try {
      state = await status();
    } catch (err) {
      if (this.seed === seed) this.setError(`SSH-Agent konnte nicht geprüft werden: ${errorText(err)}`);
      return;
    }
    if (this.seed !== seed || !seed) return;
    if (!state.available) {
      this.setError(state.message);
      return;
    }
    this.setBusy(false);
    this.agentKeys = state.keys ?? [];
    seed.authType = "agent";
    this.render();
  }

  private agentPicker(doc: Document): { element: HTMLElement; focusable: HTMLElement; value(): string } | null {
    const keys = this.agentKeys;
    if (!keys) return null;
    const element = make(doc, "div", "agent-picker");
    const choice = make(doc, "select", "agent-key-select");
    const show = make(doc, "input");
    show.type = "checkbox";
    const search = keys.length > 12 ? input(doc, "search", `${keys.length} Schlüssel durchsuchen`) : null;
    const fill = () => {
      const keep = choice.value;
      const query = (search?.value ?? "").toLowerCase();
      choice.replaceChildren();
      const auto = make(doc, "option", "", "Automatisch passenden Schlüssel verwenden");
      auto.value = "";
      choice.append(auto);
      for (const k of keys) {
        const name = k.comment || k.type;
        if (query && !`${name} ${k.fingerprint}`.toLowerCase().includes(query)) continue;
        const o = dataText(doc, "option", "", show.checked ? `${name} · ${k.fingerprint}` : name);
        o.value = k.fingerprint;
        choice.append(o);
      }
      choice.value = Array.from(choice.options).some((o) => o.value === keep) ? keep : "";
    };
    show.addEventListener("change", fill);
    search?.addEventListener("input", fill);
    fill();
    const toggle = make(doc, "label", "agent-fingerprints");
    toggle.append(show, doc.createTextNode(" Fingerprints anzeigen"));
    if (search) element.append(search);
    element.append(labelled(doc, "Agent-Schlüssel", choice), toggle);
    return { element, focusable: search ?? choice, value: () => choice.value };
  }

  private finish(secret: Partial<WizardResult>): void {
    const seed = this.seed!;
    const auth = seed.authType ?? "password";
    if (auth === "key" && !(secret.keyPath ?? "")) return;
    this.setBusy(true);
    this.handlers.onComplete({
      host: seed.host,
      port: String(seed.port ?? 22),
      user: (seed.user ?? "").trim(),
      authType: auth,
      password: auth === "password" ? (secret.password ?? "") : "",
      keyPath: auth === "key" ? (secret.keyPath ?? "") : "",
      passphrase: auth === "key" ? (secret.passphrase ?? "") : "",
      agentFingerprint: auth === "agent" ? (secret.agentFingerprint ?? "") : "",
    });
  }
}
