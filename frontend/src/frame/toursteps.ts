// The system tour's steps: where each one points and what it says.

import type { TextPair } from "../core/i18n";

export interface TourStep {
  destination: string;
  selector: string;
  optional?: boolean;
  eyebrow: TextPair;
  title: TextPair;
  description: TextPair;
}

const step = (
  destination: string,
  selector: string,
  eyebrow: [string, string],
  title: [string, string],
  description: [string, string],
  optional = false,
): TourStep => ({
  destination,
  selector,
  ...(optional ? { optional } : {}),
  eyebrow: { en: eyebrow[0], de: eyebrow[1] },
  title: { en: title[0], de: title[1] },
  description: { en: description[0], de: description[1] },
});

const panel = (name: string) => `[data-settings-panel="${name}"]`;

export const tourSteps: readonly TourStep[] = [
  step("overview", "#menu", ["Main menu", "Hauptmenü"], ["Everything starts here", "Alles beginnt hier"], [
    "The main menu reaches every connection, tool and setting, and this tour. Ctrl+K opens the command palette for the same things by name.",
    "Das Hauptmenü erreicht alle Verbindungen, Werkzeuge und Einstellungen und diese Tour. Strg+K öffnet die Befehlspalette für dasselbe per Name.",
  ]),
  step("vaults", ".tab-vault .tab-open", ["Vaults", "Vaults"], ["Your secure workspace", "Deine sichere Arbeitsbasis"], [
    "Vaults group hosts, keys and shared data, encrypted on this device. With an account they can be synchronised between your devices.",
    "Vaults bündeln Hosts, Schlüssel und geteilte Daten, verschlüsselt auf diesem Gerät. Mit einem Account lassen sie sich zwischen deinen Geräten synchronisieren.",
  ]),
  step("hosts", '.rail-item[data-rubric="hosts"]', ["Hosts", "Hosts"], ["SSH and saved connections", "SSH und gespeicherte Verbindungen"], [
    "Hosts keep your SSH servers with tags and their connection history. Local, telnet and serial terminals are in the main menu.",
    "Hosts halten deine SSH-Server mit Tags und ihrem Verbindungsverlauf. Lokale, Telnet- und serielle Terminals findest du im Hauptmenü.",
  ]),
  step("host-add", ".host-new", ["Hosts", "Hosts"], ["Add or edit a host", "Host anlegen oder bearbeiten"], [
    "The host editor stores address, user, login method and appearance of a server.",
    "Der Host-Editor speichert Adresse, Benutzer, Anmeldeart und Darstellung eines Servers.",
  ]),
  step("host-transfer", ".host-ssh-import", ["Import & export", "Import & Export"], ["Use your SSH config", "SSH-Config übernehmen"], [
    "Import the hosts of your ssh_config, or export a vault's hosts as ssh_config. Secrets never leave the vault that way.",
    "Übernimm die Hosts deiner ssh_config oder exportiere die Hosts eines Vaults als ssh_config. Geheimnisse verlassen den Vault dabei nie.",
  ]),
  step("host-share", ".vault-access-invite", ["Sharing", "Teilen"], ["Share vault access", "Vault-Zugriff teilen"], [
    "Give others access to a vault, or invite them into your team.",
    "Gib anderen Zugriff auf einen Vault oder lade sie in dein Team ein.",
  ]),
  step("new-tab", ".tab-add", ["Terminal", "Terminal"], ["Open a new connection", "Neue Verbindung öffnen"], [
    "The + button opens a new tab: connect to a saved host, a recent connection or a new address, or start a local shell.",
    "Der Plus-Button öffnet einen neuen Tab: verbinde dich mit einem gespeicherten Host, einer letzten Verbindung oder einer neuen Adresse oder starte eine lokale Shell.",
  ]),
  step("terminal-tools", ".tab-add", ["Terminal tools", "Terminal-Werkzeuge"], ["More than a command line", "Mehr als eine Kommandozeile"], [
    "Every terminal has a side panel with search, snippets, command history and appearance, and can be split or broadcast to others.",
    "Jedes Terminal hat ein Seitenpanel mit Suche, Snippets, Befehlsverlauf und Darstellung und lässt sich teilen oder an andere senden.",
  ]),
  step("shared-sessions", '.appmenu-item[data-action="shared"]', ["Shared sessions", "Shared Sessions"], ["Share or join in one place", "Teilen und Beitreten an einem Ort"], [
    "Share a running terminal with someone, or join a session you were invited to.",
    "Teile ein laufendes Terminal mit jemandem oder tritt einer Session bei, zu der du eingeladen wurdest.",
  ]),
  step("sftp", ".tab-sftp .tab-open", ["SFTP", "SFTP"], ["Transfer files safely", "Dateien sicher übertragen"], [
    "The SFTP tab moves files between this device and your servers over SSH.",
    "Der SFTP-Tab überträgt Dateien zwischen diesem Gerät und deinen Servern über SSH.",
  ]),
  step("keychain", '.rail-item[data-rubric="keychain"]', ["Keychain", "Keychain"], ["Keys and identities", "Schlüssel und Identitäten"], [
    "Keep SSH keys and identities in the vault, and see what your SSH agent offers.",
    "Bewahre SSH-Schlüssel und Identitäten im Vault auf und sieh, was dein SSH-Agent anbietet.",
  ]),
  step("knownhosts", '.rail-item[data-rubric="knownhosts"]', ["Known hosts", "Known Hosts"], ["Verify server identities", "Serveridentitäten prüfen"], [
    "Known hosts lists the server fingerprints you trusted. A changed fingerprint is caught before you sign in.",
    "Known Hosts listet die Server-Fingerprints, denen du vertraut hast. Ein geänderter Fingerprint fällt vor der Anmeldung auf.",
  ]),
  step("network", '.rail-item[data-rubric="forwarding"]', ["Network", "Netzwerk"], ["Port forwarding and scanner", "Port Forwarding und Scanner"], [
    "Set up local, remote and dynamic port forwards, and find open ports with the scanner.",
    "Richte lokale, entfernte und dynamische Port-Weiterleitungen ein und finde offene Ports mit dem Scanner.",
  ]),
  step("snippets", '.rail-item[data-rubric="snippets"]', ["Tools", "Werkzeuge"], ["Snippets, logs, and workspaces", "Snippets, Logs und Workspaces"], [
    "Snippets keep the commands you type again and again; the other rubrics hold logs and workspaces.",
    "Snippets bewahren Befehle auf, die du immer wieder tippst; die anderen Rubriken halten Logs und Workspaces.",
  ]),
  step("logs", '.rail-item[data-rubric="logs"]', ["Session log", "Sitzungsprotokoll"], ["Connection history without terminal content", "Verbindungsverlauf ohne Terminalinhalt"], [
    "The session log records who connected where and when. It never holds what was typed or shown in a terminal.",
    "Das Sitzungsprotokoll hält fest, wer sich wann wohin verbunden hat. Was im Terminal getippt oder angezeigt wurde, enthält es nie.",
  ]),
  step("workspaces", '.rail-item[data-rubric="workspaces"]', ["Workspaces", "Workspaces"], ["Open terminal groups together", "Terminalgruppen gemeinsam öffnen"], [
    "A workspace opens several hosts together. Workspaces can be switched on in the settings when you need them.",
    "Ein Workspace öffnet mehrere Hosts gemeinsam. Workspaces lassen sich in den Einstellungen einschalten, wenn du sie brauchst.",
  ], true),
  step("projects", '.rail-item[data-rubric="projects"]', ["Projects", "Projekte"], ["Git and persistent agent chats", "Git und dauerhafte Agent-Chats"], [
    "Projects tie a Git repository to persistent agent chats. They are optional.",
    "Projekte verbinden ein Git-Repository mit dauerhaften Agent-Chats. Sie sind optional.",
  ], true),
  step("project-settings", ".project-quick-settings", ["Project settings", "Projekteinstellungen"], ["Control each project", "Jedes Projekt gezielt steuern"], [
    "The settings button of a project controls its repository, agents and synchronisation.",
    "Der Einstellungs-Button eines Projekts steuert sein Repository, seine Agenten und seine Synchronisierung.",
  ], true),
  step("activity", '.appmenu-item[data-action="activity"]', ["Activity overlay", "Aktivitäts-Overlay"], ["Keep an eye on background work", "Hintergrundarbeit im Blick behalten"], [
    "The activity overlay is a small window that shows running connections, transfers and agents while you work elsewhere.",
    "Das Aktivitäts-Overlay ist ein kleines Fenster, das laufende Verbindungen, Übertragungen und Agenten zeigt, während du woanders arbeitest.",
  ]),
  step("settings", '.appmenu-item[data-action="settings"]', ["Settings", "Einstellungen"], ["All preferences in one place", "Alle Einstellungen an einem Ort"], [
    "All preferences live in one dialog. Ctrl+, opens it from anywhere.",
    "Alle Einstellungen liegen in einem Dialog. Strg+, öffnet ihn von überall.",
  ]),
  step("settings-account", panel("account"), ["Settings · Account", "Einstellungen · Account"], ["Account, devices, and local lock", "Account, Geräte und lokale Sperre"], [
    "Sign in to your account, manage your devices and choose when the interface locks itself.",
    "Melde dich bei deinem Account an, verwalte deine Geräte und wähle, wann sich die Oberfläche selbst sperrt.",
  ]),
  step("settings-team", panel("team"), ["Settings · Team", "Einstellungen · Team"], ["Members and shared vault access", "Mitglieder und geteilte Vault-Zugriffe"], [
    "Manage the members of your team and which vaults they can open.",
    "Verwalte die Mitglieder deines Teams und welche Vaults sie öffnen dürfen.",
  ]),
  step("settings-vaults", panel("vaults"), ["Settings · Vaults", "Einstellungen · Vaults"], ["Sync, transfer, and recovery", "Sync, Übertragen und Wiederherstellen"], [
    "Synchronise vaults, move them to another device and keep a recovery kit.",
    "Synchronisiere Vaults, übertrage sie auf ein anderes Gerät und bewahre ein Wiederherstellungs-Kit auf.",
  ]),
  step("settings-ssh", panel("ssh"), ["Settings · SSH & terminal", "Einstellungen · SSH & Terminal"], ["Local keys and connection behavior", "Lokale Schlüssel und Verbindungsverhalten"], [
    "See your local SSH keys and the state of your SSH agent.",
    "Sieh deine lokalen SSH-Schlüssel und den Zustand deines SSH-Agenten.",
  ]),
  step("settings-terminal", panel("terminal"), ["Settings · Terminal", "Einstellungen · Terminal"], ["Terminal behaviour and workspaces", "Terminalverhalten und Workspaces"], [
    "How terminals copy, suggest and reconnect, and whether servers are asked for paths and history.",
    "Wie Terminals kopieren, vorschlagen und wiederverbinden, und ob Server nach Pfaden und Verlauf gefragt werden.",
  ]),
  step("settings-agents", panel("agents"), ["Settings · AI agents", "Einstellungen · KI-Agenten"], ["Configure local CLI agents", "Lokale CLI-Agenten konfigurieren"], [
    "Choose which coding agents installed on this device Velmorane may start.",
    "Wähle, welche auf diesem Gerät installierten Coding-Agenten Velmorane starten darf.",
  ]),
  step("settings-sftp", panel("sftp"), ["Settings · SFTP", "Einstellungen · SFTP"], ["File transfer defaults", "Vorgaben für Dateiübertragungen"], [
    "Choose the local folder the SFTP tab starts in.",
    "Wähle den lokalen Ordner, in dem der SFTP-Tab startet.",
  ]),
  step("settings-logs", panel("logs"), ["Settings · Logs", "Einstellungen · Logs"], ["Diagnostics without secrets", "Diagnose ohne Geheimnisse"], [
    "Session logs and diagnostics for support. They never contain passwords, keys or terminal content.",
    "Sitzungsprotokolle und Diagnose für den Support. Sie enthalten nie Passwörter, Schlüssel oder Terminalinhalt.",
  ]),
  step("settings-shortcuts", panel("shortcuts"), ["Settings · Shortcuts", "Einstellungen · Shortcuts"], ["Learn keyboard navigation", "Tastatursteuerung kennenlernen"], [
    "Every keyboard shortcut of the window at a glance.",
    "Alle Tastenkürzel des Fensters auf einen Blick.",
  ]),
  step("settings-appearance", panel("appearance"), ["Settings · Appearance", "Einstellungen · Darstellung"], ["Language and terminal appearance", "Sprache und Terminaldarstellung"], [
    "Choose the interface language and the look of every terminal: theme, font and cursor.",
    "Wähle die Sprache der Oberfläche und das Aussehen aller Terminals: Theme, Schrift und Cursor.",
  ]),
  step("settings-updates", panel("updates"), ["Settings · Updates", "Einstellungen · Updates"], ["Signed updates and diagnostics", "Signierte Updates und Diagnose"], [
    "Velmorane checks for signed updates and shows what changed in each release.",
    "Velmorane prüft auf signierte Updates und zeigt, was sich in jeder Version geändert hat.",
  ]),
];
