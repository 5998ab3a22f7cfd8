// The lock screen: a full-window cover shown while the vaults cannot be used
// yet (no account, interface locked, migration pending, local data
// unreadable). It only shows and asks; the back end enforces the lock, and
// the lock poll decides which view is shown.

import { outsideLockAttribute, requireElement } from "../frame/skeleton";
import { errorText } from "../core/status";
import { SignInWait } from "./signinwait";

export type LockState = "setup" | "interface" | "migration" | "unavailable";

export interface DeviceUnlock {
  enabled: boolean;
  available: boolean;
  provider: string;
  reason: string;
}

export interface LockHandlers {
  onAccountLogin(server: string, deviceName: string): Promise<void>;
  // Stops the sign-in that waits for the browser.
  onCancelLogin(): Promise<unknown>;
  copyText(text: string): Promise<unknown>;
  onUnlockInterface(pin: string): Promise<void>;
  onUnlockDevice(): Promise<void>;
  onMigrate(password: string): Promise<void>;
  // The road without an account: this device's own vaults. Absent, the
  // choice is not offered.
  onUseWithoutAccount?(): Promise<void>;
  // Seconds the next PIN still waits after wrong ones (0: none).
  pinWait?(): Promise<number>;
}

const loginLabel = "Mit Velm ID anmelden";
const localLabel = "Ohne Konto auf diesem Gerät nutzen";
export const serverAddressRequired = "Gib die Adresse deines Account-Servers ein.";
const noDevice: DeviceUnlock = { enabled: false, available: false, provider: "", reason: "" };

// Built as elements, never as markup: nothing here may come from outside.
function markup(doc: Document, defaultServer: string): HTMLElement {
  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, props: Record<string, string> = {}, ...children: Array<Node | string>) => {
    const node = doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === "class") node.className = v;
      else node.setAttribute(k, v);
    }
    node.append(...children);
    return node;
  };
  const field = (id: string, type: string, placeholder: string, extra: Record<string, string> = {}) =>
    el("input", { id, type, placeholder, autocomplete: "off", spellcheck: "false", ...extra });

  const brand = el(
    "div",
    { class: "lock-brand" },
    el("span", { class: "lock-logo", "aria-hidden": "true" }, "V"),
    el("div", {}, el("strong", {}, "Velmorane"), el("span", { class: "lock-tagline" }, "Sicher auf deine Verbindungen zugreifen")),
  );
  const server = field("account-server", "url", "Velmorane Server");
  server.value = defaultServer;
  const setup = el(
    "section",
    { id: "account-setup", class: "lock-section" },
    el("h2", {}, "Bei deinem Account anmelden"),
    el("p", { class: "hint" }, "Die Velmorane-Anmeldung öffnet sich im Browser. Nutze deinen Account oder einen angebotenen SSO-Anbieter."),
    el("button", { id: "account-login", type: "button", class: "primary" }, loginLabel),
    el("details", { class: "account-advanced" }, el("summary", {}, "Anderen Server verwenden"), server, field("account-device", "text", "Gerätename")),
    el("button", { id: "account-local", type: "button", class: "quiet" }, localLabel),
  );
  const unlock = el(
    "form",
    { id: "interface-unlock", class: "lock-section" },
    el("h2", {}, "Velmorane ist gesperrt"),
    el("p", { class: "hint" }, "Entsperre Velmorane lokal. Dein Account-Passwort wird hier nicht benötigt."),
    el(
      "div",
      { id: "device-unlock", class: "device-unlock" },
      el("button", { id: "device-unlock-button", type: "button", class: "primary" }, "Mit Geräteentsperrung entsperren"),
      el("p", { id: "device-unlock-reason", class: "hint" }),
    ),
    el("div", { id: "lock-method-divider", class: "lock-method-divider" }, "oder mit lokaler PIN"),
    field("interface-pin", "password", "Interface-PIN", { inputmode: "numeric" }),
    el("button", { type: "submit", class: "primary" }, "Entsperren"),
    el("p", { id: "interface-pin-wait", class: "hint", "aria-live": "polite" }),
  );
  const migration = el(
    "form",
    { id: "account-migration", class: "lock-section" },
    el("h2", {}, "Einmalige Vault-Migration"),
    el("p", { class: "hint" }, "Gib dein bisheriges lokales Master-Passwort einmal ein. Danach schützt dein System deinen Account-Schlüssel automatisch."),
    field("migration-password", "password", "Bisheriges Master-Passwort"),
    el("button", { type: "submit", class: "primary" }, "Migration abschließen"),
  );
  const box = el(
    "div",
    { id: "lock-box", role: "dialog", "aria-modal": "true", tabindex: "-1" },
    brand,
    setup,
    unlock,
    migration,
    el("p", { id: "lock-error", class: "settings-error", role: "alert" }),
  );
  for (const section of [setup, unlock, migration]) section.hidden = true;
  const overlay = el("div", { id: "lock-overlay" }, box);
  overlay.hidden = true;
  return overlay;
}

