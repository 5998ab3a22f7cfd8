// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { LockScreen, type LockHandlers } from "./lockscreen";

const handlers = (over: Partial<LockHandlers> = {}): LockHandlers => ({
  onAccountLogin: vi.fn(async () => {}),
  onUnlockInterface: vi.fn(async () => {}),
  onUnlockDevice: vi.fn(async () => {}),
  onMigrate: vi.fn(async () => {}),
  ...over,
});
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const visible = (sel: string) => !$(sel).hidden;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("LockScreen", () => {
  afterEach(() => document.body.replaceChildren());

  it.each([
    ["setup", [true, false, false]],
    ["interface", [false, true, false]],
    ["migration", [false, false, true]],
    ["unavailable", [false, false, false]],
  ] as const)("shows only the %s section", (state, sections) => {
    const s = new LockScreen(document.body, handlers());
    expect(visible("#lock-overlay")).toBe(false);
    s.show(state);
    expect(visible("#lock-overlay")).toBe(true);
    expect(["#account-setup", "#interface-unlock", "#account-migration"].map(visible)).toEqual(sections);
    s.hide();
    expect(visible("#lock-overlay")).toBe(false);
  });

  it.each([
    [{ enabled: false, available: true, provider: "Polkit", reason: "" }, null],
    [{ enabled: true, available: true, provider: "Polkit", reason: "" }, { text: "Mit Polkit entsperren", disabled: false, reason: null }],
    [{ enabled: true, available: false, provider: "", reason: "" }, { text: "Mit Geräteentsperrung entsperren", disabled: true, reason: "Die Geräteentsperrung ist momentan nicht verfügbar." }],
    [{ enabled: true, available: false, provider: "Polkit", reason: "Kein Agent" }, { text: "Mit Polkit entsperren", disabled: true, reason: "Kein Agent" }],
  ])("offers device unlock %j as %j", (device, shown) => {
    new LockScreen(document.body, handlers()).show("interface", device);
    expect(visible("#device-unlock")).toBe(shown !== null);
    expect(visible("#lock-method-divider")).toBe(shown !== null);
    if (!shown) return;
    const b = $<HTMLButtonElement>("#device-unlock-button");
    expect([b.textContent, b.disabled]).toEqual([shown.text, shown.disabled]);
    expect(visible("#device-unlock-reason") ? $("#device-unlock-reason").textContent : null).toBe(shown.reason);
  });

  it.each([
    ["", "Linux x86_64", "laptop", "laptop"],
    ["", "", "laptop", "laptop"],
    ["", "Linux x86_64", "   ", "Linux x86_64"],
    ["meins", "Linux x86_64", "laptop", "meins"],
  ])("typed %j, platform %j, suggested %j → %j", (typed, platform, suggested, shown) => {
    const s = new LockScreen(document.body, handlers(), { platformName: platform });
    if (typed) $<HTMLInputElement>("#account-device").value = typed;
    s.setSuggestedDeviceName(suggested);
    expect($<HTMLInputElement>("#account-device").value).toBe(shown);
  });

  it("empties the PIN before the call and shows a refusal with its prefix", async () => {
    let seenField = "x";
    const onUnlockInterface = vi.fn(async () => {
      seenField = $<HTMLInputElement>("#interface-pin").value;
      throw new Error("account: invalid interface PIN");
    });
    new LockScreen(document.body, handlers({ onUnlockInterface })).show("interface");
    $<HTMLInputElement>("#interface-pin").value = "0000";
    $<HTMLFormElement>("#interface-unlock").requestSubmit();
    await flush();
    expect(onUnlockInterface).toHaveBeenCalledWith("0000");
    expect(seenField).toBe("");
    expect($("#lock-error").textContent).toBe("Entsperren fehlgeschlagen: account: invalid interface PIN");
  });

  it("signs in with the trimmed fields and restores the button after a failure", async () => {
    let release!: (err: Error) => void;
    const onAccountLogin = vi.fn(() => new Promise<void>((_, reject) => (release = reject)));
    new LockScreen(document.body, handlers({ onAccountLogin }), { platformName: "Linux" }).show("setup");
    $<HTMLInputElement>("#account-server").value = " http://127.0.0.1:9/ ";
    $<HTMLButtonElement>("#account-login").click();
    const b = $<HTMLButtonElement>("#account-login");
    expect([b.disabled, b.textContent]).toEqual([true, "Anmeldung im Browser abschließen …"]);
    expect(onAccountLogin).toHaveBeenCalledWith("http://127.0.0.1:9/", "Linux");
    release(new Error("denied"));
    await flush();
    expect([b.disabled, b.textContent]).toEqual([false, "Mit Velm ID anmelden"]);
    expect($("#lock-error").textContent).toBe("Anmeldung fehlgeschlagen: denied");
  });

  it("offers the road without an account only with its handler, and reports its failure", async () => {
    new LockScreen(document.body, handlers()).show("setup");
    expect(visible("#account-local")).toBe(false);
    document.body.replaceChildren();
    const onUseWithoutAccount = vi.fn().mockRejectedValueOnce(new Error("disk full")).mockResolvedValueOnce(undefined);
    new LockScreen(document.body, handlers({ onUseWithoutAccount })).show("setup");
    const b = $<HTMLButtonElement>("#account-local");
    expect([visible("#account-local"), b.textContent]).toEqual([true, "Ohne Konto auf diesem Gerät nutzen"]);
    b.click();
    await flush();
    expect($("#lock-error").textContent).toBe("Einrichtung fehlgeschlagen: disk full");
    expect(b.disabled).toBe(false);
    b.click();
    await flush();
    expect(onUseWithoutAccount).toHaveBeenCalledTimes(2);
    expect($("#lock-error").textContent).toBe("");
  });

  it.each([
    ["no service of the build's own", "", "", true, null],
    ["no service, an address typed", "", "https://id.example", true, "https://id.example"],
    ["the build's service", "https://id.example", "", false, "https://id.example"],
  ])("%s: the field is open when it must be typed; an empty one is asked for", async (_, fallback, typed, open, signedInAt) => {
    const onAccountLogin = vi.fn(async () => {});
    const s = new LockScreen(document.body, handlers({ onAccountLogin }), { platformName: "Linux" });
    s.setDefaultServer(fallback);
    s.show("setup");
    expect($<HTMLDetailsElement>("#account-setup details.account-advanced").open).toBe(open);
    if (typed) $<HTMLInputElement>("#account-server").value = typed;
    $<HTMLButtonElement>("#account-login").click();
    await flush();
    if (signedInAt === null) {
      expect(onAccountLogin).not.toHaveBeenCalled();
      expect($("#lock-error").textContent).toBe("Gib die Adresse deines Account-Servers ein.");
    } else {
      expect(onAccountLogin).toHaveBeenCalledWith(signedInAt, "Linux");
    }
  });
});
