// The commands typed in this run of the application, newest first, shared
// by every terminal. Held in memory only: it is never written anywhere.

export const HISTORY_LIMIT = 300;
export const HISTORY_COMMAND_LIMIT = 16384;
export const HISTORY_TARGET_LIMIT = 300;

export interface HistoryEntry {
  command: string;
  // The tab's user, an at sign and its host.
  target: string;
  usedAt: number;
}

// Cut by characters, so a cut never splits one.
function cut(text: string, max: number): string {
  if (text.length <= max) return text;
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join("") : text;
}

export class CommandHistory {
  private entries: HistoryEntry[] = [];

  // NULs go before the blanks are trimmed: a line of nothing but spaces and
  // NULs is no command.
  add(command: string, target: string, usedAt = Date.now()): void {
    const text = cut(command.replaceAll("\u0000", "").trim(), HISTORY_COMMAND_LIMIT);
    if (text === "") return;
    const where = cut(target, HISTORY_TARGET_LIMIT);
    this.entries = [
      { command: text, target: where, usedAt },
      ...this.entries.filter((e) => e.command !== text || e.target !== where),
    ].slice(0, HISTORY_LIMIT);
  }

  list(): HistoryEntry[] {
    return this.entries.map((e) => ({ ...e }));
  }

  clear(): void {
    this.entries = [];
  }
}