const keyEvents = ["keydown", "keypress", "keyup"] as const;

export class LockScreen {
  readonly overlay: HTMLElement;
  private readonly box: HTMLElement;
  private readonly pin: HTMLInputElement;
  private readonly migrationField: HTMLInputElement;
  private readonly setup: HTMLElement;
  private readonly unlock: HTMLFormElement;
  private readonly migration: HTMLFormElement;
  private readonly login: HTMLButtonElement;
  private readonly signInWait: SignInWait;
  private readonly local: HTMLButtonElement;
  private readonly advanced: HTMLDetailsElement;
  private readonly server: HTMLInputElement;
  private readonly device: HTMLInputElement;
  private readonly deviceRow: HTMLElement;
  private readonly deviceButton: HTMLButtonElement;
  private readonly deviceReason: HTMLElement;
  private readonly divider: HTMLElement;
  private readonly error: HTMLElement;
  private readonly platformName: string;
  private readonly pinButton: HTMLButtonElement;
  private readonly pinWaitLine: HTMLElement;
  private pinTimer: ReturnType<typeof setInterval> | null = null;
  private current: LockState | "" = "";
  // The service a sign-in without an address goes to: unknown until the
  // back end said, then "" when there is none.
  private defaultServer: string | null = null;
  // What the lock screen made inert, and the watch that makes inert what
  // appears behind it meanwhile; the focus it took away, to give back.
  private readonly sealed = new Set<HTMLElement>();
  private watch: MutationObserver | null = null;
  private focusBefore: HTMLElement | null = null;

  constructor(
    body: HTMLElement,
    private readonly handlers: LockHandlers,
    options: { defaultServer?: string; platformName?: string } = {},
  ) {
    const doc = body.ownerDocument;
    body.append(markup(doc, options.defaultServer ?? ""));
    this.overlay = requireElement(body, "#lock-overlay");
    this.box = requireElement(body, "#lock-box");
    this.pin = requireElement<HTMLInputElement>(body, "#interface-pin");
    this.migrationField = requireElement<HTMLInputElement>(body, "#migration-password");
    this.setup = requireElement(body, "#account-setup");
    this.unlock = requireElement<HTMLFormElement>(body, "#interface-unlock");
    this.migration = requireElement<HTMLFormElement>(body, "#account-migration");
    this.login = requireElement<HTMLButtonElement>(body, "#account-login");
    this.local = requireElement<HTMLButtonElement>(body, "#account-local");
    this.advanced = requireElement<HTMLDetailsElement>(body, "#account-setup details.account-advanced");
    this.server = requireElement<HTMLInputElement>(body, "#account-server");
    this.device = requireElement<HTMLInputElement>(body, "#account-device");
    this.deviceRow = requireElement(body, "#device-unlock");
    this.deviceButton = requireElement<HTMLButtonElement>(body, "#device-unlock-button");
    this.deviceReason = requireElement(body, "#device-unlock-reason");
    this.divider = requireElement(body, "#lock-method-divider");
    this.error = requireElement(body, "#lock-error");
    this.pinButton = requireElement<HTMLButtonElement>(this.unlock, "button[type=submit]");
    this.pinWaitLine = requireElement(body, "#interface-pin-wait");
    // A device name is the user's own text: never translated.
    this.device.dataset.i18nSkip = "";
    this.server.dataset.i18nSkip = "";
    this.platformName = options.platformName?.trim() || "Desktop";
    this.device.value = this.platformName;
    this.signInWait = new SignInWait(doc, { copy: (t) => handlers.copyText(t), cancel: () => handlers.onCancelLogin() });
    this.login.after(this.signInWait.element);

    this.login.addEventListener("click", () => void this.signIn());
    this.local.hidden = !handlers.onUseWithoutAccount;
    this.local.addEventListener("click", () => void this.useWithoutAccount());
    this.deviceButton.addEventListener("click", () => void this.unlockDevice());
    this.bindSecretForm(this.unlock, "#interface-pin", (pin) => this.unlockWithPIN(pin), "Entsperren fehlgeschlagen");
    this.bindSecretForm(this.migration, "#migration-password", (pw) => this.handlers.onMigrate(pw), "Migration fehlgeschlagen");
    // Registered now, before any view's own: while the lock screen shows,
    // these see every key first.
    const win = doc.defaultView;
    if (win) for (const type of keyEvents) win.addEventListener(type, (ev) => this.guardKey(ev), true);
  }

