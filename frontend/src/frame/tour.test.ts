// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { SystemTour } from "./tour";
import { tourSteps } from "./toursteps";

// Lets the preparations that were just settled run their handlers, then
// waits for the frame the tour asked for: an animation frame asked for
// later runs after it.
const frames = async () => {
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => requestAnimationFrame(r));
};

describe("SystemTour", () => {
  afterEach(() => document.body.replaceChildren());

  it("has the 31 steps in order, the optional ones marked", () => {
    expect(tourSteps).toHaveLength(31);
    expect(tourSteps.filter((s) => s.optional).map((s) => s.destination)).toEqual(["workspaces", "projects", "project-settings"]);
  });

  it("lets only the current step's preparation place the card", async () => {
    const at = (id: string, left: number) => {
      const el = document.createElement("div");
      el.id = id;
      el.getBoundingClientRect = () => ({ left, top: 100, right: left + 40, bottom: 140, width: 40, height: 40, x: left, y: 100, toJSON: () => ({}) });
      document.body.append(el);
    };
    at("a", 100);
    at("b", 300);
    at("c", 500);
    const pair = { en: "x", de: "x" };
    const steps = ["a", "b", "c"].map((id) => ({ destination: id, selector: `#${id}`, eyebrow: pair, title: pair, description: pair }));
    const pending = new Map<string, () => void>();
    const tour = new SystemTour(document.body, { prepareStep: (d) => new Promise<void>((resolve) => pending.set(d, resolve)) }, steps);
    const spot = () => document.querySelector<HTMLElement>(".system-tour-spotlight")!.style.left;
    const placed = () => document.querySelector<HTMLElement>(".system-tour-card")!.dataset.placed !== undefined;
    tour.open();
    // "Next" twice, quickly: the earlier preparations settle late.
    tour.move(1);
    tour.move(1);
    await frames();
    expect(placed()).toBe(false);
    pending.get("c")!();
    await frames();
    expect(spot()).toBe("494px");
    expect(placed()).toBe(true);
    pending.get("a")!();
    pending.get("b")!();
    await frames();
    expect(spot()).toBe("494px");
    // After closing, a late preparation places nothing.
    tour.move(-1);
    tour.close();
    pending.get("b")!();
    await frames();
    expect(spot()).toBe("494px");
  });

  it("clamps moves to the first and last step, and Done closes", () => {
    const tour = new SystemTour(document.body, { prepareStep: () => {} });
    tour.open();
    tour.move(-1);
    expect(tour.step).toBe(0);
    expect(document.querySelector<HTMLButtonElement>(".system-tour-back")!.disabled).toBe(true);
    tour.move(100);
    expect(tour.step).toBe(30);
    tour.move(1);
    expect(tour.step).toBe(30);
    expect(document.querySelector(".system-tour-progress")!.textContent).toBe("31 / 31");
    const next = document.querySelector<HTMLButtonElement>(".system-tour-next")!;
    expect(next.textContent).toBe("Done");
    next.click();
    expect(tour.isOpen).toBe(false);
  });
});
