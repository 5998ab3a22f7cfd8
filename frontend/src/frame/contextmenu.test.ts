// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { attachOverflowTooltip, ContextMenu } from "./contextmenu";

describe("ContextMenu", () => {
  afterEach(() => {
    document.body.replaceChildren();
    vi.restoreAllMocks();
  });

  it.each([
    ["in the open", { x: 100, y: 100 }, ["100px", "100px"]],
    ["near the bottom-right corner", { x: 990, y: 760 }, ["790px", "610px"]],
    ["near the bottom-left corner", { x: 50, y: 760 }, ["50px", "610px"]],
  ])("opened %s stays inside the window", (_, point, want) => {
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(1000);
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(768);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 200, height: 150 } as DOMRect);
    const menu = new ContextMenu(document.body);
    menu.show([{ label: "Umbenennen", onClick: () => {} }], point);
    const panel = document.querySelector<HTMLElement>(".contextmenu")!;
    expect([panel.style.left, panel.style.top, panel.style.visibility, menu.isOpen]).toEqual([...want, "", true]);
  });

  it("closes before running an item, skips disabled ones, and closes on a press outside or Escape", () => {
    const menu = new ContextMenu(document.body);
    const ran: string[] = [];
    menu.show(
      [
        { label: "Kopieren", onClick: () => ran.push(`copy open=${menu.isOpen}`) },
        { label: "Löschen", onClick: () => ran.push("delete"), disabled: true, danger: true },
      ],
      { x: 0, y: 0 },
    );
    const [copy, del] = Array.from(document.querySelectorAll<HTMLButtonElement>(".contextmenu-item"));
    expect(del!.className).toBe("contextmenu-item contextmenu-danger");
    del!.click();
    copy!.click();
    expect(ran).toEqual(["copy open=false"]);

    menu.show([{ label: "A", onClick: () => {} }], { x: 0, y: 0 });
    document.querySelector(".contextmenu-item")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(menu.isOpen).toBe(true);
    document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(menu.isOpen).toBe(false);
    menu.show([{ label: "A", onClick: () => {} }], { x: 0, y: 0 });
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(menu.isOpen).toBe(false);
  });
});

describe("attachOverflowTooltip", () => {
  afterEach(() => {
    document.body.replaceChildren();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  function cell(scrollWidth: number, top: number) {
    const el = document.createElement("span");
    document.body.append(el);
    vi.spyOn(el, "scrollWidth", "get").mockReturnValue(scrollWidth);
    vi.spyOn(el, "clientWidth", "get").mockReturnValue(100);
    vi.spyOn(el, "getBoundingClientRect").mockReturnValue({ left: 3, top, bottom: top + 20 } as DOMRect);
    return el;
  }
  const tip = () => document.querySelector<HTMLElement>(".velm-overflow-tooltip");

  it.each([
    ["truncated, room above", 140, 300, "above"],
    ["truncated, at the top", 140, 10, "below"],
    ["one pixel over: not truncated", 101, 300, null],
  ])("%s", (_, scrollWidth, top, placement) => {
    vi.useFakeTimers();
    const el = cell(scrollWidth, top);
    attachOverflowTooltip(el, () => "  web-01.example.internal  ");
    el.dispatchEvent(new Event("pointerenter"));
    vi.advanceTimersByTime(319);
    expect(tip()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(tip()?.dataset.placement ?? null).toBe(placement);
    if (!placement) return;
    expect([tip()!.textContent, tip()!.getAttribute("role"), el.getAttribute("aria-describedby")]).toEqual([
      "web-01.example.internal",
      "tooltip",
      tip()!.id,
    ]);
    expect(tip()!.style.left).toBe("8px");
    el.dispatchEvent(new Event("pointerleave"));
    expect([tip(), el.hasAttribute("aria-describedby")]).toEqual([null, false]);
    el.dispatchEvent(new Event("focus"));
    expect(tip()).not.toBeNull();
  });
});
