// Builds dist/: the main page, the activity overlay's page and their bundles
// under content-hashed names.
// runtime, i18n, appearance, the dialog stack and the translator are
// bundles of their own that every page and every lazily loaded view imports
// by their hashed names, so the connection to the back end, the language
// state and the dialog stack exist once per page.
// Lazy bundles (with their style sheets) are built before the main bundle,
// which gets their hashed names as VELMORANE_LAZY_BUNDLES for its loader.

import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(root, "src");
const dist = path.join(root, "dist");
const assets = path.join(dist, "assets");

const common = {
  bundle: true,
  format: "esm",
  target: ["es2022"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  outdir: assets,
  entryNames: "[name]-[hash]",
  metafile: true,
  logLevel: "warning",
};

// Builds one entry and returns its output file name. `shared` maps the
// source of each shared bundle to its built file name.
async function bundle(name, entry, shared = new Map(), options = {}) {
  const result = await build({
    ...common,
    ...options,
    entryPoints: { [name]: path.join(src, entry) },
    plugins: [sharedBundles(shared)],
  });
  const outputs = Object.entries(result.metafile.outputs).filter(([, o]) => o.entryPoint);
  if (outputs.length !== 1) throw new Error(`${name}: expected one output`);
  const [file, output] = outputs[0];
  // A shared bundle compiled in twice would give the page two connections.
  for (const input of Object.keys(output.inputs)) {
    if (shared.has(path.resolve(root, input))) throw new Error(`${name}: ${input} was bundled in instead of imported`);
  }
  return path.basename(file);
}

// An import of a shared bundle's module, from whichever folder, points at
// the hashed bundle beside the importing one.
function sharedBundles(shared) {
  return {
    name: "shared-bundles",
    setup(b) {
      b.onResolve({ filter: /^\.\.?\// }, (args) => {
        const file = shared.get(`${path.resolve(args.resolveDir, args.path)}.ts`);
        return file ? { path: `./${file}`, external: true } : undefined;
      });
    },
  };
}

await rm(dist, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

// Modules that hold page-wide state (the language, the connection, the
// dialog stack, the translator's watched roots) exist once per page, however
// many bundles use them. Each is built after the ones it imports.
const sharedSources = {
  i18n: "core/i18n.ts",
  runtime: "core/runtime.ts",
  appearance: "terminal/appearance.ts",
  dialogs: "core/dialogs.ts",
  translator: "core/translator.ts",
};
const built = {};
const shared = new Map();
for (const [name, entry] of Object.entries(sharedSources)) {
  built[name] = await bundle(name, entry, shared);
  shared.set(path.join(src, entry), built[name]);
}

// Bundles the page loads on first use, each with its style sheets. xterm.js
// ships minified and goes in as shipped, not through a second minifier.
const lazy = {
  terminal: { entry: "terminal/terminal.ts", styles: ["terminal/terminal.css"], options: { minify: false } },
  terminalworkspace: { entry: "terminal/workspace/workspace.ts", styles: ["terminal/workspace/workspace.css"] },
  settingscard: { entry: "settings/settingscard.ts", styles: [] },
};
const manifest = {};
for (const [name, spec] of Object.entries(lazy)) {
  const script = await bundle(name, spec.entry, shared, spec.options);
  const styles = [];
  for (const sheet of spec.styles) styles.push(`/assets/${await bundle(name, sheet)}`);
  manifest[name] = { script: `/assets/${script}`, styles };
}

const main = await bundle("main", "main.ts", shared, { define: { VELMORANE_LAZY_BUNDLES: JSON.stringify(manifest) } });
const css = await bundle("main", "main.css");

const links = [
  ...Object.values(built).map((file) => `<link rel="modulepreload" href="/assets/${file}">`),
  `<link rel="stylesheet" href="/assets/${css}">`,
  `<script type="module" src="/assets/${main}"></script>`,
].join("\n    ");
const page = (await readFile(path.join(root, "index.html"), "utf8")).replace("<!-- assets -->", links);
await writeFile(path.join(dist, "index.html"), page);
const lazyFiles = Object.values(manifest).flatMap((b) => [b.script, ...b.styles].map((f) => path.basename(f)));
console.log(`dist: index.html, assets/${main}, ${Object.values(built).join(", ")}, ${css}, lazy ${lazyFiles.join(", ")}`);

// The activity overlay's page: its own script and style sheet over the same
// shared bundles as the main page.
async function buildOverlayPage() {
  const script = await bundle("overlay", "overlay.ts", shared);
  const style = await bundle("overlay", "overlay.css");
  const tags = [
    `<link rel="modulepreload" href="/assets/${built.runtime}">`,
    `<link rel="modulepreload" href="/assets/${built.i18n}">`,
    `<link rel="stylesheet" href="/assets/${style}">`,
    `<script type="module" src="/assets/${script}"></script>`,
  ].join("\n    ");
  const html = (await readFile(path.join(root, "overlay.html"), "utf8")).replace("<!-- assets -->", tags);
  await writeFile(path.join(dist, "overlay.html"), html);
  console.log(`dist: overlay.html, assets/${script}, ${style}`);
}
await buildOverlayPage();
