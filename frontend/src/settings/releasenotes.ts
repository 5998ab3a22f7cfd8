// The release notes built into the program, newest first: first line
// "Velmorane v<x.y.z>", second line the date, then "- " bullets.

export interface ReleaseNote {
  version: string;
  date: string;
  bullets: string[];
  order: [number, number, number];
}

const builtIn: readonly string[] = [
  `Velmorane v0.2.84
10. Dezember 2026
- Einstellungen in einem Dialog mit Navigation und zwölf Bereichen
- Systemtour durch Menü, Tabs und Einstellungen
- Befehlspalette und Tastenkürzel für alle Fensterfunktionen`,
  `Velmorane v0.2.85
17. Dezember 2026
- Signierte Updates: Manifest und Download werden vor der Verwendung geprüft
- Diagnosebericht im Logs-Bereich exportieren oder an den Support senden
- Update-Hinweis in der Fensterleiste`,
];

export function parseReleaseNote(text: string): ReleaseNote | null {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const version = (lines[0] ?? "").replace(/^\s*Velmorane\s*/, "").trim();
  const m = /^v(\d+)\.(\d+)\.(\d+)$/.exec(version);
  const date = (lines[1] ?? "").trim();
  if (!m || !date) return null;
  const bullets = lines
    .slice(2)
    .filter((l) => l.startsWith("- "))
    .map((l) => l.slice(2).trim())
    .filter(Boolean);
  if (bullets.length === 0) return null;
  return { version, date, bullets, order: [Number(m[1]), Number(m[2]), Number(m[3])] };
}

export function releaseNotes(texts: readonly string[] = builtIn): ReleaseNote[] {
  const notes = texts.map(parseReleaseNote).filter((n): n is ReleaseNote => n !== null);
  return notes.sort((a, b) => b.order[0] - a.order[0] || b.order[1] - a.order[1] || b.order[2] - a.order[2]);
}
