// The host dialog's form values and the pure functions around them: the
// parsers of its text fields, the save request built from them and the
// form filled from a saved host. Their errors are shown to the user as
// they are.

import type { HistoryEntry, SavedHost, SaveHostRequest } from "../core/bindings.gen";
import { parsePortText, RequestError } from "../connect/adhoc";

export { parsePortText, RequestError };

export interface HostFormValues {
  uuid: string;
  label: string;
  group: string;
  tags: string;
  host: string;
  port: string;
  user: string;
  authType: string;
  connectionType: string;
  localShell: string;
  startupSnippetId: string;
  keyUuid: string;
  keyPath: string;
  useLocalKeyPath: boolean;
  identityUuid: string;
  jumpHostUuid: string;
  wireGuardMode: string;
  wireGuardPath: string;
  wireGuardEnabled: boolean;
  useAgent: boolean;
  agentFingerprint: string;
  forwardAgent: boolean;
  startupCommand: string;
  terminalTheme: string;
  environment: string;
  clearEnvironment: boolean;
  password: string;
  passphrase: string;
}

export function emptyHostForm(): HostFormValues {
  return {
    uuid: "",
    label: "",
    group: "",
    tags: "",
    host: "",
    port: "",
    user: "",
    authType: "password",
    connectionType: "ssh",
    localShell: "default",
    startupSnippetId: "",
    keyUuid: "",
    keyPath: "",
    useLocalKeyPath: false,
    identityUuid: "",
    jumpHostUuid: "",
    wireGuardMode: "inherit",
    wireGuardPath: "",
    wireGuardEnabled: false,
    useAgent: false,
    agentFingerprint: "",
    forwardAgent: false,
    startupCommand: "",
    terminalTheme: "",
    environment: "",
    clearEnvironment: false,
    password: "",
    passphrase: "",
  };
}

export function parseTags(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of text.split(/[,;]/)) {
    const tag = raw.trim();
    const key = tag.toLowerCase();
    if (tag === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(tag);
  }
  return out;
}

const variableName = /^[A-Za-z_][A-Za-z0-9_]{0,63}$/;

export function parseEnvironment(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  text.split(/\r?\n/).forEach((raw, index) => {
    const line = raw.trim();
    const number = index + 1;
    if (line === "" || line.startsWith("#")) return;
    const eq = line.indexOf("=");
    if (eq <= 0) throw new RequestError(`Umgebungsvariable in Zeile ${number}: NAME=WERT erwartet.`);
    const name = line.slice(0, eq).trim();
    if (!variableName.test(name)) throw new RequestError(`Ungültiger Variablenname in Zeile ${number}: ${name}`);
    out[name] = line.slice(eq + 1);
  });
  return out;
}

const shells = new Set(["wsl", "pwsh", "powershell", "cmd"]);

export function localShellOf(value: string | undefined): string {
  return shells.has(value ?? "") ? value! : "default";
}

// What the status line says after a save. Only a password login saved
// without its password asks when connecting; keys, identities and agents
// bring their own secret.
export function savedMessage(v: HostFormValues, req: SaveHostRequest): string {
  if (v.uuid) return "Änderungen gespeichert.";
  if (req.connectionType === "local") return "Lokale Shell gespeichert.";
  if (req.authType === "password" && !v.password) return "Verbindung gespeichert — ohne Geheimnis, beim Verbinden wird gefragt.";
  return "Verbindung gespeichert.";
}

