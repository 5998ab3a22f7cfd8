// How a terminal view is drawn: colour theme, font stack, font size and
// cursor blinking. Shared by every bundle that draws or edits terminals.

export interface TerminalTheme {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

export interface TerminalAppearance {
  theme: string;
  fontFamily: string;
  fontSize: number;
  cursorBlink: boolean;
}

export const FONT_STACKS = [
  "Cascadia Mono, Consolas, Menlo, monospace",
  "JetBrains Mono, Cascadia Mono, Consolas, monospace",
  "Fira Code, Cascadia Mono, Consolas, monospace",
  "Consolas, Menlo, monospace",
];

const velm: TerminalTheme = {
  background: "#0c0c0e",
  foreground: "#f0f3f6",
  cursor: "#37b66a",
  selectionBackground: "#28533a",
  black: "#15181d",
  red: "#dc4b4b",
  green: "#37b66a",
  yellow: "#d99a3c",
  blue: "#5f8fd3",
  magenta: "#a879d8",
  cyan: "#52b8b0",
  white: "#d8dde4",
  brightBlack: "#5f6976",
  brightRed: "#f16a6a",
  brightGreen: "#58d785",
  brightYellow: "#f1b75d",
  brightBlue: "#7ba8e6",
  brightMagenta: "#c49ae8",
  brightCyan: "#76d3cb",
  brightWhite: "#ffffff",
};

export const THEMES: Record<string, TerminalTheme> = { velm };

export const DEFAULT_APPEARANCE: TerminalAppearance = {
  theme: "velm",
  fontFamily: FONT_STACKS[0]!,
  fontSize: 14,
  cursorBlink: true,
};

export function themeColors(key: string): TerminalTheme {
  return THEMES[key] ?? velm;
}

// Any stored or passed value becomes a complete, drawable record.
export function normalizeAppearance(value: unknown): TerminalAppearance {
  if (!value || typeof value !== "object") return { ...DEFAULT_APPEARANCE };
  const v = value as Record<string, unknown>;
  const theme = typeof v.theme === "string" && Object.hasOwn(THEMES, v.theme) ? v.theme : "velm";
  const fontFamily =
    typeof v.fontFamily === "string" && v.fontFamily.trim() !== "" ? v.fontFamily.slice(0, 200) : FONT_STACKS[0]!;
  const size = typeof v.fontSize === "number" && Number.isFinite(v.fontSize) ? v.fontSize : 14;
  return { theme, fontFamily, fontSize: Math.min(24, Math.max(10, Math.round(size))), cursorBlink: v.cursorBlink !== false };
}
