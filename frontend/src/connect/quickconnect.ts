// The quick-connect field's grammar: an SSH target written the way one
// would type it after "ssh", and the small validators the New-Tab page, the
// wizard and the dialogs share.

export interface ParsedTarget {
  host: string;
  port: number;
  user: string;
}

// 1 to 5 decimal digits, 1 to 65535; null for anything else.
export function parsePort(text: string): number | null {
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

function isIPv4(text: string): boolean {
  const groups = text.split(".");
  if (groups.length !== 4) return false;
  return groups.every((g) => /^(0|[1-9][0-9]{0,2})$/.test(g) && Number(g) <= 255);
}

// The URL parser validates IPv6 addresses (zone ids are not allowed there,
// and an address with a zone is not a literal a user types here).
function isIPv6(text: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

export function isIPLiteral(host: string): boolean {
  return isIPv4(host) || (host.includes(":") && isIPv6(host));
}

interface HostPart {
  host: string;
  port: number | null;
}

function parseHostPart(text: string): HostPart | null {
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0) return null;
    const host = text.slice(1, close);
    if (host === "") return null;
    const rest = text.slice(close + 1);
    if (rest === "") return { host, port: null };
    if (!rest.startsWith(":")) return null;
    const port = parsePort(rest.slice(1));
    return port === null ? null : { host, port };
  }
  const colons = text.split(":").length - 1;
  if (colons !== 1) return { host: text, port: null };
  const [host, portText] = text.split(":") as [string, string];
  if (host === "") return null;
  const port = parsePort(portText);
  return port === null ? null : { host, port };
}

// Parses "ssh -p 2222 admin@10.0.0.5", "root@[fe80::1]:2200", "myserver"...;
// null when the text is not understood.
export function parseQuickConnect(text: string): ParsedTarget | null {
  const words = text.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return null;
  if (words[0] === "ssh") words.shift();

  let optionPort: number | null = null;
  const positional: string[] = [];
  for (let i = 0; i < words.length; i++) {
    const word = words[i]!;
    if (word.startsWith("-p")) {
      if (optionPort !== null) return null;
      const value = word === "-p" ? words[++i] : word.slice(2);
      const port = value === undefined ? null : parsePort(value);
      if (port === null) return null;
      optionPort = port;
    } else if (word.startsWith("-")) {
      return null;
    } else {
      positional.push(word);
    }
  }
  if (positional.length !== 1) return null;

  let target = positional[0]!;
  let user = "";
  const at = target.indexOf("@");
  if (at >= 0) {
    user = target.slice(0, at);
    target = target.slice(at + 1);
    if (user === "" || target === "" || target.includes("@")) return null;
  }
  const part = parseHostPart(target);
  if (!part) return null;
  if (part.port !== null && optionPort !== null) return null;
  return { host: part.host, port: part.port ?? optionPort ?? 22, user };
}
