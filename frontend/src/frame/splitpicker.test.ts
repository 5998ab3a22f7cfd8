// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { confirmBox } from "../core/dialogs";
import { SplitPicker, type PickerOptions } from "./splitpicker";

const targets = ["a", "b", "c", "d"].map((k) => ({ key: k, label: `host-${k}`, target: k === "c" ? "" : `ada@${k}` }));

let picker: SplitPicker;
let applied: string[][];

beforeEach(() => {
  document.body.innerHTML = "";
  picker = new SplitPicker(document.body);
  applied = [];
});

function open(options: Partial<PickerOptions> = {}): void {
  picker.openMultiple({ title: "Titel", hint: "Hinweis", targets, ...options }, (keys) => applied.push(keys));
}

const buttons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".split-picker-target"));
const pressed = () => buttons().filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.querySelector("strong")!.textContent);
const apply = () => document.querySelector<HTMLButtonElement>(".split-picker-apply")!;
const key = (k: string) => document.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));

describe("SplitPicker", () => {
  it("counts only preselected targets, caps toggles and presets at max, and applies in target order", () => {
    open({ selected: ["d", "zz", "b"], max: 2, presets: [{ label: "Alle", keys: ["d", "c", "b", "a"] }], applyLabel: "Raster öffnen" });
    expect(document.querySelector(".dialog-overlay.split-picker-overlay > .dialog.split-picker.split-picker-multiple")).not.toBeNull();
    expect(pressed()).toEqual(["host-b", "host-d"]);
    expect(Array.from(buttons(), (b) => b.querySelector("span")!.textContent)).toEqual(["ada@a", "ada@b", "Offene Sitzung", "ada@d"]);
    buttons()[0]!.click(); // full: not added
    expect(pressed()).toEqual(["host-b", "host-d"]);
    buttons()[3]!.click();
    buttons()[0]!.click();
    expect([pressed(), apply().textContent, apply().disabled]).toEqual([["host-a", "host-b"], "Raster öffnen (2)", false]);
    document.querySelector<HTMLButtonElement>(".split-picker-preset")!.click();
    expect(pressed()).toEqual(["host-a", "host-b"]);
    buttons()[0]!.click();
    buttons()[1]!.click();
    expect([pressed(), apply().disabled]).toEqual([[], true]);
    apply().click();
    expect(applied).toEqual([]);
    buttons()[3]!.click();
    buttons()[2]!.click();
    apply().click();
    expect(applied).toEqual([["c", "d"]]);
    expect(document.querySelector(".split-picker-overlay")).toBeNull();
  });

  it.each([
    ["Escape", () => key("Escape")],
    ["a press on the backdrop", () => document.querySelector(".split-picker-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }))],
    ["Abbrechen", () => document.querySelector<HTMLButtonElement>(".split-picker-cancel")!.click()],
  ])("closes without applying on %s", (_, close) => {
    open({ selected: ["a"] });
    expect(apply().textContent).toBe("Anwenden (1)");
    close();
    expect([document.querySelector(".split-picker-overlay"), applied, picker.isOpen]).toEqual([null, [], false]);
  });

  it("replaces a picker still open, and lets a message box above it take Escape first", async () => {
    open();
    open({ title: "Zweiter" });
    expect(Array.from(document.querySelectorAll(".split-picker-title"), (t) => t.textContent)).toEqual(["Zweiter"]);
    const answer = confirmBox({ title: "Sicher?", message: "" });
    key("Escape");
    expect(await answer).toBe(false);
    expect(picker.isOpen).toBe(true);
    key("Escape");
    expect(picker.isOpen).toBe(false);
  });

  it("shows names as text", () => {
    open({ hint: "Eingaben aus „<b>x</b>“", targets: [{ key: "a", label: "<img src=x>", target: "<i>u</i>@h" }] });
    const target = buttons()[0]!;
    expect([document.querySelector(".split-picker-hint")!.children.length, target.querySelectorAll("img, i").length]).toEqual([0, 0]);
    expect(target.textContent).toBe("<img src=x><i>u</i>@h");
  });
});
