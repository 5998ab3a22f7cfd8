// Whether logins through the password manager's SSH agent are offered: the
// switch of the settings dialog's SSH-key panel, read by the connection
// wizard and the host dialog. On unless it was switched off.

import type { KeyValueStorage } from "./portable";

export const agentPreferenceKey = "velmorane.ssh-agent.enabled.v1";

function pageStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Unreadable storage counts as on: the agent login then stays offered.
export function agentLoginEnabled(storage: KeyValueStorage | null = pageStorage()): boolean {
  try {
    return storage?.getItem(agentPreferenceKey) !== "false";
  } catch {
    return true;
  }
}

export function setAgentLoginEnabled(on: boolean, storage: KeyValueStorage | null = pageStorage()): void {
  try {
    storage?.setItem(agentPreferenceKey, on ? "true" : "false");
  } catch {
    // Refused storage: the switch holds until the dialog is built again.
  }
}
