// The one way views report to the user: the controller's status function,
// shown by the status center.

export type StatusFn = (text: string, error?: boolean, record?: boolean) => void;

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
