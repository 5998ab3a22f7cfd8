import { describe, expect, it } from "vitest";
import { emptyHostForm, hostToForm, parseEnvironment, parsePortText, parseTags, savedMessage, saveHostRequest, type HostFormValues } from "./hostform";
import { savedHost } from "./testhosts";

describe("host form parsers", () => {
  it.each([
    ["", 22],
    ["  2222 ", 2222],
    ["1", 1],
    ["65535", 65535],
  ])("port %j is %i", (text, port) => {
    expect(parsePortText(text)).toBe(port);
  });

  it.each(["0", "65536", "22a", "-1", "2 2"])("port %j fails with the text as typed", (text) => {
    expect(() => parsePortText(text)).toThrow(`Ungültiger Port: ${text}`);
  });

  it.each([
    ["prod; Prod, web ,, ;WEB; db", ["prod", "web", "db"]],
    ["", []],
    [" , ; ", []],
    ["Ärger;ärger", ["Ärger"]],
  ])("tags %j", (text, tags) => {
    expect(parseTags(text)).toEqual(tags);
  });

  it.each([
    ["A=1\r\nB = x=y\n\n# note\n  _C=  two words  ", { A: "1", B: " x=y", _C: "  two words" }],
    ["A=1\nA=2", { A: "2" }],
    ["A=", { A: "" }],
  ])("environment %j", (text, env) => {
    expect(parseEnvironment(text)).toEqual(env);
  });

  it.each([
    ["A=1\n\n=x", "Umgebungsvariable in Zeile 3: NAME=WERT erwartet."],
    ["# c\nnovalue", "Umgebungsvariable in Zeile 2: NAME=WERT erwartet."],
    ["1A=x", "Ungültiger Variablenname in Zeile 1: 1A"],
    ["A-B=x", "Ungültiger Variablenname in Zeile 1: A-B"],
    [`${"A".repeat(65)}=x`, `Ungültiger Variablenname in Zeile 1: ${"A".repeat(65)}`],
  ])("environment %j fails", (text, error) => {
    expect(() => parseEnvironment(text)).toThrow(error);
  });
});

const form = (over: Partial<HostFormValues>): HostFormValues => ({ ...emptyHostForm(), host: "h", user: "u", ...over });

describe("save request", () => {
  it.each([
    [{ host: " " }, "Host und Benutzer werden zum Speichern gebraucht."],
    [{ user: "" }, "Host und Benutzer werden zum Speichern gebraucht."],
    [{ authType: "identity", user: "" }, "Bitte eine Identity auswählen."],
    [{ authType: "key", useLocalKeyPath: true, keyPath: " " }, "Bitte einen lokalen Schlüsselpfad angeben."],
    [{ authType: "key" }, "Bitte einen Schlüssel aus der Keychain auswählen."],
    [{ port: "0" }, "Ungültiger Port: 0"],
    [{ environment: "=x" }, "Umgebungsvariable in Zeile 1: NAME=WERT erwartet."],
  ] as Array<[Partial<HostFormValues>, string]>)("%j fails", (over, error) => {
    expect(() => saveHostRequest(form(over), "v1")).toThrow(error);
  });

  it("needs a vault", () => {
    expect(() => saveHostRequest(form({}), "")).toThrow("Zum Speichern zuerst einen Vault entsperren.");
  });

  it("sends only the secret of the chosen login", () => {
    const pw = saveHostRequest(form({ password: "p", passphrase: "x", keyUuid: "k", tags: "a;A,b", port: "" }), "v1");
    expect(pw).toMatchObject({ vaultId: "v1", port: 22, authType: "password", password: "p", tags: ["a", "b"], useAgent: false });
    expect(pw).not.toHaveProperty("keyUuid");
    expect(pw).not.toHaveProperty("passphrase");

    const file = saveHostRequest(form({ authType: "key", useLocalKeyPath: true, keyPath: " ~/.ssh/id ", passphrase: "pp", password: "p" }), "v1");
    expect(file).toMatchObject({ keyPath: "~/.ssh/id", passphrase: "pp", useLocalKeyPath: true });
    expect(file).not.toHaveProperty("password");

    const agent = saveHostRequest(form({ authType: "agent", agentFingerprint: "SHA256:x" }), "v1");
    expect(agent).toMatchObject({ useAgent: true, agentFingerprint: "SHA256:x" });
  });

  it("turns a local shell into a host without target or secret", () => {
    const req = saveHostRequest(form({ connectionType: "local", localShell: "bash", host: "", user: "", password: "p", environment: "A=1" }), "v1");
    expect(req).toMatchObject({ host: "", port: 0, user: "local", authType: "password", localShell: "default", environment: {}, clearEnvironment: true });
    expect(req).not.toHaveProperty("password");
  });

  it.each([
    ["inherit", false],
    ["direct", false],
    ["file", true],
  ])("WireGuard mode %s sends a path: %s", (mode, sent) => {
    const req = saveHostRequest(form({ wireGuardMode: mode, wireGuardPath: "/x.conf" }), "v1");
    expect("wireGuardPath" in req).toBe(sent);
  });
});

describe("form from a saved host", () => {
  it.each([
    [{ authType: "key", useAgent: true }, "agent"],
    [{ authType: "key", useAgent: true, keyUuid: "k" }, "key"],
    [{ authType: "agent" }, "agent"],
    [{ authType: "automatic" }, "automatic"],
    [{ authType: "something" }, "password"],
  ])("%j opens as %s", (over, auth) => {
    expect(hostToForm(savedHost({ uuid: "1", label: "a", host: "h", ...over })).authType).toBe(auth);
  });

  it("never carries stored variables or secrets", () => {
    const v = hostToForm(savedHost({ uuid: "1", label: "a", host: "h", tags: ["x", "y"], port: 2222, environmentKeys: ["A"], wireGuardDirect: true }));
    expect(v).toMatchObject({ tags: "x, y", port: "2222", environment: "", clearEnvironment: false, password: "", passphrase: "", wireGuardMode: "direct" });
  });
});

describe("saved message", () => {
  // Only a password login saved without its password asks when connecting;
  // keys, identities and agents bring their own secret.
  it.each<[string, Partial<HostFormValues>, string]>([
    ["an edit", { uuid: "u1" }, "Änderungen gespeichert."],
    ["a new local shell", { connectionType: "local" }, "Lokale Shell gespeichert."],
    ["a password login with its password", { password: "pw" }, "Verbindung gespeichert."],
    ["a password login without it", {}, "Verbindung gespeichert — ohne Geheimnis, beim Verbinden wird gefragt."],
    ["a keychain key", { authType: "key", keyUuid: "k1" }, "Verbindung gespeichert."],
    ["a local key file without passphrase", { authType: "key", useLocalKeyPath: true, keyPath: "~/.ssh/id" }, "Verbindung gespeichert."],
    ["an identity", { authType: "identity", identityUuid: "i1", user: "" }, "Verbindung gespeichert."],
    ["the agent", { authType: "agent" }, "Verbindung gespeichert."],
    ["an automatic login", { authType: "automatic" }, "Verbindung gespeichert."],
  ])("after saving %s", (_, over, text) => {
    const values = form(over);
    expect(savedMessage(values, saveHostRequest(values, "v1"))).toBe(text);
  });
});
