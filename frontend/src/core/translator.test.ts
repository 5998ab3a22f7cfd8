// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "./i18n";
import { compileRules, DomTranslator, isTranslated, toEnglishTable, toGermanTable, translateText } from "./translator";
import rules from "./translations/rules.json";
import { releaseNotes } from "../settings/releasenotes";

const tablesDir = path.join(__dirname, "translations");
const read = (name: string) => readFileSync(path.join(tablesDir, name), "utf8");

// JSON.parse keeps the last of two equal keys without a word; a key written
// twice with two meanings would go unnoticed.
function duplicateKeys(json: string): string[] {
  const seen = new Set<string>();
  const dups: string[] = [];
  for (const m of json.matchAll(/^\s*("(?:[^"\\]|\\.)*")\s*:\s*"/gm)) {
    const key = JSON.parse(m[1]!) as string;
    if (seen.has(key)) dups.push(key);
    seen.add(key);
  }
  return dups;
}

describe("translation tables", () => {
  it.each(["settings.json", "main.json"])("%s has no key twice", (name) => {
    expect(duplicateKeys(read(name))).toEqual([]);
  });

  it("gives keys of both dictionaries the same meaning", () => {
    const settings = JSON.parse(read("settings.json")) as Record<string, string>;
    const main = JSON.parse(read("main.json")) as Record<string, string>;
    const differing = Object.keys(settings).filter((k) => k in main && main[k] !== settings[k]);
    expect(differing).toEqual([]);
  });

  it("never uses a translation as a key with another meaning, so translating twice changes nothing", () => {
    const clashes = [
      ...Array.from(toEnglishTable).filter(([, en]) => toEnglishTable.has(en) && toEnglishTable.get(en) !== en),
      ...Array.from(toGermanTable).filter(([, de]) => toGermanTable.has(de) && toGermanTable.get(de) !== de),
    ];
    expect(clashes).toEqual([]);
    for (const [de, en] of toEnglishTable) {
      expect(translateText(en, "en")).toBe(en);
      expect(translateText(de, "de")).toBe(de);
    }
  });

  it.each([
    ["toEnglish", rules.toEnglish],
    ["toGerman", rules.toGerman],
  ])("every %s rule compiles and uses only the captures it has", (_, list) => {
    expect(() => compileRules(list)).not.toThrow();
    for (const { match, replace } of list) {
      const groups = new RegExp(`${match}|`, "u").exec("")!.length - 1;
      const used = Array.from(replace.matchAll(/\$(\d+)/g), (m) => Number(m[1]));
      expect(used.every((n) => n >= 1 && n <= groups), `${match} → ${replace}`).toBe(true);
    }
  });
});

