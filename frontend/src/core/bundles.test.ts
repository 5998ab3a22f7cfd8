import { describe, expect, it } from "vitest";
import { createBundleLoader } from "./bundles";

const manifest = {
  terminal: { script: "/assets/terminal-H.js", styles: ["/assets/terminal-H.css"] },
};

describe("lazy bundle loader", () => {
  it("loads a bundle once, its style sheet first, for every caller at once", async () => {
    const log: string[] = [];
    const load = createBundleLoader(
      manifest,
      async (url) => {
        log.push(`import ${url}`);
        return { url };
      },
      async (url) => void log.push(`style ${url}`),
    );
    const [a, b] = await Promise.all([load("terminal"), load("terminal")]);
    expect(a).toBe(b);
    expect(await load("terminal")).toBe(a);
    expect(log).toEqual(["style /assets/terminal-H.css", "import /assets/terminal-H.js"]);
  });

  it("rejects every waiting caller of a failed load, and the next request tries again", async () => {
    const imports: string[] = [];
    let styleFails = true;
    let importFails = true;
    const load = createBundleLoader(
      manifest,
      async (url) => {
        imports.push(url);
        if (importFails) throw new Error("network down");
        return "module";
      },
      async () => {
        if (styleFails) throw new Error("style sheet did not load");
      },
    );
    const first = [load("terminal"), load("terminal")];
    for (const p of first) await expect(p).rejects.toThrow("style sheet did not load");
    expect(imports).toEqual([]);
    styleFails = false;
    await expect(load("terminal")).rejects.toThrow("network down");
    importFails = false;
    await expect(load("terminal")).resolves.toBe("module");
    // Retries ask under a fresh address: a browser may keep a failed module.
    expect(imports).toEqual(["/assets/terminal-H.js?retry=1", "/assets/terminal-H.js?retry=2"]);
  });

  it("refuses a bundle the build does not have", async () => {
    const load = createBundleLoader(manifest, async () => ({}), async () => {});
    await expect(load("toString")).rejects.toThrow("bundle toString: not part of this build");
  });
});
