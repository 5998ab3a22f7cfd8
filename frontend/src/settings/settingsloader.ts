// The settings card comes in a bundle of its own, loaded the first time
// settings are opened. Openings asked for while it loads become one opening
// on the panel asked for last; a failed load is reported, and the next
// opening tries again.

import { errorText, type StatusFn } from "../core/status";
import type { PanelName, SettingsCard } from "./settingscard";

export type SettingsModule = Pick<typeof import("./settingscard"), "SettingsCard">;

export class SettingsOpener {
  private card: SettingsCard | null = null;
  private loading: Promise<boolean> | null = null;
  // Whether the card should show once it has loaded, and on which panel.
  private wanted = false;
  private panel: PanelName | undefined;

  constructor(
    private readonly load: () => Promise<SettingsModule>,
    private readonly create: (module: SettingsModule) => SettingsCard,
    private readonly status: StatusFn,
  ) {}

  get isOpen(): boolean {
    return this.card?.isOpen ?? false;
  }

  // True once the card shows; false when its bundle did not load.
  open(panel?: PanelName): Promise<boolean> {
    if (this.card) {
      this.card.open(panel);
      return Promise.resolve(true);
    }
    this.wanted = true;
    if (panel) this.panel = panel;
    this.loading ??= this.load().then(
      (module) => {
        this.loading = null;
        const card = (this.card = this.create(module));
        if (!this.wanted) return false;
        this.wanted = false;
        card.open(this.panel);
        return true;
      },
      (err: unknown) => {
        this.loading = null;
        this.wanted = false;
        this.status(`Einstellungen konnten nicht geladen werden: ${errorText(err)}`, true);
        return false;
      },
    );
    return this.loading;
  }

  // The recovery-kit import over the vaults panel.
  async openRecovery(): Promise<void> {
    if (await this.open("vaults")) this.card?.openRecoveryDialog();
  }

  // Also withdraws an opening whose bundle is still loading.
  close(): void {
    this.wanted = false;
    this.card?.close();
  }

  refresh(): Promise<void> {
    return this.card?.isOpen ? this.card.refresh() : Promise.resolve();
  }
}