// [German, English, directions]: "both" rows translate either way; "en"
// rows only into English, as German sentences whose English form has no
// way back.
const examples: Array<[string, string, "both" | "en"]> = [
  ["Schließen", "Close", "both"],
  ["  Schließen \n", "  Close \n", "both"],
  ["Terminal", "Terminal", "both"],
  ["1. März 2026", "March 1, 2026", "both"],
  ["17. Dezember 2026", "December 17, 2026", "both"],
  ["Verbinden", "Connect", "both"],
  ["Läuft", "Running", "both"],
  ["3 Schritte · läuft", "3 steps · running", "both"],
  ["1 Schritt", "1 step", "both"],
  ["12 Verbindungen", "12 connections", "both"],
  ["Übertragungen · 2 aktiv · 5 gesamt", "Transfers · 2 active · 5 total", "both"],
  ["Einstellungen für web-01", "Settings for web-01", "both"],
  ["Verbinden mit db.example · Benutzer auswählen", "Connect to db.example · choose user", "both"],
  ["Team „Ops“ löschen?", "Delete team “Ops”?", "both"],
  ["Update-Prüfung fehlgeschlagen: timeout", "Update check failed: timeout", "both"],
  ["Dokumente · Git wird geprüft", "Dokumente · checking Git", "both"],
  ["ed25519 (web, Schlüsselpaar) und rsa (alt, Schlüsselpaar)", "ed25519 (web, key pair) und rsa (alt, key pair)", "both"],
  ["Welche Sitzungen sollen zusammen mit „web-01“ angezeigt werden?", "Which sessions should be shown together with “web-01”?", "both"],
  ["Broadcast aktiv: 1 Ziel ausgewählt.", "Broadcast active: 1 target selected.", "both"],
  ["Broadcast aktiv: 3 Ziele ausgewählt.", "Broadcast active: 3 targets selected.", "both"],
  ["ada@web-01 — Verbindung getrennt", "ada@web-01 — disconnected", "both"],
  ["Verbindung zu web-01 wird aufgebaut", "Connecting to web-01", "both"],
  ["Verbindung zu ada@web-01", "Connection to ada@web-01", "both"],
  ["Host-Schlüssel prüfen · 127.0.0.1:22", "Check host key · 127.0.0.1:22", "both"],
  ["Gerätebenutzer · ada", "Device user · ada", "both"],
  ["lokal · Eingabeaufforderung", "local · Command Prompt", "both"],
  ["lokal · bash", "local · bash", "both"],
  ["20 Schlüssel durchsuchen", "Search 20 keys", "both"],
  ["Ungültiger Port: 70000", "Invalid port: 70000", "both"],
  ["Ordner aus dem Dateimanager konnte nicht geöffnet werden: x", "Could not open the folder from the file manager: x", "both"],
  ["Wiederverbinden fehlgeschlagen: timeout", "Reconnecting failed: timeout", "both"],
  ["Fehler: connection refused", "Error: connection refused", "both"],
  ["1 Gruppen-Hosts verbunden.", "1 group host connected.", "both"],
  ["3 Gruppen-Hosts verbunden, 3 im Split.", "3 group hosts connected, 3 in the split.", "both"],
  [
    "10 Gruppen-Hosts verbunden, 8 im Split, 2 in weiteren Tabs, 1 fehlgeschlagen (db: timeout).",
    "10 group hosts connected, 8 in the split, 2 in further tabs, 1 failed (db: timeout).",
    "both",
  ],
  ["2 Gruppen-Hosts verbunden, 2 fehlgeschlagen (a: x, b: y).", "2 group hosts connected, 2 failed (a: x, b: y).", "both"],
  ["2 ausgewählt", "2 selected", "both"],
  ["Anlegen · 3", "Create · 3", "both"],
  ["Speichern · 2", "Save · 2", "both"],
  ["„Prod“ wird entfernt. Deine Hosts bleiben im Vault.", "“Prod” will be removed. Your hosts stay in the vault.", "both"],
  ["Workspace: Host „db-01“ wurde nicht gefunden.", "Workspace: Host “db-01” was not found.", "both"],
  ["Workspace: Fehler: timeout", "Workspace: Error: timeout", "both"],
  ["1 Workspace-Host geöffnet.", "1 workspace host opened.", "both"],
  ["2 Workspace-Hosts geöffnet.", "2 workspace hosts opened.", "both"],
  ["SSH-Config nach „Prod“: 0 importiert.", "SSH config into “Prod”: 0 imported.", "both"],
  [
    "SSH-Config nach „Prod“: 3 importiert · 2 bereits vorhanden · 1 nicht unterstützt · 4 lokale Anmeldung(en) im Team-Vault ausgelassen · 5 ProxyJump-Verknüpfung(en) nicht auflösbar · 6 benötigte ProxyJump-Host(s) ergänzt.",
    "SSH config into “Prod”: 3 imported · 2 already present · 1 not supported · 4 local login(s) left out in the team vault · 5 ProxyJump link(s) not resolvable · 6 required ProxyJump host(s) added.",
    "both",
  ],
  [
    "SSH-Config nach „Prod“: 1 importiert · 1 ProxyJump-Verknüpfung(en) nicht auflösbar · 2 nicht übernommen: „quote“, „a.b“.",
    "SSH config into “Prod”: 1 imported · 1 ProxyJump link(s) not resolvable · 2 not imported: „quote“, „a.b“.",
    "both",
  ],
  ["SSH-Config importieren fehlgeschlagen: Der gewählte Vault ist nicht entsperrt.", "Importing the SSH config failed: The selected vault is not unlocked.", "both"],
  ["SSH-Config exportieren fehlgeschlagen: ssh config: no SSH hosts to export", "Exporting the SSH config failed: ssh config: no SSH hosts to export", "both"],
  ["Keine importierbaren konkreten SSH-Hosts gefunden (2 nicht unterstützt).", "No importable concrete SSH hosts found (2 not supported).", "both"],
  ["2 Host(s) nach /h/.ssh/config.d/velmorane-p.conf exportiert.", "2 host(s) exported to /h/.ssh/config.d/velmorane-p.conf.", "both"],
  [
    "2 Host(s) nach /p.conf exportiert. 1 Vault-Anmeldung(en) wurden bewusst nicht exportiert. Nicht sicher exportierbar und ausgelassen: „Evil“, „x.y“. Hinweis: ~/.ssh/config bindet config.d noch nicht mit Include config.d/*.conf ein.",
    "2 host(s) exported to /p.conf. 1 vault login(s) were deliberately not exported. Left out as not safely exportable: „Evil“, „x.y“. Note: ~/.ssh/config does not include config.d with Include config.d/*.conf yet.",
    "both",
  ],
  ["config.d/a.conf · 1 Host", "config.d/a.conf · 1 host", "both"],
  ["config · 3 Hosts", "config · 3 hosts", "both"],
  ["Prod · Zugriff ausstehend", "Prod · access pending", "both"],
  ["Prod · gesperrt", "Prod · locked", "both"],
  ["Sperre nicht geändert: timeout", "Lock was not changed: timeout", "en"],
  ["Schriftgröße nicht geändert: zu groß", "Schriftgröße was not changed: zu groß", "en"],
  ["3 ausstehend", "3 pending", "en"],
  ["Flachwitz-Pause", "Dad-joke break", "both"],
  ["Der Server hat keine Flachwitze geliefert.", "The server sent no dad jokes.", "both"],
  ["recovery: Kit ist zu groß", "recovery: kit is too large", "both"],
  ["recovery: Kit schreiben: disk full", "recovery: write kit: disk full", "both"],
  ["Anmeldung abgebrochen.", "Sign-in cancelled.", "both"],
  [
    "Anmeldung fehlgeschlagen: Der Account-Dienst unter http://127.0.0.1:1 ist nicht erreichbar.",
    "Sign-in failed: The account service at http://127.0.0.1:1 cannot be reached.",
    "both",
  ],
];

