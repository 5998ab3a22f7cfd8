// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBoundCaller } from "../core/bindings.gen";
import { exportKeyToPasswordManager, importKeyFromPasswordManager } from "./passwordmanager";

let calls: Array<[string, unknown[]]>;
let answer: (method: string) => unknown;
let statuses: Array<[string, boolean]>;
const status = (text: string, error = false) => statuses.push([text, error]);
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  document.body.replaceChildren();
  calls = [];
  statuses = [];
  answer = () => null;
  setBoundCaller(async (method, args) => {
    calls.push([method, args]);
    return answer(method);
  });
});
afterEach(() => setBoundCaller(() => Promise.reject(new Error("no transport"))));

function answerPrompt(value: string | null): void {
  const input = document.querySelector<HTMLInputElement>(".messagebox-input")!;
  const buttons = Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox-action"));
  if (value === null) {
    buttons.find((b) => b.textContent === "Abbrechen")!.click();
    return;
  }
  input.value = value;
  buttons.find((b) => b.textContent === "Importieren")!.click();
}

describe("import from the password manager", () => {
  it("asks for the item, imports it, reloads and reports", async () => {
    let reloaded = 0;
    answer = () => ({ uuid: "k", vaultId: "v1", name: "web", keyType: "ED25519", publicKey: "x", pairedPublic: true });
    const done = importKeyFromPasswordManager({ vaultId: "v1", status, reloadKeychain: () => void reloaded++ });
    expect(document.querySelector(".messagebox-title")!.textContent).toBe("SSH-Key aus Bitwarden importieren");
    expect(document.querySelector<HTMLInputElement>(".messagebox-input")!.placeholder).toBe("Bitwarden-Item-ID oder Name");
    answerPrompt("  my item ");
    expect(await done).toMatchObject({ uuid: "k" });
    expect(calls).toEqual([["ImportBitwardenKey", ["v1", "my item"]]]);
    expect(reloaded).toBe(1);
    expect(statuses).toEqual([["SSH-Key aus Bitwarden importiert.", false]]);
  });

  it.each([[null], ["   "]])("does nothing for the answer %j", async (value) => {
    const done = importKeyFromPasswordManager({ vaultId: "v1", status, reloadKeychain: () => {} });
    answerPrompt(value);
    expect(await done).toBeNull();
    expect(calls).toEqual([]);
    expect(statuses).toEqual([]);
  });

  it("reports a failure", async () => {
    answer = () => Promise.reject(new Error("Bitwarden-CLI 'bw' ist nicht installiert"));
    const done = importKeyFromPasswordManager({ vaultId: "v1", status, reloadKeychain: () => {} });
    answerPrompt("x");
    expect(await done).toBeNull();
    expect(statuses).toEqual([["Bitwarden-Import fehlgeschlagen: Bitwarden-CLI 'bw' ist nicht installiert", true]]);
  });
});

describe("export to the password manager", () => {
  const confirm = (yes: boolean) =>
    Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox-action"))
      .find((b) => b.textContent === (yes ? "Nach Bitwarden exportieren" : "Abbrechen"))!
      .click();

  it("asks first, exports as the dialog's busy action, then reports and closes", async () => {
    let closed = 0;
    const shown: string[] = [];
    const busy = async (action: () => Promise<void>) => {
      try {
        await action();
      } catch (err) {
        shown.push((err as Error).message);
      }
    };
    const key = { vaultId: "p1", uuid: "k1", name: "deploy" };
    let done = exportKeyToPasswordManager({ key, busy, status, closeDialog: () => void closed++ });
    expect(document.querySelector(".messagebox-copy")!.textContent).toBe(
      "deploy wird als neuer SSH-Key-Eintrag im entsperrten Bitwarden-CLI-Tresor gespeichert.",
    );
    confirm(true);
    expect(await done).toBe(true);
    expect(calls).toEqual([["ExportBitwardenKey", ["p1", "k1"]]]);
    expect(statuses).toEqual([["SSH-Key in Bitwarden angelegt.", false]]);
    expect(closed).toBe(1);

    answer = () => Promise.reject(new Error("Bitwarden-CLI fehlgeschlagen; CLI-Tresor anmelden und entsperren"));
    done = exportKeyToPasswordManager({ key, busy, status, closeDialog: () => void closed++ });
    confirm(true);
    expect(await done).toBe(false);
    expect(shown).toEqual(["Bitwarden-CLI fehlgeschlagen; CLI-Tresor anmelden und entsperren"]);
    expect(closed).toBe(1);

    done = exportKeyToPasswordManager({ key, busy, status, closeDialog: () => void closed++ });
    confirm(false);
    await tick();
    expect(await done).toBe(false);
    expect(calls).toHaveLength(2);
  });
});
