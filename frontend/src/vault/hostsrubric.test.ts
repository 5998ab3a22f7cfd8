// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { HistoryEntry, SavedHost } from "../core/bindings.gen";
import { HostsRubric, type HostsRubricHandlers } from "./hostsrubric";
import { savedHost } from "./testhosts";

function rubric(hosts: SavedHost[], history: HistoryEntry[] = []) {
  const root = document.createElement("div");
  document.body.append(root);
  const calls: Array<[string, unknown]> = [];
  const handlers = new Proxy({} as HostsRubricHandlers, {
    get: (_t, name: string) => (arg: unknown) => calls.push([name, arg]),
  });
  const r = new HostsRubric(root, handlers);
  r.update({ vaults: [{ id: "v", name: "V", unlocked: true, masterBacked: false }], selected: "v", hosts, history, canImport: true, canExport: true, gitRepository: "" });
  const type = (text: string) => {
    const field = root.querySelector<HTMLInputElement>(".hosts-search")!;
    field.value = text;
    field.dispatchEvent(new Event("input"));
  };
  return { root, calls, type, r };
}

const hosts = [savedHost({ uuid: "1", label: "db", host: "10.0.0.9", user: "admin", port: 2222 })];

describe("typed targets", () => {
  it.each([
    ["ssh -p 2222 root@192.168.1.20", "Verbinden mit root@192.168.1.20 -p 2222"],
    ["10.0.0.7", "Verbinden mit 10.0.0.7 · Benutzer auswählen"],
    ["ops@web.example", "Verbinden mit ops@web.example"],
    ["010.0.0.7", null],
    ["web.example", null],
    ["ssh -p 2222 admin@10.0.0.9", null],
  ])("%j offers %j", (text, offer) => {
    const { root, type } = rubric(hosts);
    type(text);
    expect(root.querySelector(".hosts-offer-connect")?.textContent ?? null).toBe(offer);
  });

  it("Enter opens the saved host a target names, else connects to it", () => {
    const { root, type, calls } = rubric(hosts, [{ host: "10.0.0.3", port: 22, user: "x", authType: "password", lastUsed: "" }]);
    const enter = () => root.querySelector(".hosts-search")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    type("admin@10.0.0.9:2222");
    enter();
    type("x@10.0.0.3");
    enter();
    type("y@10.0.0.4");
    enter();
    expect(calls.map(([n]) => n)).toEqual(["onOpen", "onOpenHistory", "onConnectTarget"]);
    expect(calls[2]![1]).toEqual({ host: "10.0.0.4", port: 22, user: "y" });
  });
});

describe("groups", () => {
  it("opens a group, connects it, and lets it go once its last host moved", () => {
    const list = [savedHost({ uuid: "1", label: "a", host: "a", group: "Prod" }), savedHost({ uuid: "2", label: "b", host: "b", group: "prod" })];
    const { root, calls, r } = rubric(list);
    const group = root.querySelector<HTMLElement>('.rubric-card[data-key="group:Prod"]')!;
    expect(group.querySelector(".rubric-card-subtitle")!.textContent).toBe("2 Hosts");
    group.querySelectorAll<HTMLButtonElement>(".rubric-card-action")[1]!.click();
    expect(calls).toEqual([["onConnectGroup", list]]);
    group.querySelector<HTMLButtonElement>(".rubric-card-main")!.click();
    expect(root.querySelector(".hosts-crumb-group")!.textContent).toBe("Prod");
    const moved = list.map((x) => ({ ...x, group: "Test" }));
    r.update({ vaults: [{ id: "v", name: "V", unlocked: true, masterBacked: false }], selected: "v", hosts: moved, history: [], canImport: true, canExport: true, gitRepository: "" });
    expect(root.querySelector(".hosts-crumb")).toBeNull();
    expect(root.querySelectorAll('.rubric-card[data-key^="host:"]')).toHaveLength(2);
  });
});

describe("names from a synced vault", () => {
  it("go in as text", () => {
    const { root } = rubric([savedHost({ uuid: "1", label: "<img src=x onerror=alert(1)>", host: "h", group: "<b>g</b>" })]);
    expect(root.querySelector("img, b")).toBeNull();
    expect(root.textContent).toContain("<img src=x onerror=alert(1)>");
  });
});
