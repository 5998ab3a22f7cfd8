// Builds the bound connect request from the wizard's answers. Its form
// errors are shown to the user as they are.

import type { ConnectRequest } from "../core/bindings.gen";
import type { WizardResult } from "./wizard";

export class RequestError extends Error {}

export function parsePortText(text: string): number {
  const t = text.trim();
  if (t === "") return 22;
  const n = /^[0-9]+$/.test(t) ? Number(t) : NaN;
  if (!(n >= 1 && n <= 65535)) throw new RequestError(`Ungültiger Port: ${text}`);
  return n;
}

export type AdhocValues = Omit<WizardResult, "password" | "passphrase"> & { password?: string; passphrase?: string };

// Throws what the answers lack, in the order the request is built.
export function checkAdhocValues(v: AdhocValues): void {
  if (v.host.trim() === "") throw new RequestError("Bitte einen Host angeben.");
  if (v.user.trim() === "") throw new RequestError("Bitte einen Benutzernamen angeben.");
  parsePortText(v.port);
  if (v.authType === "key") {
    if (v.keyPath.trim() === "") throw new RequestError("Bitte den Pfad zum privaten Schlüssel angeben.");
  } else if (v.authType !== "agent" && !v.password) {
    throw new RequestError("Bitte ein Passwort angeben.");
  }
}

export function adhocRequest(v: AdhocValues, size: { cols: number; rows: number }, traceId?: string): ConnectRequest {
  checkAdhocValues(v);
  if (size.cols <= 0 || size.rows <= 0) {
    throw new RequestError("Das Terminal hat noch keine gültige Größe — bitte das Fenster kurz vergrößern.");
  }
  const req: ConnectRequest = {
    host: v.host.trim(),
    port: parsePortText(v.port),
    user: v.user.trim(),
    forwardAgent: false,
    cols: size.cols,
    rows: size.rows,
  };
  if (v.authType === "key") {
    req.privateKeyPath = v.keyPath.trim();
    req.passphrase = v.passphrase ?? "";
  } else if (v.authType === "agent") {
    req.useAgent = true;
    req.agentFingerprint = v.agentFingerprint;
  } else {
    req.password = v.password ?? "";
  }
  if (traceId) req.traceId = traceId;
  return req;
}
