// Loads the bundles the page needs only on first use (the terminal, the
// terminal workspace, the settings card) with their style sheets. One load
// per bundle at a time; a failed load rejects its callers and the next
// request tries again.

export interface LazyBundle {
  script: string;
  styles: string[];
}

// Filled in by the build with the bundles' hashed names.
declare const VELMORANE_LAZY_BUNDLES: Record<string, LazyBundle> | undefined;

export interface BundleModules {
  terminal: typeof import("../terminal/terminal");
  terminalworkspace: typeof import("../terminal/workspace/workspace");
  settingscard: typeof import("../settings/settingscard");
}

export type ModuleImporter = (url: string) => Promise<unknown>;
export type StyleLoader = (url: string) => Promise<void>;

export function createBundleLoader(
  manifest: Record<string, LazyBundle>,
  importModule: ModuleImporter,
  loadStyle: StyleLoader,
): (name: string) => Promise<unknown> {
  const loads = new Map<string, Promise<unknown>>();
  const failures = new Map<string, number>();
  return (name) => {
    const running = loads.get(name);
    if (running) return running;
    const load = (async () => {
      const bundle = Object.hasOwn(manifest, name) ? manifest[name] : undefined;
      if (!bundle) throw new Error(`bundle ${name}: not part of this build`);
      await Promise.all(bundle.styles.map(loadStyle));
      // A browser may remember a failed module fetch by its address; a retry
      // asks under another one (the server ignores the query).
      const failed = failures.get(name) ?? 0;
      return importModule(failed === 0 ? bundle.script : `${bundle.script}?retry=${failed}`);
    })();
    loads.set(name, load);
    load.catch(() => {
      loads.delete(name);
      failures.set(name, (failures.get(name) ?? 0) + 1);
    });
    return load;
  };
}

// Resolves once the style sheet has loaded; a failed one is removed, so that
// a retry adds it afresh.
export function linkStyle(doc: Document): StyleLoader {
  return (url) =>
    new Promise((resolve, reject) => {
      const existing = doc.head.querySelector<HTMLLinkElement>(`link[rel="stylesheet"][href="${CSS.escape(url)}"]`);
      if (existing?.sheet) return resolve();
      existing?.remove();
      const link = doc.createElement("link");
      link.rel = "stylesheet";
      link.href = url;
      link.onload = () => resolve();
      link.onerror = () => {
        link.remove();
        reject(new Error(`style sheet ${url} did not load`));
      };
      doc.head.append(link);
    });
}

const load = createBundleLoader(
  typeof VELMORANE_LAZY_BUNDLES === "undefined" ? {} : VELMORANE_LAZY_BUNDLES,
  (url) => import(/* @vite-ignore */ url),
  (url) => linkStyle(document)(url),
);

export function loadBundle<N extends keyof BundleModules>(name: N): Promise<BundleModules[N]> {
  return load(name) as Promise<BundleModules[N]>;
}
