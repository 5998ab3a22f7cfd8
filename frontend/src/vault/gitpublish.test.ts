// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBoundCaller, type KeyView } from "../core/bindings.gen";
import {
  autoPublishUrl,
  GitPublisher,
  openGitPublishDialog,
  readGitSelection,
  repositoryDisplayName,
  setAutoPublish,
  writeGitSelection,
} from "./gitpublish";

const key = (uuid: string, name = uuid): KeyView => ({
  uuid,
  vaultId: "v1",
  name,
  keyType: "ED25519",
  publicKey: "ssh-ed25519 AAAA",
  pairedPublic: false,
});

interface Call {
  method: string;
  args: unknown[];
}

let calls: Call[];
let answers: Record<string, (args: unknown[]) => unknown>;
let statuses: Array<[string, boolean]>;
let selected: string | null;

function publisher(): GitPublisher {
  return new GitPublisher({
    selectedVaultId: () => selected,
    isUnlocked: () => true,
    status: (text, error = false) => statuses.push([text, error]),
    storage: localStorage,
  });
}

const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  localStorage.clear();
  document.body.replaceChildren();
  calls = [];
  statuses = [];
  selected = "v1";
  answers = { GitPublicKeysRepo: () => "git@git.example.com:team/keys.git", SyncGitPublicKeys: () => true };
  setBoundCaller(async (method, args) => {
    calls.push({ method, args });
    const answer = answers[method];
    return answer ? answer(args) : null;
  });
});
afterEach(() => setBoundCaller(() => Promise.reject(new Error("no transport"))));

describe("device storage", () => {
  it.each([
    [null, null],
    ["not json", []],
    ['{"a":1}', []],
    ['["v1:a","v1:b","v1:a",3]', ["v1:a", "v1:b"]],
  ])("reads the selection %j", (stored, want) => {
    if (stored !== null) localStorage.setItem("velmorane.git-public-keys.selection.v1.v1", stored);
    expect(readGitSelection("v1", localStorage)).toEqual(want);
  });

  it("writes unique selections, removes an absent one and keeps the automatic flag per URL", () => {
    writeGitSelection("v1", ["a", "a", "b"], localStorage);
    expect(localStorage.getItem("velmorane.git-public-keys.selection.v1.v1")).toBe('["a","b"]');
    writeGitSelection("v1", null, localStorage);
    expect(localStorage.getItem("velmorane.git-public-keys.selection.v1.v1")).toBeNull();
    setAutoPublish("v1", "https://x/y.git", localStorage);
    expect(autoPublishUrl("v1", localStorage)).toBe("https://x/y.git");
    expect(autoPublishUrl("v2", localStorage)).toBeNull();
  });

  it.each([
    ["git@git.example.com:team/keys.git", "keys"],
    ["https://git.example.com/team/keys.git/", "keys"],
    ["ssh://git@host/keys.GIT", "keys"],
    ["git@host:keys", "keys"],
    ["", "Git-Repository"],
    ["https://host/.git", "Git-Repository"],
  ])("shows %j as %j", (url, want) => {
    expect(repositoryDisplayName(url)).toBe(want);
  });
});

describe("publishing", () => {
  it("publishes the stored selection, collapses overlapping calls into one rerun and reports changes", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    writeGitSelection("v1", ["v1:a"], localStorage);
    let release!: () => void;
    answers.SyncGitPublicKeys = () => new Promise((r) => (release = () => r(true)));
    const first = p.syncGitRepo("v1", {});
    await tick();
    void p.syncGitRepo("v1", {});
    void p.syncGitRepo("v1", {});
    answers.SyncGitPublicKeys = () => false;
    release();
    await first;
    const syncs = calls.filter((c) => c.method === "SyncGitPublicKeys");
    expect(syncs.map((c) => c.args)).toEqual([
      ["v1", ["v1:a"], []],
      ["v1", ["v1:a"], []],
    ]);
    expect(statuses).toEqual([["Öffentliche Schlüssel im Git-Repository aktualisiert.", false]]);
  });

  it("publishes on its own after a keychain load only when switched on for this URL", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    p.keychainLoaded("v1", [key("a"), key("b")]);
    await tick();
    expect(calls.some((c) => c.method === "SyncGitPublicKeys")).toBe(false);

    setAutoPublish("v1", "git@git.example.com:team/keys.git", localStorage);
    p.keychainLoaded("v1", [key("a"), key("b")]);
    await tick();
    await tick();
    expect(calls.filter((c) => c.method === "SyncGitPublicKeys").map((c) => c.args)).toEqual([["v1", ["v1:a", "v1:b"], []]]);
    expect(readGitSelection("v1", localStorage)).toEqual(["v1:a", "v1:b"]);
  });

  it("hands this device's dropped keys to the back end so that only its own files go", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    writeGitSelection("v1", ["v1:a", "v1:b"], localStorage);
    await p.syncGitRepository("v1", ["v1:a"]);
    expect(calls.at(-1)).toEqual({ method: "SyncGitPublicKeys", args: ["v1", ["v1:a"], ["v1:b"]] });
    expect(autoPublishUrl("v1", localStorage)).toBe("git@git.example.com:team/keys.git");
  });

  it("changing the URL turns automatic publishing off and forgets the selection", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    setAutoPublish("v1", "git@git.example.com:team/keys.git", localStorage);
    writeGitSelection("v1", ["v1:a"], localStorage);
    await p.configureGitRepository("v1", " https://git.example.com/other.git ");
    expect(calls.at(-1)).toEqual({ method: "ConfigureGitPublicKeys", args: ["v1", " https://git.example.com/other.git "] });
    expect(p.repository("v1")).toBe("https://git.example.com/other.git");
    expect(autoPublishUrl("v1", localStorage)).toBeNull();
    expect(readGitSelection("v1", localStorage)).toBeNull();
    selected = "v2";
    await expect(p.configureGitRepository("v1", "")).rejects.toThrow("Vault nicht entsperrt.");
  });

  it("reports a failure, and passes it on only when announcing", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    answers.SyncGitPublicKeys = () => Promise.reject(new Error("git public keys: push failed: exit status 1"));
    await p.syncGitRepo("v1", { selection: ["v1:a"] });
    await expect(p.syncGitRepo("v1", { selection: ["v1:a"], announce: true })).rejects.toThrow("push failed");
    expect(statuses).toEqual([
      ["Git-Abgleich fehlgeschlagen: git public keys: push failed: exit status 1", true],
      ["Git-Abgleich fehlgeschlagen: git public keys: push failed: exit status 1", true],
    ]);
  });
});