  get visible(): boolean {
    return !this.overlay.hidden && this.overlay.isConnected;
  }

  get state(): LockState | "" {
    return this.visible ? this.current : "";
  }

  show(state: LockState, device: DeviceUnlock = noDevice): void {
    // A wait earned before this view came up (another start of the program)
    // is counted down as well.
    if (state === "interface" && (this.overlay.hidden || this.current !== "interface")) void this.countDownPINWait();
    const shownBefore = this.visible ? this.current : "";
    this.current = state;
    // The last decision stays readable on the overlay, hidden or not.
    this.overlay.dataset.lockState = state;
    this.overlay.hidden = false;
    this.setup.hidden = state !== "setup";
    this.unlock.hidden = state !== "interface";
    this.migration.hidden = state !== "migration";
    const offerDevice = state === "interface" && device.enabled;
    this.deviceRow.hidden = !offerDevice;
    this.divider.hidden = !offerDevice;
    if (offerDevice) {
      this.deviceButton.textContent = `Mit ${device.provider || "Geräteentsperrung"} entsperren`;
      this.deviceButton.disabled = !device.available;
      this.deviceReason.hidden = device.available;
      this.deviceReason.textContent = device.available ? "" : device.reason || "Die Geräteentsperrung ist momentan nicht verfügbar.";
    }
    this.seal();
    // A poll that finds the same state leaves the focus where the user put it.
    if (shownBefore !== state || !this.overlay.contains(this.overlay.ownerDocument.activeElement)) this.focusStart();
  }

  showUnavailable(text: string): void {
    this.show("unavailable");
    this.setError(text);
  }

  // A name the user typed stays; only the platform's guess is replaced.
  setSuggestedDeviceName(name: string): void {
    const typed = this.device.value.trim();
    if (!name.trim() || (typed && typed !== this.platformName && typed !== "Desktop")) return;
    this.device.value = name.trim();
  }

  // Without a service of its own the address must be typed: the field is
  // shown open. A typed address stays.
  setDefaultServer(url: string): void {
    const previous = this.defaultServer ?? "";
    this.defaultServer = url.trim();
    if (!this.server.value.trim() || this.server.value.trim() === previous) this.server.value = this.defaultServer;
    if (!this.defaultServer) this.advanced.open = true;
  }

  hide(): void {
    this.stopPINCountdown();
    const wasVisible = this.visible;
    this.overlay.dataset.lockState = "hidden";
    this.overlay.hidden = true;
    this.setError("");
    this.unseal();
    const back = this.focusBefore;
    this.focusBefore = null;
    if (wasVisible && back?.isConnected) back.focus({ preventScroll: true });
  }

  setError(text: string): void {
    this.error.textContent = text;
  }

