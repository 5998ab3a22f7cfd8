// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Controller, type ControllerBindings, type Runtime } from "./controller";
import { backendEvents } from "./core/events";
import { setLocale } from "./core/i18n";

function fakeRuntime(steps: string[]) {
  const listeners = new Map<string, (data: unknown) => void>();
  const runtime: Runtime = {
    onEvent: (name, fn) => {
      steps.push(`on ${name}`);
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    eventsReady: () => steps.push("ready"),
    startDrag: () => steps.push("drag"),
    startResize: (edge) => steps.push(`resize ${edge}`),
    minimise: () => steps.push("minimise"),
    toggleMaximise: () => steps.push("toggle-maximise"),
    quit: () => steps.push("quit"),
  };
  const emit = (name: string, data: unknown = null) => listeners.get(name)?.(data);
  return { runtime, emit };
}

function fakeBindings(steps: string[], platform: () => Promise<unknown>): ControllerBindings {
  return {
    Platform: () => {
      steps.push(`Platform lang=${document.documentElement.lang}`);
      return platform();
    },
    SetLocale: async (locale) => {
      steps.push(`SetLocale ${locale}`);
    },
    TakeLocalShellLaunches: async () => {
      steps.push("TakeLocalShellLaunches");
      return null;
    },
    Disconnect: async (id) => {
      steps.push(`Disconnect ${id}`);
    },
  };
}

const linux = { os: "linux", arch: "amd64", elevated: true, deviceUser: "ada", qa: false, qaLive: false, qaDownload: false };

describe("Controller start", () => {
  beforeEach(() => {
    document.documentElement.lang = "";
    document.body.innerHTML = '<div id="app"></div>';
    localStorage.clear();
  });
  afterEach(() => vi.restoreAllMocks());

  it("starts in order: language, platform, skeleton, events, ready, status, launch queue", async () => {
    localStorage.setItem("velmorane.locale.v1", "de");
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => linux));
    await controller.start();
    await Promise.resolve();

    expect(steps).toEqual([
      "SetLocale de",
      "Platform lang=de",
      ...backendEvents.map((name) => `on ${name}`),
      "ready",
      "TakeLocalShellLaunches",
    ]);
    const root = document.documentElement;
    expect([root.lang, root.dataset.platform, root.dataset.elevated]).toEqual(["de", "linux", "true"]);
    const menu = document.querySelector<HTMLButtonElement>("#app > #shell > .tabstrip > #menu-wrap > #menu");
    expect([menu?.title, menu?.textContent]).toEqual(["Menue", "☰"]);
    expect(Array.from(document.querySelector("#shell")!.children, (c) => c.id || c.className)).toEqual(["tabstrip", "panes", "status"]);
    expect(controller.platform).toEqual(linux);

    // The strip: menu, the row of tabs (the two fixed tabs with Vaults
    // active), "+", then the window bar with the history button in front of
    // its own buttons.
    const strip = document.querySelector(".tabstrip")!;
    expect(Array.from(strip.children, (c) => c.id || c.className)).toEqual(["menu-wrap", "tabstrip-tabs", "tab-add", "windowbar"]);
    expect(Array.from(strip.querySelector(".tabstrip-tabs")!.children, (c) => c.className)).toEqual(["tab tab-vault tab-active", "tab tab-sftp"]);
    expect(Array.from(strip.querySelectorAll(".tab-label"), (l) => l.textContent)).toEqual(["Vaults", "SFTP"]);
    expect(strip.querySelector(".tab-vault .tab-menu")?.getAttribute("title")).toBe("Vault wählen und verwalten");
    const bar = strip.querySelector(".windowbar")!;
    expect(Array.from(bar.querySelectorAll("button, .windowbar-admin-badge"), (b) => b.getAttribute("title"))).toEqual([
      "Meldungsverlauf öffnen",
      "Diese Velmorane-Instanz und ihre lokalen Shells laufen mit Administratorrechten.",
      "Minimieren",
      "Maximieren",
      "Schließen",
    ]);
    const shown = document.querySelectorAll<HTMLElement>(".panes > .pane:not([hidden])");
    expect(Array.from(shown, (p) => p.dataset.key)).toEqual(["t1"]);

    // A new language reaches the back end too.
    steps.length = 0;
    setLocale("en");
    expect(steps).toEqual(["SetLocale en"]);
    controller.tearDown();
    setLocale("de");
    expect(steps).toEqual(["SetLocale en"]);
  });

  it("drives the frameless window from the window bar and the bare strip", async () => {
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => ({ ...linux, elevated: false })));
    await controller.start();
    steps.length = 0;
    const click = (selector: string) => document.querySelector<HTMLElement>(selector)!.click();
    click(".windowbar-minimise");
    click(".windowbar-maximise");
    click(".windowbar-close");
    const dbl = (el: Element) => el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    dbl(document.querySelector(".tab-vault .tab-label")!);
    dbl(document.querySelector(".tabstrip")!);
    expect(steps).toEqual(["minimise", "toggle-maximise", "quit", "toggle-maximise"]);
    expect(document.querySelector(".windowbar-admin-badge")).toBeNull();

    click(".tab-add");
    expect(Array.from(document.querySelectorAll(".tab-label"), (l) => l.textContent)).toEqual(["Vaults", "SFTP", "New Tab"]);
    expect(document.querySelector(".tab.tab-active")?.classList.contains("tab-new")).toBe(true);
    expect(controller.tabs?.lastNewTabKey).toBe("t3");
  });

  it.each([
    ["MacIntel", "darwin", false],
    ["Win32", "windows", true],
    ["Linux x86_64", "linux", true],
  ])("falls back to the browser's platform %j when Platform fails", async (browser, os, frame) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(browser);
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => Promise.reject(new Error("x"))));
    await controller.start();
    expect(document.documentElement.dataset.platform).toBe(os);
    expect(document.documentElement.dataset.elevated).toBe("false");
    expect(controller.platform).toMatchObject({ os, qa: false, deviceUser: "" });
    expect(document.querySelectorAll(".window-resize-frame > .window-resize-edge")).toHaveLength(frame ? 4 : 0);
  });

  it("resizes from the edge pressed and moves the window from the bare tab strip only", async () => {
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    await new Controller(window, runtime, fakeBindings(steps, async () => linux)).start();
    steps.length = 0;
    const press = (el: Element, button = 0) =>
      el.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, cancelable: true, button }));
    for (const edge of ["top", "right", "bottom", "left"]) press(document.querySelector(`.window-resize-edge-${edge}`)!);
    press(document.querySelector(".window-resize-edge-top")!, 2);
    const strip = document.createElement("div");
    strip.className = "tabstrip";
    const tab = document.createElement("button");
    tab.className = "tab";
    strip.append(tab);
    document.querySelector("#shell")!.prepend(strip);
    press(tab);
    press(strip);
    expect(steps).toEqual(["resize top", "resize right", "resize bottom", "resize left", "drag"]);
  });

  it("keeps dropped files from replacing the page", async () => {
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    await new Controller(window, runtime, fakeBindings(steps, async () => linux)).start();
    const drop = (types: string[]) => {
      const ev = new Event("drop", { cancelable: true }) as DragEvent;
      Object.defineProperty(ev, "dataTransfer", { value: { types } });
      window.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(drop(["Files"])).toBe(true);
    expect(drop(["text/plain"])).toBe(false);
  });

  it("reports through the status center, translated", async () => {
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => linux));
    await controller.start();
    controller.status("Vorschlag: git status", false, false);
    controller.status("Update-Prüfung fehlgeschlagen: <i>offline</i>", true);
    await new Promise((r) => setTimeout(r, 0));
    const toast = document.querySelector("#status.status-center .status-toast-text")!;
    expect([toast.textContent, document.querySelector("#menu")!.getAttribute("title")]).toEqual([
      "Update check failed: <i>offline</i>",
      "Menu",
    ]);
    expect(document.querySelectorAll("#status .status-history-entry.error")).toHaveLength(1);
    controller.tearDown();
    expect(document.querySelector("#status")!.children).toHaveLength(0);
  });

  it("opens what an activity points at: the vaults, a tab, a project", async () => {
    const steps: string[] = [];
    const { runtime, emit } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => linux));
    await controller.start();
    const shown: string[] = [];
    controller.vaultTab = { refresh: async () => {}, showProject: (id) => shown.push(id) };
    const active = () => document.querySelector(".tab.tab-active .tab-label")!.textContent;
    const toast = () => document.querySelector("#status .status-toast-text")?.textContent ?? "";

    emit("activity:open", "tab:t2");
    expect(active()).toBe("SFTP");
    emit("activity:open", "vaults");
    expect(active()).toBe("Vaults");
    document.querySelector<HTMLButtonElement>(".tab-add")!.click();
    emit("activity:open", "project:p-7");
    expect([active(), shown]).toEqual(["Vaults", ["p-7"]]);
    emit("activity:open", "tab:t3");
    expect(active()).toBe("New Tab");

    emit("activity:open", "tab:t9");
    await new Promise((r) => setTimeout(r, 0));
    expect([active(), toast()]).toEqual(["New Tab", "The related tab is no longer open."]);
  });

  it("stops with the missing element's selector", async () => {
    document.body.innerHTML = "";
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    await expect(new Controller(window, runtime, fakeBindings(steps, async () => linux)).start()).rejects.toThrow(
      "Element fehlt: #app",
    );
  });

  it("routes events to their handlers and isolates a failing one", async () => {
    const steps: string[] = [];
    const { runtime, emit } = fakeRuntime(steps);
    const controller = new Controller(window, runtime, fakeBindings(steps, async () => linux));
    await controller.start();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});

    const update = vi.fn();
    controller.progressPanels.set("trace-1", { update });
    emit("connection:progress", { traceId: "trace-1", stage: "resolving", target: "h" });
    emit("connection:progress", { traceId: "other", stage: "resolving", target: "h" });
    expect(update).toHaveBeenCalledTimes(1);

    const refresh = vi.fn(async () => {});
    controller.vaultTab = { refresh };
    emit("vaults:changed");
    await controller.vaultRefresh.idle();
    expect(refresh).toHaveBeenCalledTimes(1);

    controller.handle("sftp:transfer", () => {
      throw new Error("boom");
    });
    emit("sftp:transfer", { id: "x" });
    expect(error).toHaveBeenCalledTimes(1);

    emit("localagent:event", { requestId: "r1", provider: "codex", kind: "message" });
    expect(controller.tracker.get("agent:request:r1")?.state).toBe("running");

    steps.length = 0;
    emit("app:open-local-shell");
    await new Promise((r) => setTimeout(r, 0));
    expect(steps).toEqual(["TakeLocalShellLaunches"]);
  });
});

