// What the vault tab's logs page and the settings card's Logs panel share:
// how a session's target reads and the question before the local session
// log is emptied.

import type { SessionLog } from "../core/bindings.gen";
import { confirmBox } from "../core/dialogs";

export function logTarget(row: Pick<SessionLog, "user" | "host" | "port">): string {
  return `${row.user}@${row.host}:${row.port}`;
}

export function confirmClearLogs(host: HTMLElement): Promise<boolean> {
  return confirmBox(
    { title: "Lokale Logs löschen?", message: "Alle lokal gespeicherten Sitzungslogs werden dauerhaft entfernt.", confirmText: "Logs löschen", tone: "danger" },
    host,
  );
}
