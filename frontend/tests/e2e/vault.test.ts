import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, startBackend, type Backend } from "./harness";

let browser: Browser;
let backend: Backend | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await backend?.stop();
  backend = null;
});

describe("vault methods through the page", () => {
  it("finds the seeded QA vault and keeps hosts, snippets and history", async () => {
    backend = await startBackend(["--qa"]);
    const page = await browser.newPage();
    await page.goto(backend.url);
    await page.locator("#shell > #status").waitFor({ state: "attached" });
    const runtimeURL = await page.locator('link[rel="modulepreload"][href*="/runtime-"]').getAttribute("href");
    // Sent as text: the test runner would rewrite a dynamic import in a function.
    const out = (await page.evaluate(`(async () => {
      const runtime = await import(${JSON.stringify(runtimeURL)});
      const settle = (p) => p.then((result) => ({ result }), (e) => ({ error: e.message }));
      const master = await settle(runtime.call("Master"));
      const vaults = await runtime.call("Vaults");
      const vaultId = vaults[0].id;
      const saved = await settle(runtime.call("SaveHost", { vaultId, host: "db1", user: "root", password: "pw", wireGuardPath: null }));
      const refused = await settle(runtime.call("SaveHost", { vaultId, host: "db1\\nProxyCommand x", user: "root" }));
      const snippet = await settle(runtime.call("SavePortableRecord", vaultId, "snippet", "s1", JSON.stringify({ id: "s1", name: "Liste", command: "ls" })));
      return {
        master,
        vaults,
        saved,
        refused,
        snippet,
        hosts: await settle(runtime.call("Hosts", vaultId)),
        snippets: await settle(runtime.call("PortableRecords", vaultId, "snippet")),
        history: await settle(runtime.call("ConnectHistory")),
        lockAfter: await settle(runtime.call("LockAfterSeconds")),
      };
    })()`)) as Record<string, any>;

    expect(out.master.result).toMatchObject({ configured: true, unlocked: true, accountConfigured: false });
    expect(out.vaults).toEqual([expect.objectContaining({ name: "QA-Projektlabor", unlocked: true, masterBacked: false })]);
    expect(out.saved.result).toMatchObject({ label: "root@db1", port: 22, hasSecret: true, group: "" });
    expect(out.saved.result).not.toHaveProperty("password");
    expect(out.refused).toEqual({ error: "save host: host must not contain control characters" });
    expect(out.snippet).toEqual({ result: null });
    expect(out.hosts.result).toHaveLength(1);
    expect(out.snippets.result).toEqual([{ id: "s1", data: JSON.stringify({ id: "s1", name: "Liste", command: "ls" }) }]);
    expect(out.history).toEqual({ result: null });
    expect(out.lockAfter.result).toBe(300);
  });
});
