// "vaults:changed" can arrive in bursts (one per synced vault); the views
// reload at most once more after the refresh that is running.

export class VaultRefresh {
  private pending = false;
  private running: Promise<void> | null = null;

  constructor(
    private readonly refresh: () => Promise<void>,
    private readonly log: (...args: unknown[]) => void = (...args) => console.error(...args),
  ) {}

  changed(): void {
    this.pending = true;
    if (!this.running) this.running = this.loop();
  }

  // Resolves when no refresh is running.
  async idle(): Promise<void> {
    while (this.running) await this.running;
  }

  private async loop(): Promise<void> {
    try {
      while (this.pending) {
        this.pending = false;
        try {
          await this.refresh();
        } catch (err) {
          this.log("velmorane: synchronisierten Vault-Zustand nicht geladen:", err);
        }
      }
    } finally {
      this.running = null;
    }
    if (this.pending) this.changed();
  }
}
