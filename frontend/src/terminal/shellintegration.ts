// Makes a freshly opened remote bash or zsh report its prompts, command
// starts, exit codes (OSC 133) and working folder (OSC 7): once the new
// shell's output has gone quiet, a one-line bootstrap is typed into it. Its
// echo is withheld from the screen until the shell prints a private done
// marker; keys typed meanwhile are held and sent after it. A shell that
// cannot run the line never prints the marker: after a time limit the line
// is abandoned with Ctrl+C.

import { pickText } from "../core/i18n";
import { PendingInput, SHELL_INTEGRATION_QUIET_MS } from "./terminalio";

// Long enough for a slow remote to start base64 and define a few functions;
// short enough that a shell which never answers holds the user up briefly.
const INSTALL_TIMEOUT_MS = 5000;

const DONE_MARKER = new TextEncoder().encode("\x1b]633;VelmoraneBootstrapDone\x07");

// Written into the terminal, where the page's translator never looks.
const notes = {
  dropped: { en: "[Input dropped: shell integration is still being activated]", de: "[Eingabe verworfen: Shell-Integration wird noch aktiviert]" },
  failed: { en: "[Shell integration could not be activated]", de: "[Shell-Integration konnte nicht aktiviert werden]" },
};
const encoder = new TextEncoder();

// Runs in bash and zsh alike (both parse all of it); other shells never
// evaluate it. A second run in the same shell returns at once, so markers
// are never added twice.
const script = [
  "__velm_install_shell_integration() {",
  '  if [ -n "${__VELM_SHELL_INTEGRATION-}" ]; then return 0; fi',
  "  __VELM_SHELL_INTEGRATION=1",
  "  __velm_prompt_marker() {",
  "    __velm_status=$?",
  "    printf '\\033]133;D;%s\\007\\033]133;A\\007\\033]7;file://%s%s\\007' \"$__velm_status\" \"${HOSTNAME:-${HOST:-localhost}}\" \"$PWD\"",
  "    return $__velm_status",
  "  }",
  '  if [ -n "${BASH_VERSION-}" ]; then',
  '    if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then',
  '      PROMPT_COMMAND=(__velm_prompt_marker "${PROMPT_COMMAND[@]}")',
  "    else",
  '      PROMPT_COMMAND="__velm_prompt_marker${PROMPT_COMMAND:+;$PROMPT_COMMAND}"',
  "    fi",
  "    PS1=\"${PS1-}\\[$(printf '\\033]133;B\\007')\\]\"",
  "    PS0=\"\\[$(printf '\\033]133;C\\007')\\]${PS0-}\"",
  "  fi",
  '  if [ -n "${ZSH_VERSION-}" ]; then',
  "    autoload -Uz add-zsh-hook",
  "    __velm_preexec_marker() { printf '\\033]133;C\\007'; }",
  "    add-zsh-hook precmd __velm_prompt_marker",
  "    add-zsh-hook preexec __velm_preexec_marker",
  "    PROMPT=\"${PROMPT-}%{$(printf '\\033]133;B\\007')%}\"",
  "  fi",
  "}",
  "__velm_install_shell_integration",
  "unset -f __velm_install_shell_integration 2>/dev/null || true",
].join("\n");

export function bootstrapScript(): string {
  return script;
}

// The line typed into the shell (without the carriage return that submits
// it). The leading blank keeps it out of a history that ignores such lines;
// the done marker is printed by every POSIX shell, integrated or not.
export function bootstrapCommand(): string {
  const encoded = btoa(script);
  return (
    ` if [ -n "\${BASH_VERSION-}\${ZSH_VERSION-}" ]; then eval "$(printf %s '${encoded}' | base64 -d 2>/dev/null)"; fi;` +
    ` printf '\\r\\033[2K\\033]633;VelmoraneBootstrapDone\\007'`
  );
}

// What the integration needs of the terminal view it works in.
export interface ShellIntegrationHost {
  // An SSH terminal (local, telnet, serial and shared ones never are).
  readonly eligible: boolean;
  readonly commandBlocksEnabled: boolean;
  socketOpen(): boolean;
  // One binary message, past any holding.
  sendNow(data: Uint8Array): void;
  // Output through the view's flow control.
  writeOutput(data: Uint8Array): void;
  // A yellow note on a line of its own.
  note(text: string): void;
}