describe("translateText", () => {
  it.each(examples)("%j ⇄ %j (%s)", (de, en, directions) => {
    expect(translateText(de, "en")).toBe(en);
    if (directions === "both") expect(translateText(en, "de")).toBe(de);
  });

  // The last four are German words too: the views write them in German.
  it.each(["", "   ", "Unbekannter Text", "ls -la /etc", " Schließen-Knopf", "Account", "Logs", "Updates", "Keychain"])("leaves %j as it is", (text) => {
    expect(translateText(text, "en")).toBe(text);
    expect(translateText(text, "de")).toBe(text);
  });
});

it("has every built-in release note in English, its date included", () => {
  const untranslated = releaseNotes()
    .flatMap((n) => [n.date, ...n.bullets])
    .filter((text) => translateText(text, "en") === text);
  expect(untranslated).toEqual([]);
});

describe("DomTranslator", () => {
  let translator: DomTranslator | null = null;
  beforeEach(() => {
    document.body.innerHTML = `
      <div id="view">
        <button title="Schließen" aria-label="Dialog schließen">Abbrechen</button>
        <input placeholder="Suchen">
        <pre>Schließen</pre>
        <code>Speichern</code>
        <div class="xterm"><span>Fertig</span></div>
        <div class="terminal-output">Weiter</div>
        <div data-i18n-skip><b>Zurück</b></div>
      </div>`;
  });
  afterEach(() => {
    translator?.destroy();
    translator = null;
    localStorage.clear();
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const skipped = () => Array.from(document.querySelectorAll("pre, code, .xterm, .terminal-output, [data-i18n-skip]"), (e) => e.textContent);

  it("translates the root at once, then every change, and switches back without a rebuild", async () => {
    translator = new DomTranslator(document.body);
    const button = document.querySelector("button")!;
    expect([button.textContent, button.title, button.getAttribute("aria-label")]).toEqual(["Cancel", "Close", "Close dialog"]);
    expect(document.querySelector("input")!.placeholder).toBe("Search");
    expect(isTranslated(button)).toBe(true);

    const added = document.createElement("p");
    added.innerHTML = "<span>Speichern</span> <em>3 Schritte · läuft</em>";
    document.getElementById("view")!.append(added);
    const text = document.createTextNode("x");
    added.append(text);
    await flush();
    text.nodeValue = "Weiter";
    button.title = "Bearbeiten";
    await flush();
    expect([added.textContent, button.title]).toEqual(["Save 3 steps · runningNext", "Edit"]);

    setLocale("de");
    expect([button.textContent, button.title, added.textContent]).toEqual(["Abbrechen", "Bearbeiten", "Speichern 3 Schritte · läuftWeiter"]);
    document.querySelector("pre")!.append(document.createTextNode(" Abbrechen"));
    setLocale("en");
    await flush();
    expect(button.textContent).toBe("Cancel");
    expect(skipped()).toEqual(["Schließen Abbrechen", "Speichern", "Fertig", "Weiter", "Zurück"]);
  });

  it("leaves pre, code and terminals alone, also when their text changes", async () => {
    translator = new DomTranslator(document.body);
    const term = document.querySelector(".xterm span")!;
    term.textContent = "Schließen";
    document.querySelector(".terminal-output")!.append(document.createElement("div"));
    document.querySelector(".terminal-output div")!.textContent = "Speichern";
    await flush();
    expect(skipped()).toEqual(["Schließen", "Speichern", "Schließen", "WeiterSpeichern", "Zurück"]);
    expect(isTranslated(document.createElement("div"))).toBe(false);

    translator.destroy();
    const button = document.querySelector("button")!;
    button.title = "Speichern";
    await flush();
    expect([button.title, isTranslated(button)]).toEqual(["Speichern", false]);
  });
});
