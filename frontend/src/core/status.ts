// The one way views report to the user: the controller's status function,
// shown by the status center.

export type StatusFn = (text: string, error?: boolean, record?: boolean) => void;

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// The back end's answer to a call that a locked window may not make; the
// work is done again once the window is unlocked.
export function refusedByLock(err: unknown): boolean {
  return errorText(err) === "account: interface is locked";
}
