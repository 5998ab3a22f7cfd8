// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { KnownHostsRubric, logDuration, logStatus } from "./rubrics";

describe("session log", () => {
  const start = "2025-03-01T10:00:00Z";
  const at = (s: number) => new Date(Date.parse(start) + s * 1000).toISOString();
  it.each([
    [0, "0 s"],
    [59, "59 s"],
    [59.6, "1 min"],
    [3599, "59 min"],
    [3600, "1 h 0 min"],
    [3660, "1 h 1 min"],
    [-5, "0 s"],
  ])("%f seconds read %s", (s, text) => {
    expect(logDuration(start, at(s), 0)).toBe(text);
  });

  it("counts a running session up to now and has no duration without a start", () => {
    expect(logDuration(start, undefined, Date.parse(start) + 90_000)).toBe("1 min");
    expect(logDuration("", undefined, 0)).toBe("—");
    expect(logDuration("garbage", at(3), 0)).toBe("—");
  });

  it.each([
    ["connected", "Verbunden"],
    ["connection-lost", "Verbindung verloren"],
    ["closed", "Beendet"],
  ])("%s reads %s", (result, text) => {
    expect(logStatus(result)).toBe(text);
  });
});

describe("known hosts", () => {
  it("cannot forget a hashed entry and names the real file", () => {
    const root = document.createElement("div");
    const forgotten: string[] = [];
    const rubric = new KnownHostsRubric(root, (h) => forgotten.push(h));
    rubric.update(
      [
        { hosts: ["|1|abc"], marker: "", keyType: "ssh-ed25519", fingerprint: "SHA256:a", hashed: true },
        { hosts: ["db", "10.0.0.1"], marker: "@revoked", keyType: "ssh-rsa", fingerprint: "SHA256:b", hashed: false },
      ],
      "",
      "/data/moved/known_hosts",
    );
    const buttons = [...root.querySelectorAll<HTMLButtonElement>(".rubric-card-action")];
    expect(buttons[0]!.disabled).toBe(true);
    expect(buttons[0]!.title).toBe("Gehashter Eintrag — bitte in /data/moved/known_hosts entfernen");
    expect(root.querySelectorAll(".rubric-card-title")[1]!.textContent).toBe("@revoked db, 10.0.0.1");
    buttons[1]!.click();
    expect(forgotten).toEqual(["db"]);
  });
});