  // The secret leaves the field before the call, whatever its outcome.
  bindSecretForm(form: HTMLFormElement, selector: string, handler: (value: string) => Promise<void>, prefix: string): void {
    const field = requireElement<HTMLInputElement>(form, selector);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const value = field.value;
      field.value = "";
      this.setError("");
      void handler(value).catch((err: unknown) => this.setError(`${prefix}: ${errorText(err)}`));
    });
  }

  // The back end checks one PIN at a time and first waits out the wrong ones
  // before: the button stays off meanwhile, and the wait is counted down.
  private async unlockWithPIN(pin: string): Promise<void> {
    this.stopPINCountdown();
    this.pinButton.disabled = true;
    this.pinWaitLine.textContent = "PIN wird geprüft …";
    try {
      await this.handlers.onUnlockInterface(pin);
    } finally {
      void this.countDownPINWait();
    }
  }

  private async countDownPINWait(): Promise<void> {
    let left = 0;
    try {
      left = Math.ceil((await this.handlers.pinWait?.()) ?? 0);
    } catch {
      // Without an answer the back end still waits; the button is no use
      // sooner, and is offered again.
    }
    this.stopPINCountdown();
    const tick = () => {
      if (left <= 0) {
        this.stopPINCountdown();
        return;
      }
      this.pinButton.disabled = true;
      this.pinWaitLine.textContent = `Nächster Versuch in ${left} s`;
      left--;
    };
    tick();
    if (left >= 0 && this.pinButton.disabled) this.pinTimer = setInterval(tick, 1000);
  }

  private stopPINCountdown(): void {
    if (this.pinTimer !== null) clearInterval(this.pinTimer);
    this.pinTimer = null;
    this.pinButton.disabled = false;
    this.pinWaitLine.textContent = "";
  }

  // Everything on the page but the lock screen becomes inert: no focus, no
  // key, no pointer. What appears behind it meanwhile (a dialog, a menu, a
  // notification) is made inert as it arrives.
  private seal(): void {
    if (this.watch) return;
    const body = this.overlay.parentElement;
    if (!body) return;
    const active = this.overlay.ownerDocument.activeElement;
    if (active instanceof HTMLElement && active !== body && !this.overlay.contains(active)) this.focusBefore = active;
    for (const child of Array.from(body.children)) this.sealOne(child);
    this.watch = new MutationObserver((records) => {
      if (!this.visible) return this.unseal();
      for (const r of records) for (const node of Array.from(r.addedNodes)) if (node instanceof Element) this.sealOne(node);
    });
    this.watch.observe(body, { childList: true });
  }

  private sealOne(el: Element): void {
    if (!(el instanceof HTMLElement) || el === this.overlay || el.hasAttribute("inert") || el.hasAttribute(outsideLockAttribute)) return;
    el.setAttribute("inert", "");
    this.sealed.add(el);
  }

  // Only what the lock screen made inert: a view's own inert parts stay so.
  private unseal(): void {
    this.watch?.disconnect();
    this.watch = null;
    for (const el of this.sealed) el.removeAttribute("inert");
    this.sealed.clear();
  }

  private focusStart(): void {
    const start: HTMLElement =
      this.current === "setup" ? this.login : this.current === "interface" ? this.pin : this.current === "migration" ? this.migrationField : this.box;
    start.focus({ preventScroll: true });
  }

  // The lock screen's controls that Tab reaches now, in order.
  private tabStops(): HTMLElement[] {
    const all = this.overlay.querySelectorAll<HTMLElement>("button, input, select, textarea, summary, a[href], [tabindex]");
    return Array.from(all).filter(
      (el) =>
        el.tabIndex >= 0 &&
        !(el as HTMLButtonElement).disabled &&
        !el.closest("[hidden]") &&
        !(el.tagName !== "SUMMARY" && el.closest("details:not([open])")),
    );
  }

  // Nothing behind the lock screen hears a key, whatever has the focus: the
  // page's shortcuts and dialogs included. The lock screen's own fields
  // need no key listener; typing and submitting are the browser's work.
  private guardKey(ev: Event): void {
    if (!this.visible || !(ev instanceof KeyboardEvent)) return;
    ev.stopImmediatePropagation();
    const inside = ev.target instanceof Node && this.overlay.contains(ev.target);
    if (!inside) {
      ev.preventDefault();
      if (ev.type === "keydown") this.focusStart();
      return;
    }
    // WebKitGTK names Shift+Tab "Unidentified"; its key code still says Tab.
    if (ev.type !== "keydown" || (ev.key !== "Tab" && ev.code !== "Tab")) return;
    // Tab goes round the lock screen's controls and never out of them.
    const stops = this.tabStops();
    const at = stops.indexOf(this.overlay.ownerDocument.activeElement as HTMLElement);
    const last = stops.length - 1;
    if (stops.length === 0) {
      ev.preventDefault();
      this.box.focus({ preventScroll: true });
    } else if (ev.shiftKey ? at <= 0 : at < 0 || at === last) {
      ev.preventDefault();
      stops[ev.shiftKey ? last : 0]!.focus({ preventScroll: true });
    }
  }

  private async signIn(): Promise<void> {
    const server = this.server.value.trim();
    const device = this.device.value.trim();
    this.setError("");
    if (!server && this.defaultServer === "") {
      this.advanced.open = true;
      this.setError(serverAddressRequired);
      this.server.focus();
      return;
    }
    this.login.disabled = true;
    this.login.textContent = "Anmeldung im Browser abschließen …";
    try {
      await this.signInWait.around(() => this.handlers.onAccountLogin(server, device));
    } catch (err) {
      if (!this.signInWait.cancelled) this.setError(`Anmeldung fehlgeschlagen: ${errorText(err)}`);
    } finally {
      this.login.disabled = false;
      this.login.textContent = loginLabel;
    }
  }

  private async useWithoutAccount(): Promise<void> {
    const use = this.handlers.onUseWithoutAccount;
    if (!use) return;
    this.setError("");
    this.local.disabled = true;
    try {
      await use();
    } catch (err) {
      this.setError(`Einrichtung fehlgeschlagen: ${errorText(err)}`);
    } finally {
      this.local.disabled = false;
    }
  }

  private async unlockDevice(): Promise<void> {
    this.setError("");
    this.deviceButton.disabled = true;
    try {
      await this.handlers.onUnlockDevice();
    } catch (err) {
      this.setError(`Entsperren fehlgeschlagen: ${errorText(err)}`);
    } finally {
      this.deviceButton.disabled = !this.deviceReason.hidden;
    }
  }
}
