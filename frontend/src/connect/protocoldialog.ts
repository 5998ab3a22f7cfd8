// The small dialogs for telnet and serial-line connections.

import { registerDialog } from "../core/dialogs";
import { button, input, labelled, make, select } from "../core/dom";
import { parsePort } from "./quickconnect";
import { errorText } from "../core/status";

export interface TelnetValues {
  host: string;
  port: number;
}

export interface SerialValues {
  port: string;
  baudRate: number;
  dataBits: number;
  parity: string;
  stopBits: string;
}

export interface ProtocolDialogHandlers {
  serialPorts(): Promise<string[] | null>;
  onTelnet(values: TelnetValues): Promise<void>;
  onSerial(values: SerialValues): Promise<void>;
}

export const exampleHost = "router.example.lan";

export function validTelnet(host: string, port: string): TelnetValues | null {
  const p = parsePort(port.trim());
  return host.trim() === "" || p === null ? null : { host: host.trim(), port: p };
}

export function validBaudRate(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

export class ProtocolDialog {
  private overlay: HTMLElement | null = null;

  constructor(
    private readonly root: HTMLElement,
    private readonly handlers: ProtocolDialogHandlers,
  ) {}

  openTelnet(): void {
    const doc = this.root.ownerDocument;
    const host = input(doc, "text", exampleHost);
    const port = input(doc, "number", "", "23");
    this.open("Telnet-Verbindung", [labelled(doc, "Host", host), labelled(doc, "Port", port)], host, async () => {
      const values = validTelnet(host.value, port.value);
      if (!values) throw new Error("Bitte Host und einen gültigen Port angeben.");
      await this.handlers.onTelnet(values);
    });
  }

  openSerial(): void {
    const doc = this.root.ownerDocument;
    const port = input(doc, "text", "COM3 oder /dev/ttyUSB0");
    const list = make(doc, "datalist");
    list.id = "serial-port-list";
    port.setAttribute("list", list.id);
    const baud = input(doc, "number", "", "115200");
    const dataBits = select(doc, [["8", "8"], ["7", "7"], ["6", "6"], ["5", "5"]], "8");
    const parity = select(doc, [["none", "none"], ["even", "even"], ["odd", "odd"], ["mark", "mark"], ["space", "space"]], "none");
    const stopBits = select(doc, [["1", "1"], ["1.5", "1.5"], ["2", "2"]], "1");
    const row = (...items: HTMLElement[]) => {
      const r = make(doc, "div", "dialog-row");
      r.append(...items);
      return r;
    };
    const overlay = this.open(
      "Serielle Verbindung",
      [
        labelled(doc, "Port", port),
        list,
        row(labelled(doc, "Baudrate", baud), labelled(doc, "Datenbits", dataBits)),
        row(labelled(doc, "Parität", parity), labelled(doc, "Stoppbits", stopBits)),
      ],
      port,
      async () => {
        const rate = validBaudRate(baud.value);
        if (port.value.trim() === "" || rate === null) throw new Error("Bitte Port und eine gültige Baudrate angeben.");
        await this.handlers.onSerial({
          port: port.value.trim(),
          baudRate: rate,
          dataBits: Number(dataBits.value),
          parity: parity.value,
          stopBits: stopBits.value,
        });
      },
    );
    this.handlers.serialPorts().then(
      (ports) => {
        if (this.overlay !== overlay) return;
        for (const p of ports ?? []) {
          const o = make(doc, "option");
          o.value = p;
          list.append(o);
        }
      },
      () => {},
    );
  }

  close(): void {
    this.overlay?.remove();
    this.overlay = null;
  }

  private open(title: string, fields: HTMLElement[], first: HTMLElement, submit: () => Promise<void>): HTMLElement {
    this.close();
    const doc = this.root.ownerDocument;
    const overlay = (this.overlay = make(doc, "div", "dialog-overlay protocol-dialog-overlay"));
    const panel = make(doc, "form", "dialog protocol-dialog");
    // Our own validation speaks; the browser's would block the submit silently.
    panel.noValidate = true;
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    const buttons = make(doc, "div", "dialog-buttons");
    const save = button(doc, "Verbinden", "dialog-save primary", () => {});
    save.type = "submit";
    buttons.append(button(doc, "Abbrechen", "dialog-cancel", () => this.close()), save);
    panel.append(make(doc, "h2", "dialog-title", title), ...fields, buttons);
    panel.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (save.disabled) return;
      save.disabled = true;
      submit().then(
        () => {
          if (this.overlay === overlay) this.close();
        },
        (err: unknown) => {
          save.disabled = false;
          panel.querySelector(".dialog-error")?.remove();
          const line = make(doc, "p", "dialog-error", errorText(err));
          line.setAttribute("role", "alert");
          buttons.before(line);
        },
      );
    });
    overlay.append(panel);
    this.root.append(overlay);
    registerDialog(overlay, panel, () => this.close());
    first.focus();
    return overlay;
  }
}
