// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { LockScreen, type LockHandlers } from "./lockscreen";
import { showBrowserFailure } from "./signinwait";

const handlers = (over: Partial<LockHandlers> = {}): LockHandlers => ({
  onAccountLogin: vi.fn(async () => {}),
  onUnlockInterface: vi.fn(async () => {}),
  onUnlockDevice: vi.fn(async () => {}),
  onMigrate: vi.fn(async () => {}),
  onCancelLogin: vi.fn(async () => {}),
  copyText: vi.fn(async () => {}),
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

  it("shows the sign-in address when the browser did not open, copies it, and cancels quietly", async () => {
    let release!: (err: Error) => void;
    const onAccountLogin = vi.fn(() => new Promise<void>((_, reject) => (release = reject)));
    const onCancelLogin = vi.fn(async () => release(new Error("Anmeldung abgebrochen.")));
    const copyText = vi.fn(async () => {});
    new LockScreen(document.body, handlers({ onAccountLogin, onCancelLogin, copyText })).show("setup");
    const box = $(".signin-address");
    // A failure that arrives with no sign-in waiting goes nowhere.
    showBrowserFailure({ url: "https://sync.example/v1/auth/oidc/authorize?tx=1", error: "account: open browser: none" });
    expect(box.hidden).toBe(true);

    $<HTMLButtonElement>("#account-login").click();
    showBrowserFailure({ url: "https://sync.example/v1/auth/oidc/authorize?tx=2", error: "account: open browser: no handler" });
    expect(box.hidden).toBe(false);
    expect($<HTMLInputElement>(".signin-address input").value).toBe("https://sync.example/v1/auth/oidc/authorize?tx=2");
    expect($(".signin-address .error").textContent).toBe("account: open browser: no handler");
    $<HTMLButtonElement>(".signin-copy").click();
    await flush();
    expect(copyText).toHaveBeenCalledWith("https://sync.example/v1/auth/oidc/authorize?tx=2");
    expect(box.textContent).toContain("Adresse kopiert.");

    $<HTMLButtonElement>(".signin-cancel").click();
    await flush();
    expect(onCancelLogin).toHaveBeenCalledOnce();
    expect([box.hidden, $("#lock-error").textContent, $<HTMLButtonElement>("#account-login").disabled]).toEqual([true, "", false]);

    // The next sign-in's own failure is reported again.
    $<HTMLButtonElement>("#account-login").click();
    release(new Error("denied"));
    await flush();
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

  describe("after a wrong PIN", () => {
    afterEach(() => vi.useRealTimers());

    const state = () => [$("#lock-error").textContent, $("#interface-pin-wait").textContent, $<HTMLButtonElement>("#interface-unlock button[type=submit]").disabled];

    it("shows the wait counting down, with Unlock off until it has passed", async () => {
      vi.useFakeTimers();
      let answer: { reject: (e: Error) => void } | null = null;
      const pinWait = vi.fn(async () => 3);
      const s = new LockScreen(
        document.body,
        handlers({ onUnlockInterface: () => new Promise<void>((_, reject) => (answer = { reject })), pinWait }),
      );
      s.show("interface");
      await vi.advanceTimersByTimeAsync(0);
      $<HTMLInputElement>("#interface-pin").value = "0000";
      $<HTMLFormElement>("#interface-unlock").requestSubmit();
      // The back end checks the PIN, or still waits out the last one.
      expect(state()).toEqual(["", "PIN wird geprüft …", true]);
      answer!.reject(new Error("account: invalid interface PIN"));
      await vi.advanceTimersByTimeAsync(0);
      expect(state()).toEqual(["Entsperren fehlgeschlagen: account: invalid interface PIN", "Nächster Versuch in 3 s", true]);
      await vi.advanceTimersByTimeAsync(1000);
      expect(state()[1]).toBe("Nächster Versuch in 2 s");
      await vi.advanceTimersByTimeAsync(2000);
      expect(state()).toEqual(["Entsperren fehlgeschlagen: account: invalid interface PIN", "", false]);
    });

    it("counts down a wait that was running before the lock screen came up", async () => {
      vi.useFakeTimers();
      const s = new LockScreen(document.body, handlers({ pinWait: async () => 2 }));
      s.show("interface");
      await vi.advanceTimersByTimeAsync(0);
      expect(state()).toEqual(["", "Nächster Versuch in 2 s", true]);
      // The poll shows the same view again: the count goes on undisturbed.
      s.show("interface");
      await vi.advanceTimersByTimeAsync(1000);
      expect(state()[1]).toBe("Nächster Versuch in 1 s");
      await vi.advanceTimersByTimeAsync(1000);
      expect(state()).toEqual(["", "", false]);
      });
    });

  describe("while it shows", () => {
    // A page behind the lock screen: the frame with a terminal that has the
    // focus, a part a view made inert itself, and the window's resize edges.
    function page() {
      const app = document.createElement("div");
      app.id = "app";
      const terminal = document.createElement("textarea");
      app.append(terminal);
      const ownInert = document.createElement("div");
      ownInert.setAttribute("inert", "");
      const edges = document.createElement("div");
      edges.setAttribute("data-outside-lock", "");
      document.body.append(app, ownInert, edges);
      terminal.focus();
      return { app, terminal, ownInert, edges };
    }
    const inert = (el: Element) => el.hasAttribute("inert");
    const key = (target: EventTarget, k: string, shiftKey = false) => {
      // As WebKitGTK sends Shift+Tab: no key name, only the key's code.
      const named = shiftKey && k === "Tab" ? { key: "Unidentified", code: "Tab" } : { key: k };
      const ev = new KeyboardEvent("keydown", { ...named, shiftKey, bubbles: true, cancelable: true });
      target.dispatchEvent(ev);
      return ev;
    };

    it("makes everything behind it inert, also what appears later, and gives back the focus", async () => {
      const { app, terminal, ownInert, edges } = page();
      const s = new LockScreen(document.body, handlers());
      s.show("interface");
      expect([inert(app), inert(edges), inert($("#lock-overlay"))]).toEqual([true, false, false]);
      expect(document.activeElement).toBe($("#interface-pin"));
      const dialog = document.createElement("div");
      document.body.append(dialog);
      await flush();
      expect(inert(dialog)).toBe(true);

      s.hide();
      expect([inert(app), inert(dialog), inert(ownInert)]).toEqual([false, false, true]);
      expect(document.activeElement).toBe(terminal);
    });

    it.each([
      ["setup", "#account-login"],
      ["interface", "#interface-pin"],
      ["migration", "#migration-password"],
      ["unavailable", "#lock-box"],
    ] as const)("starts the focus of %s in %s", (state, start) => {
      page();
      new LockScreen(document.body, handlers()).show(state);
      expect(document.activeElement).toBe($(start));
    });

    it("keeps every key from the page behind it and Tab inside it", () => {
      const { terminal } = page();
      const heard: string[] = [];
      document.addEventListener("keydown", (ev) => heard.push(`shortcut ${ev.key}`));
      terminal.addEventListener("keydown", (ev) => heard.push(`terminal ${ev.key}`));
      const s = new LockScreen(document.body, handlers());
      // Registered after the lock screen, as a dialog's Escape is.
      document.addEventListener("keydown", (ev) => heard.push(`dialog ${ev.key}`), true);
      s.show("interface");
      const pin = $<HTMLInputElement>("#interface-pin");
      const submit = $<HTMLButtonElement>("#interface-unlock button[type=submit]");

      expect(key(pin, "Escape").defaultPrevented).toBe(false);
      expect(key(terminal, "x").defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(pin);
      expect(heard).toEqual([]);

      submit.focus();
      expect(key(submit, "Tab").defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(pin);
      expect(key(pin, "Tab", true).defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(submit);
      expect(key(submit, "Tab", true).defaultPrevented).toBe(false);

      // The next poll finds the same state and leaves the focus alone.
      s.show("interface");
      expect(document.activeElement).toBe(submit);

      s.hide();
      key(terminal, "x");
      expect(heard).toEqual(["dialog x", "terminal x", "shortcut x"]);
    });
  });
});
