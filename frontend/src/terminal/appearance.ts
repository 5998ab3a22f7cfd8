// How a terminal view is drawn: colour theme, font stack, font size and
// cursor blinking. Shared by every bundle that draws or edits terminals: the
// terminal view, its workspace, the settings panels and the controller that
// layers the global, host and tab appearance.

// The emulator's colour set.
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

export interface ThemeInfo {
  key: string;
  label: string;
  variant: "dark" | "light";
  swatch: string;
  colors: TerminalTheme;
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
] as const;

export const appearanceStorageKey = "velmorane.terminal.appearance.v1";

const ansiNames = [
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
] as const;

function theme(
  label: string,
  variant: "dark" | "light",
  swatch: string,
  [background, foreground, cursor, selectionBackground]: [string, string, string, string],
  ansi: string[],
): Omit<ThemeInfo, "key"> {
  const colors = { background, foreground, cursor, selectionBackground } as TerminalTheme;
  ansiNames.forEach((name, i) => (colors[name] = ansi[i]!));
  return { label, variant, swatch, colors };
}

// In picker order: every theme grid lists them so.
const table = {
  velm: theme("Velm Dark", "dark", "#37b66a", ["#0c0c0e", "#f0f3f6", "#37b66a", "#28533a"], ["#15181d", "#dc4b4b", "#37b66a", "#d99a3c", "#5f8fd3", "#a879d8", "#52b8b0", "#d8dde4", "#5f6976", "#f16a6a", "#58d785", "#f1b75d", "#7ba8e6", "#c49ae8", "#76d3cb", "#ffffff"]),
  velmLight: theme("Velm Light", "light", "#1f9d55", ["#f4f6f8", "#20252b", "#1f9d55", "#ccebd8"], ["#2b3037", "#c23b3b", "#1f9d55", "#a86e13", "#3478c8", "#8a56b3", "#278c87", "#e7ebef", "#69727d", "#dc5656", "#31b96b", "#c58a2b", "#5192dc", "#a574c7", "#43a7a1", "#ffffff"]),
  flexokiDark: theme("Flexoki Dark", "dark", "#879a39", ["#100f0f", "#cecdc3", "#d0a215", "#343331"], ["#1c1b1a", "#d14d41", "#879a39", "#d0a215", "#4385be", "#8b7ec8", "#3aa99f", "#cecdc3", "#575653", "#af3029", "#66800b", "#ad8301", "#205ea6", "#5e409d", "#24837b", "#fffcf0"]),
  flexokiLight: theme("Flexoki Light", "light", "#66800b", ["#fffcf0", "#100f0f", "#ad8301", "#e6e4d9"], ["#100f0f", "#af3029", "#66800b", "#ad8301", "#205ea6", "#5e409d", "#24837b", "#f2f0e5", "#6f6e69", "#d14d41", "#879a39", "#d0a215", "#4385be", "#8b7ec8", "#3aa99f", "#ffffff"]),
  kanagawaWave: theme("Kanagawa Wave", "dark", "#7e9cd8", ["#1f1f28", "#dcd7ba", "#c8c093", "#2d4f67"], ["#16161d", "#c34043", "#76946a", "#c0a36e", "#7e9cd8", "#957fb8", "#6a9589", "#c8c093", "#727169", "#e82424", "#98bb6c", "#e6c384", "#7fb4ca", "#938aa9", "#7aa89f", "#dcd7ba"]),
  kanagawaDragon: theme("Kanagawa Dragon", "dark", "#8ba4b0", ["#181616", "#c5c9c5", "#c8c093", "#2d4f67"], ["#0d0c0c", "#c4746e", "#8a9a7b", "#c4b28a", "#8ba4b0", "#a292a3", "#8ea4a2", "#c8c093", "#737c73", "#e46876", "#87a987", "#e6c384", "#7fb4ca", "#938aa9", "#7aa89f", "#dcd7ba"]),
  kanagawaLotus: theme("Kanagawa Lotus", "light", "#4d699b", ["#f2ecbc", "#545464", "#4d699b", "#d9d7b8"], ["#1f1f28", "#c84053", "#6f894e", "#77713f", "#4d699b", "#b35b79", "#597b75", "#d5cea3", "#8a8980", "#d7474b", "#6e915f", "#836f4a", "#6693bf", "#a09cac", "#5e857a", "#ffffff"]),
  solarizedLight: theme("Solarized Light", "light", "#268bd2", ["#fdf6e3", "#657b83", "#268bd2", "#eee8d5"], ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#586e75", "#cb4b16", "#93a1a1", "#839496", "#657b83", "#6c71c4", "#93a1a1", "#ffffff"]),
  hackerBlue: theme("Hacker Blue", "dark", "#21b8ff", ["#07111f", "#bde9ff", "#21b8ff", "#123b56"], ["#02070d", "#ff5f72", "#4de1a1", "#ffd166", "#21b8ff", "#ae81ff", "#3de8e8", "#d8f3ff", "#53677d", "#ff7f8d", "#6cf1b5", "#ffe08a", "#5acbff", "#c7a8ff", "#70f5f5", "#ffffff"]),
  hackerGreen: theme("Hacker Green", "dark", "#22e34f", ["#031006", "#b8ffc7", "#22e34f", "#12451f"], ["#010702", "#ff5364", "#22e34f", "#d8e34a", "#45a1ff", "#d66bff", "#39e6b0", "#d9ffe1", "#4e6d55", "#ff7886", "#5aff78", "#f0f56d", "#70b8ff", "#e58cff", "#65f5c7", "#ffffff"]),
  hackerRed: theme("Hacker Red", "dark", "#ff334f", ["#160305", "#ffd0d6", "#ff334f", "#52131b"], ["#080102", "#ff334f", "#55d98b", "#ffc857", "#5b94ff", "#d86bff", "#50d6cf", "#ffe4e7", "#795158", "#ff6378", "#78e6a4", "#ffdc82", "#82afff", "#e492ff", "#75e5df", "#ffffff"]),
  midnight: theme("Midnight", "dark", "#6ca0ff", ["#080b12", "#d8e1f0", "#6ca0ff", "#24385b"], ["#101522", "#ff6b7a", "#66d9a3", "#f2c66d", "#6ca0ff", "#b995ff", "#63d5e8", "#d8e1f0", "#65728a", "#ff8994", "#85e6b8", "#f8d88e", "#8bb5ff", "#cbb2ff", "#83e2ef", "#ffffff"]),
  everforestDark: theme("Everforest Dark", "dark", "#a7c080", ["#2d353b", "#d3c6aa", "#a7c080", "#475258"], ["#343f44", "#e67e80", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#d3c6aa", "#859289", "#f85552", "#8da101", "#dfa000", "#3a94c5", "#df69ba", "#35a77c", "#fdf6e3"]),
  everforestLight: theme("Everforest Light", "light", "#8da101", ["#fdf6e3", "#5c6a72", "#8da101", "#e0dcc7"], ["#5c6a72", "#f85552", "#8da101", "#dfa000", "#3a94c5", "#df69ba", "#35a77c", "#f4f0d9", "#939f91", "#f57d26", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#ffffff"]),
  nightOwl: theme("Night Owl", "dark", "#82aaff", ["#011627", "#d6deeb", "#80a4c2", "#1d3b53"], ["#011627", "#ef5350", "#22da6e", "#addb67", "#82aaff", "#c792ea", "#21c7a8", "#d6deeb", "#637777", "#ff5874", "#5af78e", "#f3f99d", "#82aaff", "#c792ea", "#7fdbca", "#ffffff"]),
  lightOwl: theme("Light Owl", "light", "#4876d6", ["#fbfbfb", "#403f53", "#403f53", "#d3e8f8"], ["#403f53", "#de3d3b", "#2aa298", "#daaa01", "#4876d6", "#994cc3", "#0c969b", "#f0f0f0", "#7a8181", "#f76e6e", "#49d0c5", "#dac26b", "#5ca7e4", "#c17bd8", "#00c1d4", "#ffffff"]),
  aura: theme("Aura", "dark", "#a277ff", ["#15141b", "#edecee", "#a277ff", "#3d375e"], ["#15141b", "#ff6767", "#61ffca", "#ffca85", "#82e2ff", "#a277ff", "#61ffca", "#edecee", "#6d6d6d", "#ff8a8a", "#8affdc", "#ffdaa8", "#a5ebff", "#bfa4ff", "#8affdc", "#ffffff"]),
  rosePine: theme("Rosé Pine", "dark", "#c4a7e7", ["#191724", "#e0def4", "#524f67", "#403d52"], ["#26233a", "#eb6f92", "#9ccfd8", "#f6c177", "#31748f", "#c4a7e7", "#ebbcba", "#e0def4", "#6e6a86", "#eb6f92", "#9ccfd8", "#f6c177", "#31748f", "#c4a7e7", "#ebbcba", "#ffffff"]),
  rosePineDawn: theme("Rosé Pine Dawn", "light", "#907aa9", ["#faf4ed", "#575279", "#cecacd", "#dfdad9"], ["#575279", "#b4637a", "#56949f", "#ea9d34", "#286983", "#907aa9", "#d7827e", "#f2e9e1", "#9893a5", "#b4637a", "#56949f", "#ea9d34", "#286983", "#907aa9", "#d7827e", "#ffffff"]),
  tokyoNight: theme("Tokyo Night", "dark", "#7aa2f7", ["#1a1b26", "#c0caf5", "#c0caf5", "#33467c"], ["#15161e", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#a9b1d6", "#414868", "#ff899d", "#b9f27c", "#ff9e64", "#8db0ff", "#c7a9ff", "#a4daff", "#c0caf5"]),
  catppuccinMocha: theme("Catppuccin Mocha", "dark", "#cba6f7", ["#1e1e2e", "#cdd6f4", "#f5e0dc", "#45475a"], ["#45475a", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#cba6f7", "#94e2d5", "#bac2de", "#585b70", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#cba6f7", "#94e2d5", "#a6adc8"]),
  catppuccinLatte: theme("Catppuccin Latte", "light", "#8839ef", ["#eff1f5", "#4c4f69", "#dc8a78", "#ccd0da"], ["#5c5f77", "#d20f39", "#40a02b", "#df8e1d", "#1e66f5", "#8839ef", "#179299", "#acb0be", "#6c6f85", "#d20f39", "#40a02b", "#df8e1d", "#1e66f5", "#8839ef", "#179299", "#ffffff"]),
  nord: theme("Nord", "dark", "#88c0d0", ["#2e3440", "#d8dee9", "#88c0d0", "#4c566a"], ["#3b4252", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0", "#e5e9f0", "#4c566a", "#d57780", "#b1d196", "#f0d399", "#8fbcbb", "#c895bf", "#8fbcbb", "#eceff4"]),
  solarized: theme("Solarized Dark", "dark", "#2aa198", ["#002b36", "#839496", "#2aa198", "#164956"], ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#586e75", "#cb4b16", "#93a1a1", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"]),
  dracula: theme("Dracula", "dark", "#bd93f9", ["#282a36", "#f8f8f2", "#f8f8f0", "#44475a"], ["#21222c", "#ff5555", "#50fa7b", "#f1fa8c", "#bd93f9", "#ff79c6", "#8be9fd", "#f8f8f2", "#6272a4", "#ff6e6e", "#69ff94", "#ffffa5", "#d6acff", "#ff92df", "#a4ffff", "#ffffff"]),
};

export const THEME_ORDER: readonly string[] = Object.keys(table);

export const THEMES: ReadonlyMap<string, ThemeInfo> = new Map(
  Object.entries(table).map(([key, t]) => [key, { key, ...t }] as const),
);

export const DEFAULT_APPEARANCE: Readonly<TerminalAppearance> = Object.freeze({
  theme: "velm",
  fontFamily: FONT_STACKS[0],
  fontSize: 14,
  cursorBlink: true,
});

// The value when it names a known theme; stored records and hosts refer to
// themes by key alone, and an unknown key counts as none.
export function themeKey(value: unknown): string | undefined {
  return typeof value === "string" && THEMES.has(value) ? value : undefined;
}

export function themeInfo(key: string): ThemeInfo {
  return THEMES.get(key) ?? THEMES.get("velm")!;
}

export function themeColors(key: string): TerminalTheme {
  return { ...themeInfo(key).colors };
}

// Any stored or passed value becomes a complete, drawable record, field by
// field.
export function normalizeAppearance(value: unknown): TerminalAppearance {
  if (!value || typeof value !== "object") return { ...DEFAULT_APPEARANCE };
  const v = value as Record<string, unknown>;
  const fontFamily =
    typeof v.fontFamily === "string" && v.fontFamily.trim() !== "" ? v.fontFamily.slice(0, 200) : FONT_STACKS[0];
  const size = typeof v.fontSize === "number" && Number.isFinite(v.fontSize) ? v.fontSize : 14;
  return {
    theme: themeKey(v.theme) ?? "velm",
    fontFamily,
    fontSize: Math.min(24, Math.max(10, Math.round(size))),
    cursorBlink: v.cursorBlink !== false,
  };
}

// The global appearance in local storage. A failing write is not caught: the
// change it belongs to ends with it.
export class AppearanceStore {
  constructor(private readonly storage: Pick<Storage, "getItem" | "setItem"> | null = pageStorage()) {}

  load(): TerminalAppearance {
    try {
      const raw = this.storage?.getItem(appearanceStorageKey);
      return raw == null ? { ...DEFAULT_APPEARANCE } : normalizeAppearance(JSON.parse(raw));
    } catch {
      return { ...DEFAULT_APPEARANCE };
    }
  }

  save(record: unknown): TerminalAppearance {
    const look = normalizeAppearance(record);
    this.storage?.setItem(appearanceStorageKey, JSON.stringify(look));
    return look;
  }
}

// The page's local storage, or none where reading it is refused.
export function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
