// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { choiceBox, confirmBox, promptBox, registerDialog } from "./dialogs";

function dialog(name: string) {
  const overlay = document.createElement("div");
  overlay.className = "dialog-overlay";
  const panel = document.createElement("div");
  panel.className = "dialog";
  panel.textContent = name;
  overlay.append(panel);
  document.body.append(overlay);
  const closed: string[] = [];
  const dismiss = registerDialog(overlay, panel, () => {
    closed.push(name);
    overlay.remove();
  });
  return { overlay, panel, closed, dismiss };
}

const escape = () => {
  const ev = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  document.body.dispatchEvent(ev);
  return ev;
};
const mousedown = (target: Element) => target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));

describe("dialog stack", () => {
  afterEach(() => document.body.replaceChildren());

  it("closes only the top dialog per Escape, skips hidden ones, and lets Escape pass when none is open", () => {
    const lower = dialog("lower");
    const hidden = dialog("hidden");
    const upper = dialog("upper");
    hidden.overlay.hidden = true;
    const outside = vi.fn();
    document.addEventListener("keydown", outside);

    expect(escape().defaultPrevented).toBe(true);
    expect([upper.closed, hidden.closed, lower.closed]).toEqual([["upper"], [], []]);
    escape();
    expect([hidden.closed, lower.closed]).toEqual([[], ["lower"]]);
    // The hidden one stays registered: shown again, it is the top one.
    hidden.overlay.hidden = false;
    escape();
    expect(hidden.closed).toEqual(["hidden"]);
    expect(outside).not.toHaveBeenCalled();

    expect(escape().defaultPrevented).toBe(false);
    expect(outside).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", outside);
  });

  it.each([
    ["a press on the panel that ends on the backdrop", "panel", []],
    ["a press on the backdrop of the lower dialog", "lowerOverlay", []],
    ["a press on the backdrop", "overlay", ["upper"]],
  ])("%s", (_, where, want) => {
    const lower = dialog("lower");
    const upper = dialog("upper");
    const target = { panel: upper.panel, overlay: upper.overlay, lowerOverlay: lower.overlay }[where]!;
    mousedown(target);
    // The mouse-up and click land on the backdrop; the decision was made on mouse-down.
    upper.overlay.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    upper.overlay.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect([...upper.closed, ...lower.closed]).toEqual(want);
  });

  it("adds a close button that dismisses once, and honours the options", () => {
    const d = dialog("one");
    const close = d.panel.querySelector<HTMLButtonElement>("button.overlay-dismiss")!;
    expect([d.panel.classList.contains("dismissible-panel"), close.title, close.getAttribute("aria-label")]).toEqual([
      true,
      "Schließen",
      "Dialog schließen",
    ]);
    close.click();
    d.dismiss();
    expect(d.closed).toEqual(["one"]);

    const overlay = document.createElement("div");
    const panel = document.createElement("div");
    overlay.append(panel);
    document.body.append(overlay);
    const onDismiss = vi.fn();
    registerDialog(overlay, panel, onDismiss, { backdrop: false, closeButton: false });
    mousedown(overlay);
    expect(panel.querySelector("button")).toBeNull();
    expect(onDismiss).not.toHaveBeenCalled();
  });
});

describe("message boxes", () => {
  afterEach(() => document.body.replaceChildren());

  const buttons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".messagebox-actions button"));
  const overlays = () => document.querySelectorAll(".messagebox-overlay").length;

  it.each([
    ["confirm", "Escape", false],
    ["confirm", "backdrop", false],
    ["confirm", "cancel", false],
    ["confirm", "confirm", true],
    ["prompt", "Escape", undefined],
    ["prompt", "cancel", undefined],
    ["prompt", "confirm", "web-01"],
    ["prompt", "Enter", "web-01"],
    ["choice", "Escape", undefined],
    ["choice", "cancel", undefined],
    ["choice", "confirm", 2],
  ])("%s answered by %s settles %j exactly once and leaves no overlay", async (kind, how, want) => {
    const settled = vi.fn();
    const box =
      kind === "confirm"
        ? confirmBox({ title: "Host löschen?", message: "x" })
        : kind === "prompt"
          ? promptBox({ title: "Name", message: "x", initialValue: "web-01" })
          : choiceBox({ title: "Wohin?", message: "x", choices: [{ label: "Zwei", value: 2 }, { label: "Drei", value: 3 }] });
    void box.then(settled);
    expect(overlays()).toBe(1);
    if (how === "Escape") {
      escape();
      escape();
    } else if (how === "backdrop") {
      mousedown(document.querySelector(".messagebox-overlay")!);
    } else if (how === "Enter") {
      document.querySelector(".messagebox-input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    } else {
      const [cancel, confirm] = buttons();
      (how === "cancel" ? cancel : confirm)!.click();
      (how === "cancel" ? confirm : cancel)!.click();
    }
    await Promise.resolve();
    await Promise.resolve();
    expect(settled.mock.calls).toEqual([[want]]);
    expect(overlays()).toBe(0);
  });

  it("builds the confirm box with names as text, its labels, tones and focus", () => {
    void confirmBox({ title: '<img src=x onerror="alert(1)">', message: "Host <b>db</b> wird gelöscht.", tone: "danger" });
    const section = document.querySelector<HTMLElement>(".messagebox")!;
    const title = section.querySelector(".messagebox-title")!;
    expect(section.querySelector("img, b")).toBeNull();
    expect(title.textContent).toBe('<img src=x onerror="alert(1)">');
    expect([section.getAttribute("role"), section.getAttribute("aria-modal")]).toEqual(["dialog", "true"]);
    expect(section.getAttribute("aria-labelledby")).toBe(title.id);
    expect(title.id).toMatch(/^messagebox-title-[0-9a-f-]{36}$/);
    expect(section.querySelector(".messagebox-kicker")!.textContent).toBe("VELMORANE");
    expect(buttons().map((b) => [b.textContent, b.className])).toEqual([
      ["Abbrechen", "messagebox-action messagebox-action-secondary"],
      ["Bestätigen", "messagebox-action messagebox-action-danger"],
    ]);
    expect(document.activeElement).toBe(buttons()[1]);
  });

  it("focuses the prompt's input with its text selected and settles an emptied text as empty", async () => {
    const answer = promptBox({ title: "Vault umbenennen", message: "", initialValue: "Persönlich", placeholder: "Name" });
    const input = document.querySelector<HTMLInputElement>(".messagebox-input")!;
    expect([document.activeElement, input.selectionStart, input.selectionEnd]).toEqual([input, 0, "Persönlich".length]);
    expect([input.placeholder, input.getAttribute("aria-label")]).toEqual(["Name", "Vault umbenennen"]);
    expect(buttons().map((b) => b.textContent)).toEqual(["Abbrechen", "Übernehmen"]);
    input.value = "";
    buttons()[1]!.click();
    expect(await answer).toBe("");
  });
});