export function saveHostRequest(v: HostFormValues, vaultId: string): SaveHostRequest {
  const local = v.connectionType === "local";
  const ssh = !local;
  const auth = v.authType;
  if (ssh && (v.host.trim() === "" || (v.user.trim() === "" && auth !== "identity"))) {
    throw new RequestError("Host und Benutzer werden zum Speichern gebraucht.");
  }
  if (ssh && auth === "identity" && !v.identityUuid) throw new RequestError("Bitte eine Identity auswählen.");
  if (ssh && auth === "key") {
    if (v.useLocalKeyPath && v.keyPath.trim() === "") throw new RequestError("Bitte einen lokalen Schlüsselpfad angeben.");
    if (!v.useLocalKeyPath && !v.keyUuid) throw new RequestError("Bitte einen Schlüssel aus der Keychain auswählen.");
  }
  if (!vaultId) throw new RequestError("Zum Speichern zuerst einen Vault entsperren.");
  const keyFile = ssh && auth === "key" && v.useLocalKeyPath;
  const keychainKey = ssh && auth === "key" && !v.useLocalKeyPath;
  const req: SaveHostRequest = {
    uuid: v.uuid,
    vaultId,
    label: v.label.trim(),
    host: ssh ? v.host.trim() : "",
    port: ssh ? parsePortText(v.port) : 0,
    user: ssh ? v.user.trim() : "local",
    authType: ssh ? auth : "password",
    connectionType: local ? "local" : "ssh",
    localShell: localShellOf(v.localShell),
    startupSnippetId: v.startupSnippetId,
    group: v.group.trim(),
    tags: parseTags(v.tags),
    useLocalKeyPath: keyFile,
    useAgent: ssh && (auth === "agent" || v.forwardAgent),
    forwardAgent: ssh && v.forwardAgent,
    startupCommand: v.startupCommand.trim(),
    terminalTheme: v.terminalTheme,
    environment: ssh ? parseEnvironment(v.environment) : {},
    clearEnvironment: local || v.clearEnvironment,
  };
  if (ssh && auth === "password") req.password = v.password;
  if (keychainKey) req.keyUuid = v.keyUuid;
  if (keyFile) {
    req.keyPath = v.keyPath.trim();
    req.passphrase = v.passphrase;
  }
  if (ssh && auth === "identity") req.identityUuid = v.identityUuid;
  if (ssh) {
    req.jumpHostUuid = v.jumpHostUuid;
    req.wireGuardMode = v.wireGuardMode;
    if (v.wireGuardMode !== "direct" && v.wireGuardMode !== "inherit") req.wireGuardPath = v.wireGuardPath;
  }
  if (ssh && auth === "agent") req.agentFingerprint = v.agentFingerprint;
  return req;
}

// A saved host as the dialog shows it; stored secrets and variable values
// never come back to the page.
export function hostToForm(h: SavedHost): HostFormValues {
  let auth = "password";
  if (h.authType === "automatic" || h.authType === "key" || h.authType === "identity") auth = h.authType;
  if (h.authType === "agent" || (h.authType === "key" && h.useAgent && !h.keyUuid && !h.keyPath)) auth = "agent";
  return {
    ...emptyHostForm(),
    uuid: h.uuid,
    label: h.label ?? "",
    group: h.group ?? "",
    tags: (h.tags ?? []).join(", "),
    host: h.host ?? "",
    port: String(h.port || ""),
    user: h.user ?? "",
    authType: auth,
    connectionType: h.connectionType === "local" ? "local" : "ssh",
    localShell: localShellOf(h.localShell),
    startupSnippetId: h.startupSnippetId ?? "",
    keyUuid: h.keyUuid ?? "",
    keyPath: h.keyPath ?? "",
    useLocalKeyPath: h.useLocalKeyPath ?? false,
    identityUuid: h.identityUuid ?? "",
    jumpHostUuid: h.jumpHostUuid ?? "",
    wireGuardMode: h.wireGuardDirect ? "direct" : h.wireGuardEnabled ? "file" : "inherit",
    wireGuardPath: h.wireGuardPath ?? "",
    wireGuardEnabled: h.wireGuardEnabled ?? false,
    useAgent: h.useAgent ?? false,
    agentFingerprint: h.agentFingerprint ?? "",
    forwardAgent: h.forwardAgent ?? false,
    startupCommand: h.startupCommand ?? "",
    terminalTheme: h.terminalTheme ?? "",
  };
}

export function targetToForm(t: { host: string; port: number; user: string }): HostFormValues {
  return { ...emptyHostForm(), label: t.host, host: t.host, port: String(t.port), user: t.user };
}

export function historyToForm(e: HistoryEntry): HostFormValues {
  const auth = e.authType === "key" || e.authType === "identity" || e.authType === "agent" ? e.authType : "password";
  return {
    ...targetToForm(e),
    authType: auth,
    keyPath: e.keyPath ?? "",
    useLocalKeyPath: auth === "key" && !!e.keyPath,
    identityUuid: e.identityUuid ?? "",
    useAgent: auth === "agent",
  };
}

// The road's draft of a connection that was just made.
export function draftToForm(draft: Record<string, unknown>): HostFormValues {
  const text = (k: string) => (typeof draft[k] === "string" ? (draft[k] as string) : typeof draft[k] === "number" ? String(draft[k]) : "");
  const flag = (k: string) => draft[k] === true;
  const base = emptyHostForm();
  return {
    ...base,
    label: text("label"),
    host: text("host"),
    port: text("port"),
    user: text("user"),
    authType: text("authType") || base.authType,
    connectionType: text("connectionType") === "local" ? "local" : "ssh",
    localShell: localShellOf(text("localShell")),
    keyPath: text("keyPath"),
    useLocalKeyPath: flag("useLocalKeyPath"),
    useAgent: flag("useAgent"),
    agentFingerprint: text("agentFingerprint"),
    identityUuid: text("identityUuid"),
  };
}
