// The inline icon set: 24-unit line drawings in the current text colour, so
// an icon follows its button's colour and state.

const paths = {
  check: "M5 12.5l4.5 4.5L19 7.5",
  chevronDown: "M6 9l6 6 6-6",
  chevronRight: "M9 6l6 6-6 6",
  chevronLeft: "M15 6l-6 6 6 6",
  vault: "M4 5h16v14H4zM12 9.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 1 0 0-5M12 14.5V17M7 19v2M17 19v2",
  sftp: "M4 7h6l2 2h8v10H4zM12 12v5M9.5 14.5L12 17l2.5-2.5",
  terminal: "M3 5h18v14H3zM7 10l3 2-3 2M12 15h5",
  hosts: "M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01",
  projects: "M3 6h7l2 2h9v11H3zM3 11h18",
  keychain: "M8 15a4 4 0 1 1 0-8 4 4 0 1 1 0 8M12 11h9M18 11v3M21 11v2",
  forwarding: "M4 8h13M14 5l3 3-3 3M20 16H7M10 13l-3 3 3 3",
  snippets: "M8 6l-5 6 5 6M16 6l5 6-5 6M13.5 5l-3 14",
  knownhosts: "M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6zM9 12l2 2 4-4",
  logs: "M6 3h9l4 4v14H6zM15 3v4h4M9 11h7M9 15h7M9 19h4",
  workspaces: "M3 4h8v7H3zM13 4h8v4h-8zM13 10h8v10h-8zM3 13h8v7H3z",
  sync: "M20 11a8 8 0 0 0-14.5-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.5 4.5L20 16M20 20v-4h-4",
  update: "M12 3v12M7 10l5 5 5-5M5 20h14",
  git: "M6 4v10M6 14a2.5 2.5 0 1 0 0 5 2.5 2.5 0 1 0 0-5M18 5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 1 0 0-5M18 10c0 4-6 3-12 6",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  shieldPlus: "M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6zM12 9v6M9 12h6",
  scanner: "M11 4a7 7 0 1 0 0 14 7 7 0 1 0 0-14M16 16l5 5M11 8v3l2 2",
} as const;

export type IconName = keyof typeof paths;
export const iconNames = Object.keys(paths) as IconName[];

const svgNS = "http://www.w3.org/2000/svg";

export function icon(name: IconName, doc: Document = document): SVGSVGElement {
  const svg = doc.createElementNS(svgNS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.6");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.classList.add("icon", `icon-${name}`);
  const path = doc.createElementNS(svgNS, "path");
  path.setAttribute("d", paths[name]);
  svg.append(path);
  return svg;
}
