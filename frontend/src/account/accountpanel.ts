// The settings card's Account panel: sign-in and sign-out, the local PIN,
// device unlock, the account web site and (shown by the card) the lock delay.

import { dataText, make } from "../core/dom";
import { errorText, type StatusFn } from "../core/status";
import { SignInWait } from "./signinwait";
import type { AccountBindings, AccountState } from "./accounttypes";

export interface AccountPanelHost {
  portalButton(text: string, view: string): HTMLButtonElement;
  flatJokeBreakControl(): HTMLElement;
  // Reloads every panel of the settings card.
  refresh(): Promise<void>;
  // Reads the lock delay again: switching the PIN on may have set it.
  reloadLockPolicy(): Promise<void>;
}

const loginLabel = "Mit Velm ID anmelden";

// Two letters for the round badge: from the name, else the e-mail.
export function avatarLetters(s: Pick<AccountState, "name" | "email">): string {
  const source = s.name?.trim() || s.email?.trim() || "?";
  return Array.from(source).slice(0, 2).join("").toUpperCase();
}

export interface DeviceRowView {
  title: string;
  line: string;
  label: "Aktivieren" | "Deaktivieren";
  className: "primary" | "danger-quiet";
  disabled: boolean;
}

// The device-unlock row, or null when this device offers none.
export function deviceRow(s: AccountState): DeviceRowView | null {
  const provider = s.deviceUnlockProvider ?? "";
  if (!provider && !s.deviceUnlockEnabled) return null;
  const title = provider || "Geräteentsperrung";
  const reason = s.deviceUnlockReason || "Momentan nicht verfügbar";
  if (s.deviceUnlockEnabled) {
    return { title, line: s.deviceUnlockAvailable ? "Für die Interface-Entsperrung aktiviert" : reason, label: "Deaktivieren", className: "danger-quiet", disabled: false };
  }
  let line = reason;
  if (s.deviceUnlockAvailable) line = s.pinLock ? "Mit der Anmeldung deines Systems bestätigen" : "Zuerst eine lokale PIN als Fallback aktivieren";
  return { title, line, label: "Aktivieren", className: "primary", disabled: !s.deviceUnlockAvailable || !s.pinLock };
}

export class AccountPanel {
  private readonly doc: Document;

  constructor(
    private readonly section: HTMLElement,
    private readonly lockPolicy: HTMLElement,
    private readonly b: AccountBindings,
    private readonly host: AccountPanelHost,
    private readonly status: StatusFn,
    private readonly defaults: { server: string; platformName: string },
  ) {
    this.doc = section.ownerDocument;
  }

  async load(): Promise<void> {
    const read = this.b.AccountStatus;
    if (!read) {
      this.lockPolicy.hidden = true;
      this.section.replaceChildren(this.title(), make(this.doc, "p", "hint", "In dieser Version nicht verfügbar."), this.host.flatJokeBreakControl());
      return;
    }
    let s: AccountState;
    try {
      s = await read();
    } catch (err) {
      this.section.replaceChildren(this.title(), make(this.doc, "p", "settings-error", errorText(err)));
      return;
    }
    if (!s) return;
    this.lockPolicy.hidden = !s.interfaceLock;
    this.section.replaceChildren(this.title(), ...(s.connected ? this.connected(s) : this.signedOut(s)));
  }

  private title(): HTMLElement {
    return make(this.doc, "h3", "section-title", "Account");
  }

  private connected(s: AccountState): HTMLElement[] {
    const doc = this.doc;
    const profile = make(doc, "div", "account-profile");
    const who = make(doc, "div", "account-who");
    const name = s.name?.trim() || s.email?.trim();
    who.append(name ? dataText(doc, "strong", "", name) : make(doc, "strong", "", "Account"));
    const sub = make(doc, "span", "hint");
    sub.append(dataText(doc, "span", "", s.email ?? ""), doc.createTextNode(" · "), dataText(doc, "span", "", s.providerName ?? ""));
    who.append(sub);
    profile.append(dataText(doc, "span", "account-avatar", avatarLetters(s)), who);

    const summary = make(doc, "div", "account-sync-summary");
    summary.append(make(doc, "strong", "", "Automatische Synchronisierung"), make(doc, "span", "hint", "Alle entsperrten Vaults werden Ende-zu-Ende-verschlüsselt abgeglichen."));

    const out = [profile, dataText(doc, "p", "hint account-server", s.serverUrl ?? ""), summary, this.host.portalButton("Account auf der Website verwalten", "overview"), this.pinRow(s)];
    const device = this.deviceLockRow(s);
    if (device) out.push(device);
    const logout = this.button("Abmelden", "danger-quiet account-logout");
    logout.addEventListener("click", () => void this.logout(logout));
    out.push(this.host.flatJokeBreakControl(), logout);
    return out;
  }

  private pinRow(s: AccountState): HTMLElement {
    const doc = this.doc;
    const row = make(doc, "div", "account-lock-row");
    const text = make(doc, "div", "account-lock-text");
    text.append(make(doc, "strong", "", "Lokale PIN"), make(doc, "span", "hint", s.pinLock ? "Als Fallback und zum Sperren aktiv" : "Mindestens 4 Zeichen; bleibt nur auf diesem Gerät"));
    const field = make(doc, "input");
    field.type = "password";
    field.name = "interface-pin";
    field.autocomplete = "off";
    field.inputMode = "numeric";
    field.placeholder = s.pinLock ? "Neue PIN (optional)" : "PIN (min. 4 Zeichen)";
    const b = this.button(s.pinLock ? "Deaktivieren" : "Aktivieren", s.pinLock ? "danger-quiet" : "primary");
    b.addEventListener("click", () => void this.setPin(!s.pinLock, field, b));
    row.append(text, field, b);
    return row;
  }