describe("Controller and the overlay, the joke break", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="app"></div>';
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const cases = [
    { name: "plain QA shows the demonstration items", platform: { ...linux, qa: true }, items: 4 },
    { name: "QA against the live account shows only real work", platform: { ...linux, qa: true, qaLive: true }, items: 0 },
    { name: "the normal mode shows only real work", platform: linux, items: 0 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const steps: string[] = [];
      const published: string[] = [];
      const { runtime } = fakeRuntime(steps);
      const bindings: ControllerBindings = {
        ...fakeBindings(steps, async () => c.platform),
        PublishActivityOverlay: async (state) => {
          published.push(state);
        },
      };
      const controller = new Controller(window, runtime, bindings);
      await controller.start();
      const last = JSON.parse(published.at(-1)!) as Array<{ state: string; target?: string }>;
      expect(last).toHaveLength(c.items);
      if (c.items) {
        // Running first, then the newest finished.
        expect(last.map((i) => i.state)).toEqual(["running", "running", "success", "error"]);
      }
      // The same list is not sent again.
      const count = published.length;
      controller.tracker.replace(controller.tracker.snapshot());
      expect(published).toHaveLength(count);
      controller.tearDown();
    });
  }

  it("switches the joke break from the settings and keeps the choice on this device", async () => {
    vi.useFakeTimers();
    const steps: string[] = [];
    const { runtime } = fakeRuntime(steps);
    const FunJokes = vi.fn(async () => ["Ein Witz"]);
    const controller = new Controller(window, runtime, { ...fakeBindings(steps, async () => linux), FunJokes });
    await controller.start();
    vi.spyOn(Math, "random").mockReturnValue(0);
    controller.setJokeBreakEnabled(true);
    expect(localStorage.getItem("velmorane.fun.flat-jokes.v1")).toBe("on");
    // Five minutes at the least; the joke then shows for 15 s.
    await vi.advanceTimersByTimeAsync(299_999);
    expect(FunJokes).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(FunJokes).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".flat-joke-notification p")?.textContent).toBe("Ein Witz");
    controller.setJokeBreakEnabled(false);
    expect(localStorage.getItem("velmorane.fun.flat-jokes.v1")).toBeNull();
    controller.tearDown();

    // At the next start the stored choice counts.
    localStorage.setItem("velmorane.fun.flat-jokes.v1", "on");
    document.body.innerHTML = '<div id="app"></div>';
    const again = new Controller(window, runtime, { ...fakeBindings(steps, async () => linux), FunJokes });
    await again.start();
    expect(again.jokes?.enabled).toBe(true);
    again.tearDown();
    expect(again.jokes?.enabled).toBe(false);
  });
});
