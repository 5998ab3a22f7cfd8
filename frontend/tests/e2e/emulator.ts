// A page that holds one terminal view with a real emulator and no back end:
// tests write scripted escape sequences straight into it and read what the
// emulator and the view made of them.

import { createServer, type Server } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { collectProblems, pageScript, withoutWebGL } from "./harness";

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");

// The terminal bundle's style sheet, as the page loads it with it.
async function buildStyles(): Promise<string> {
  const out = await build({
    entryPoints: [path.join(src, "terminal/terminal.css")],
    bundle: true,
    write: false,
    outdir: "/out",
  });
  return out.outputFiles.map((f) => f.text).join("\n");
}

// Built once per test file.
let built: Promise<{ styles: string; script: string }> | null = null;
function assets(): Promise<{ styles: string; script: string }> {
  built ??= Promise.all([buildStyles(), pageScript(`export * from "./terminal/terminal";`, "velm_term")]).then(([styles, script]) => ({ styles, script }));
  return built;
}

export interface EmulatorPage {
  page: Page;
  problems: string[];
  close(): Promise<void>;
}

const html = "<!doctype html><html><body style='margin:0'><div id='host' style='width:800px;height:400px'></div></body></html>";

// The page comes from loopback: Chromium lets a page reach loopback sockets
// only from a loopback origin.
async function servePage(): Promise<{ url: string; server: Server }> {
  const server = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(html);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}/`, server };
}

// A page with the terminal module loaded and a 800×400 host for views.
export async function emulatorPage(browser: Browser): Promise<EmulatorPage> {
  const page = await browser.newPage({ viewport: { width: 900, height: 560 } });
  const problems: string[] = [];
  collectProblems(page, problems);
  await withoutWebGL(page);
  const { url, server } = await servePage();
  await page.goto(url);
  const { styles, script } = await assets();
  await page.addStyleTag({ content: styles });
  await page.evaluate(script);
  return {
    page,
    problems,
    close: async () => {
      await page.close();
      await new Promise<void>((r) => server.close(() => r()));
    },
  };
}

// A fresh view as `window.view`, in place of the last one, with its
// clipboard writes collected in `window.copied`.
export async function newView(page: Page, appearance?: unknown): Promise<void> {
  await page.evaluate((look) => {
    const w = window as unknown as Record<string, any>;
    w.view?.dispose();
    document.querySelectorAll(".terminal-command-block-menu").forEach((m) => m.remove());
    const host = document.getElementById("host")!;
    host.replaceChildren();
    w.copied = [];
    const clipboard = { readText: async () => "", writeText: async (t: string) => void w.copied.push(t) };
    w.view = new w.velm_term.TerminalSession(() => {}, clipboard, null, look ?? undefined);
    w.view.open(host);
  }, appearance ?? null);
}

// Writes to the emulator and resolves once it has parsed the bytes.
export function write(page: Page, text: string): Promise<void> {
  return page.evaluate((t) => new Promise<void>((resolve) => (window as any).view.term.write(t, resolve)), text);
}

// The emulator's normal buffer, one string per line, trailing blanks cut.
export function bufferLines(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const buf = (window as any).view.term.buffer.normal;
    const lines: string[] = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true).trimEnd());
    while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
    return lines;
  });
}

// Lets the emulator draw what was written.
export function painted(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}
