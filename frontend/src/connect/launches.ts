// Folders the back end was asked to open local shells in, from this start's
// command line or from later starts. One chain, so two quick requests open
// their tabs in the order they came.

import { asList } from "../core/lists";
import { errorText, refusedByLock, type StatusFn } from "../core/status";

export type LocalShellOpener = (folder: string) => Promise<void>;

export class LocalShellLaunches {
  private chain: Promise<void> = Promise.resolve();
  // Opens a new tab with a local shell in the folder ("" for the default
  // folder); set by the terminal tabs.
  opener: LocalShellOpener | null = null;

  constructor(
    private readonly take: () => Promise<unknown>,
    private readonly status: StatusFn,
  ) {}

  // Called at start and for every "app:open-local-shell".
  request(): Promise<void> {
    this.chain = this.chain
      .then(() => this.run())
      .catch((err) => {
        // The queue stays in the back end; the unlock asks for it again.
        if (refusedByLock(err)) return;
        this.status(`Ordner aus dem Dateimanager konnte nicht geöffnet werden: ${errorText(err)}`, true);
      });
    return this.chain;
  }

  private async run(): Promise<void> {
    const folders = asList<unknown>(await this.take()).map((f) => (typeof f === "string" ? f : ""));
    if (folders.length === 0) return;
    const open = this.opener;
    if (!open) {
      throw new Error(`local shell: not available in this build: ${folders.map((f) => JSON.stringify(f)).join(", ")}`);
    }
    for (const folder of folders) await open(folder);
  }
}