  private async setPin(enable: boolean, field: HTMLInputElement, b: HTMLButtonElement): Promise<void> {
    const pin = field.value;
    field.value = "";
    b.disabled = true;
    try {
      if (!this.b.SetInterfaceLock) throw new Error("In dieser Version nicht verfügbar.");
      await this.b.SetInterfaceLock(enable, pin, "");
      this.status(enable ? "Interface-Sperre aktiviert." : "Interface-Sperre deaktiviert.");
      await Promise.all([this.load(), this.host.reloadLockPolicy()]);
    } catch (err) {
      this.status(`Sperre nicht geändert: ${errorText(err)}`, true);
      b.disabled = false;
    }
  }

  private deviceLockRow(s: AccountState): HTMLElement | null {
    const view = deviceRow(s);
    if (!view) return null;
    const doc = this.doc;
    const row = make(doc, "div", "account-device-lock-row");
    const text = make(doc, "div", "account-lock-text");
    text.append(make(doc, "strong", "", view.title), make(doc, "span", "hint", view.line));
    const b = this.button(view.label, view.className);
    b.disabled = view.disabled;
    b.addEventListener("click", () => void this.setDevice(!s.deviceUnlockEnabled, view.title, b));
    row.append(text, b);
    return row;
  }

  private async setDevice(enable: boolean, title: string, b: HTMLButtonElement): Promise<void> {
    b.disabled = true;
    try {
      if (!this.b.SetDeviceUnlock) throw new Error("In dieser Version nicht verfügbar.");
      await this.b.SetDeviceUnlock(enable, "");
      this.status(`${title}${enable ? " aktiviert." : " deaktiviert."}`);
      await this.load();
    } catch (err) {
      this.status(`${title} nicht geändert: ${errorText(err)}`, true);
      b.disabled = false;
    }
  }

  private async logout(b: HTMLButtonElement): Promise<void> {
    b.disabled = true;
    try {
      if (!this.b.LogoutAccount) throw new Error("In dieser Version nicht verfügbar.");
      await this.b.LogoutAccount();
      await this.host.refresh();
    } catch (err) {
      this.status(`Abmelden fehlgeschlagen: ${errorText(err)}`, true);
      b.disabled = false;
    }
  }

  // Signed out, the vaults and their lock are still this device's own: the
  // PIN and device unlock rows stay.
  private signedOut(s: AccountState): HTMLElement[] {
    const doc = this.doc;
    const hint = make(doc, "p", "hint", "Die sichere Velmorane-Anmeldung öffnet sich im Browser. Dort stehen Account-Login und konfigurierte SSO-Anbieter bereit.");
    const login = this.button(loginLabel, "primary account-login");
    const advanced = make(doc, "details", "account-advanced");
    const defaultServer = s.defaultServerUrl?.trim() || this.defaults.server;
    // Without a service of the build's own there is nothing to fold away.
    advanced.open = !defaultServer;
    const server = make(doc, "input");
    server.type = "url";
    server.placeholder = "Velmorane Server";
    server.value = s.serverUrl || defaultServer;
    server.dataset.i18nSkip = "";
    const device = make(doc, "input");
    device.type = "text";
    device.placeholder = "Gerätename";
    device.value = s.deviceName || this.defaults.platformName || "Desktop";
    device.dataset.i18nSkip = "";
    for (const f of [server, device]) {
      f.autocomplete = "off";
      f.spellcheck = false;
    }
    advanced.append(make(doc, "summary", "", "Server oder Gerätename ändern"), server, device);
    const wait = new SignInWait(doc, {
      copy: async (text) => {
        if (!this.b.ClipboardWriteText) throw new Error("In dieser Version nicht verfügbar.");
        await this.b.ClipboardWriteText(text);
      },
      cancel: async () => {
        if (!this.b.CancelLogin) throw new Error("In dieser Version nicht verfügbar.");
        await this.b.CancelLogin();
      },
    });
    login.addEventListener("click", () => void this.login(login, server, device, defaultServer !== "", wait));
    const out = [hint, login, wait.element, advanced, this.pinRow(s)];
    const deviceLock = this.deviceLockRow(s);
    if (deviceLock) out.push(deviceLock);
    out.push(this.host.flatJokeBreakControl());
    return out;
  }

  private async login(b: HTMLButtonElement, server: HTMLInputElement, device: HTMLInputElement, hasDefault: boolean, wait: SignInWait): Promise<void> {
    if (!hasDefault && !server.value.trim()) {
      this.status("Gib die Adresse deines Account-Servers ein.", true);
      server.focus();
      return;
    }
    b.disabled = true;
    b.textContent = "Browser wird geöffnet …";
    try {
      if (!this.b.LoginWithOIDC) throw new Error("In dieser Version nicht verfügbar.");
      await wait.around(() => this.b.LoginWithOIDC!(server.value, device.value));
      this.status("Account verbunden.");
      await this.host.refresh();
    } catch (err) {
      if (wait.cancelled) this.status("Anmeldung abgebrochen.");
      else this.status(`Anmeldung fehlgeschlagen: ${errorText(err)}`, true);
      b.disabled = false;
      b.textContent = loginLabel;
    }
  }

  private button(label: string, className: string): HTMLButtonElement {
    const b = make(this.doc, "button", className, label);
    b.type = "button";
    return b;
  }
}