describe("the dialog", () => {
  const buttonsOf = () =>
    Object.fromEntries(
      Array.from(document.querySelectorAll<HTMLButtonElement>(".gitpub-buttons button")).map((b) => [b.textContent, b]),
    );

  it("starts editing without a URL, saves it and switches to the summary", async () => {
    answers.GitPublicKeysRepo = () => "";
    const p = publisher();
    await p.loadRepository("v1");
    const dialog = openGitPublishDialog(document.body, p, { id: "v1", name: "Prod" });
    const field = document.querySelector<HTMLInputElement>(".gitpub-url")!;
    expect(document.activeElement).toBe(field);
    let b = buttonsOf();
    expect(Object.keys(b)).toEqual(["Testen", "Synchronisieren", "Speichern"]);
    expect([b.Testen!.disabled, b.Synchronisieren!.disabled, b.Speichern!.disabled]).toEqual([true, true, true]);
    field.value = "  git@git.example.com:team/keys.git ";
    field.dispatchEvent(new Event("input"));
    expect([b.Testen!.disabled, b.Speichern!.disabled]).toEqual([false, false]);
    b.Speichern!.click();
    await tick();
    await tick();
    expect(calls.at(-1)).toEqual({ method: "ConfigureGitPublicKeys", args: ["v1", "git@git.example.com:team/keys.git"] });
    expect(document.querySelector(".gitpub-status")!.textContent).toBe("Repository gespeichert.");
    expect(document.querySelector(".gitpub-repo")!.textContent).toBe("keys");
    expect(document.querySelector(".gitpub-empty")!.textContent).toBe("In diesem Vault sind keine öffentlichen Schlüssel verfügbar.");
    b = buttonsOf();
    expect(Object.keys(b)).toEqual(["Testen", "Synchronisieren", "Bearbeiten"]);
    dialog.close();
    expect(dialog.isOpen).toBe(false);
  });

  it("publishes the checked keys and shows failures of bound methods and of the page apart", async () => {
    const p = publisher();
    await p.loadRepository("v1");
    p.keychainLoaded("v1", [key("a", "web"), key("b", "db")]);
    writeGitSelection("v1", ["v1:b"], localStorage);
    openGitPublishDialog(document.body, p, { id: "v1", name: "Prod" });
    const boxes = Array.from(document.querySelectorAll<HTMLInputElement>(".gitpub-key input"));
    expect(boxes.map((x) => [x.dataset.key, x.checked])).toEqual([
      ["v1:a", false],
      ["v1:b", true],
    ]);
    boxes[0]!.click();
    buttonsOf().Synchronisieren!.click();
    await tick();
    await tick();
    expect(calls.at(-1)).toEqual({ method: "SyncGitPublicKeys", args: ["v1", ["v1:a", "v1:b"], []] });
    expect(document.querySelector(".gitpub-status")!.textContent).toBe("Öffentliche Schlüssel abgeglichen.");

    answers.TestGitPublicKeysRepo = () => Promise.reject(new Error("git public keys: remote unavailable: exit status 128"));
    buttonsOf().Testen!.click();
    await tick();
    await tick();
    const status = document.querySelector(".gitpub-status")!;
    expect(status.textContent).toBe("git public keys: remote unavailable: exit status 128");
    expect(status.classList.contains("error")).toBe(true);

    selected = "v2";
    buttonsOf().Synchronisieren!.click();
    await tick();
    expect(status.textContent).toBe("Error: Vault nicht entsperrt.");
  });
});
