// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConnectionWizard, wizardSteps, wizardTitle, type WizardResult, type WizardSeed } from "./wizard";

describe("wizardSteps", () => {
  it.each<[WizardSeed, string[]]>([
    [{ host: "h" }, ["user", "port", "auth", "secret"]],
    [{ host: "h", user: "root", port: 22 }, ["auth", "secret"]],
    [{ host: "h", user: "  ", port: 2200 }, ["user", "auth", "secret"]],
    [{ host: "h", user: "root", port: 22, authType: "key" }, ["secret"]],
    [{ host: "h", user: "root", authType: "password", onlySecret: true }, ["secret"]],
    [{ host: "h", user: "", authType: "password", onlySecret: true }, ["user", "port", "secret"]],
    [{ host: "h", user: "root", onlySecret: true }, ["port", "auth", "secret"]],
  ])("%j", (seed, want) => {
    expect(wizardSteps(seed)).toEqual(want);
  });

  it("titles with the known parts", () => {
    expect(wizardTitle({ host: "h" })).toBe("h");
    expect(wizardTitle({ host: "h", user: "u", port: 22 })).toBe("u@h");
    expect(wizardTitle({ host: "h", user: "u", port: 2200 })).toBe("u@h:2200");
  });
});

function wizard(deviceUser = "alice") {
  const onComplete = vi.fn<(r: WizardResult) => void>();
  const onCancel = vi.fn();
  const w = new ConnectionWizard(document.body, { onComplete, onCancel }, deviceUser);
  const $ = <T extends Element>(s: string) => document.querySelector<T>(s)!;
  const next = () => $<HTMLButtonElement>(".wizard-next").click();
  return { w, onComplete, onCancel, $, next };
}

afterEach(() => {
  document.body.replaceChildren();
  localStorage.clear();
});

describe("ConnectionWizard", () => {
  it("walks user, port, auth and password, and hands the answers over", () => {
    const { w, onComplete, $, next } = wizard();
    w.start({ host: "10.0.0.5" });
    expect($(".wizard-question").textContent).toBe("Mit welchem Benutzer?");
    expect([...document.querySelectorAll(".wizard-choice")].map((b) => b.textContent)).toEqual(["root", "Gerätebenutzer · alice"]);
    next();
    expect($(".wizard-question").textContent).toBe("Mit welchem Benutzer?");
    $<HTMLButtonElement>(".wizard-choice").click();
    expect($(".wizard-question").textContent).toBe("Über welchen Port?");
    $<HTMLInputElement>(".wizard-step input").value = "";
    next();
    expect($(".wizard-question").textContent).toBe("Wie anmelden?");
    next();
    expect($(".wizard-question").textContent).toBe("Welches Passwort?");
    expect($(".wizard-next").textContent).toBe("Verbinden");
    $<HTMLInputElement>(".wizard-step input").value = "s3cret";
    next();
    expect(onComplete).toHaveBeenCalledWith({
      host: "10.0.0.5",
      port: "22",
      user: "root",
      authType: "password",
      password: "s3cret",
      keyPath: "",
      passphrase: "",
      agentFingerprint: "",
    });
    expect($<HTMLButtonElement>(".wizard-next").disabled).toBe(true);
    w.setError("Fehler: nope");
    expect($<HTMLInputElement>(".wizard-step input").value).toBe("");
    expect($(".wizard-error").textContent).toBe("Fehler: nope");
    expect($<HTMLButtonElement>(".wizard-next").disabled).toBe(false);
  });

  it.each(["0", "65536", "22a"])("refuses port %j", (port) => {
    const { w, $, next } = wizard();
    w.start({ host: "h", user: "u" });
    $<HTMLInputElement>(".wizard-step input").value = port;
    next();
    expect($(".wizard-port-error").textContent).toBe(`Ungültiger Port: ${port}`);
    expect($(".wizard-question").textContent).toBe("Über welchen Port?");
  });

  it("offers the agent only while agent sign-in is on", () => {
    const { w, $ } = wizard();
    const options = () => [...$<HTMLSelectElement>(".wizard-step select").options].map((o) => o.value);
    w.start({ host: "h", user: "u", port: 22 });
    expect(options()).toEqual(["password", "key", "agent"]);
    localStorage.setItem("velmorane.ssh-agent.enabled.v1", "false");
    w.start({ host: "h", user: "u", port: 22 });
    expect(options()).toEqual(["password", "key"]);
  });

  it("reports a cancel on Escape and stays silent when closed by the road", () => {
    const { w, onCancel } = wizard();
    w.start({ host: "h" });
    w.close();
    expect(document.querySelector(".wizard")).toBeNull();
    expect(onCancel).not.toHaveBeenCalled();
    w.start({ host: "h" });
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(onCancel).toHaveBeenCalledOnce();
    expect(w.isOpen).toBe(false);
  });

  it("needs a key path on the key step", () => {
    const { w, onComplete, $, next } = wizard();
    w.start({ host: "h", user: "u", port: 22, authType: "key" });
    next();
    expect(onComplete).not.toHaveBeenCalled();
    $<HTMLInputElement>(".wizard-step input").value = " ~/.ssh/id ";
    next();
    expect(onComplete.mock.calls[0]![0]).toMatchObject({ authType: "key", keyPath: "~/.ssh/id", password: "" });
  });
});