// Per attached socket: idle → waiting for quiet → installing → done or
// failed; or idle → given up when the user types first.
export class ShellIntegration {
  private sent = false;
  private installingNow = false;
  // After a failed install: Ctrl+C went out and the shell is still
  // answering it; the user's held keys wait until it has gone quiet.
  private recovering = false;
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private timeout: ReturnType<typeof setTimeout> | null = null;
  private withheld: Uint8Array[] = [];
  private held = new PendingInput();

  constructor(private readonly host: ShellIntegrationHost) {}

  // While true, the view hands user input to `hold`.
  get installing(): boolean {
    return this.installingNow || this.recovering;
  }

  // A new socket: everything starts afresh.
  reset(): void {
    this.clear();
    this.sent = false;
  }

  // The socket went away: nothing of it stays, held input is dropped.
  clear(): void {
    this.stopTimers();
    this.installingNow = false;
    this.recovering = false;
    this.withheld = [];
    this.held = new PendingInput();
  }

  dispose(): void {
    this.clear();
    this.sent = true;
  }

  // After every output message the view wrote: the bootstrap goes out once
  // the new shell's banner and first prompt have been quiet for a moment.
  schedule(): void {
    if (this.recovering) return this.waitForQuiet();
    if (!this.wanted() || this.installingNow) return;
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => {
      this.quietTimer = null;
      this.tryInstall();
    }, SHELL_INTEGRATION_QUIET_MS);
  }

  // The user typed before the install: nothing is typed into their line.
  cancel(): void {
    if (this.sent || this.installingNow) return;
    this.sent = true;
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.quietTimer = null;
  }

  // Offered every output message before the view writes it; true when the
  // message was taken.
  offer(data: Uint8Array): boolean {
    if (!this.installingNow) return false;
    this.withheld.push(data);
    const all = concat(this.withheld);
    const at = indexOf(all, DONE_MARKER);
    if (at < 0) return true;
    this.installingNow = false;
    this.withheld = [];
    this.stopTimers();
    const rest = all.subarray(at + DONE_MARKER.length);
    // The prompt line the bootstrap was typed on goes; the shell's next
    // prompt, now with markers, takes its place.
    this.host.writeOutput(concat([encoder.encode("\r\x1b[2K"), rest]));
    this.release();
    return true;
  }

  // User input while the install runs.
  hold(piece: Uint8Array): void {
    if (!this.held.push(piece)) this.host.note(pickText(notes.dropped));
  }

  private wanted(): boolean {
    return this.host.commandBlocksEnabled && this.host.eligible && !this.sent;
  }

  private tryInstall(): void {
    if (!this.wanted() || this.installingNow || !this.host.socketOpen()) return;
    this.installingNow = true;
    this.withheld = [];
    this.sent = true;
    this.host.sendNow(encoder.encode(`${bootstrapCommand()}\r`));
    this.timeout = setTimeout(() => this.timedOut(), INSTALL_TIMEOUT_MS);
  }

  // Keys sent right behind the Ctrl+C can reach a shell before it has
  // handled the interrupt (fish reads them into the abandoned line, and a
  // terminal driver may flush them with it): they go out once the shell's
  // answer to the Ctrl+C has been quiet for a moment.
  private timedOut(): void {
    this.timeout = null;
    if (!this.installingNow) return;
    this.installingNow = false;
    this.withheld = [];
    this.host.writeOutput(encoder.encode(`\r\x1b[2K\x1b[33m${pickText(notes.failed)}\x1b[0m\r\n`));
    if (!this.host.socketOpen()) return this.release();
    this.host.sendNow(Uint8Array.of(3));
    this.recovering = true;
    this.waitForQuiet();
  }

  private waitForQuiet(): void {
    if (this.quietTimer) clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => {
      this.quietTimer = null;
      this.recovering = false;
      this.release();
    }, SHELL_INTEGRATION_QUIET_MS);
  }

  private release(): void {
    const queued = this.held.drain();
    if (!this.host.socketOpen()) return;
    for (const piece of queued) this.host.sendNow(piece);
  }

  private stopTimers(): void {
    if (this.quietTimer) clearTimeout(this.quietTimer);
    if (this.timeout) clearTimeout(this.timeout);
    this.quietTimer = this.timeout = null;
  }
}

function concat(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0]!;
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function indexOf(haystack: Uint8Array, needle: Uint8Array): number {
  outer: for (let i = 0; i + needle.length <= haystack.length; i++) {
    for (let j = 0; j < needle.length; j++) if (haystack[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}
