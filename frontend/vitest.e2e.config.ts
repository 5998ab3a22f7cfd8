import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";
import { waitLimitMs } from "./tests/e2e/limits";

// The end-to-end files run side by side: each starts its own back end with
// fresh folders, its peers on ports the system hands out and its own X
// server (-displayfd), so they share neither a port nor a display. A file
// mostly waits on its back end and browser, but a sanitized back end and
// a browser starting up fill a core: one file per core, at least two and
// at most six; VELMORANE_E2E_WORKERS sets another count.
const workers = Number(process.env.VELMORANE_E2E_WORKERS) || Math.max(2, Math.min(6, availableParallelism()));

export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    setupFiles: ["tests/e2e/setup.ts"],
    // A worker loads the browser driver once for all its files rather than
    // once per file; the files keep no state outside their own modules.
    isolate: false,
    // As many kept as may run: the pool ends a worker that falls idle while
    // others still run, and an idle timer that fires again during that
    // worker's teardown ends it twice, which rejects the teardown and takes
    // the whole run down with the files still running.
    maxWorkers: workers,
    minWorkers: workers,
    // Only for a test that hangs: each of its waits for an event has its
    // own limit, and a test waits for several.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // expect.poll waits for what the page shows; its default second is a
    // moment of wall-clock time, which a busy machine can outlast.
    expect: { poll: { timeout: waitLimitMs } },
  },
});
