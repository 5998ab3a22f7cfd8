import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // Only for a test that hangs: on a busy machine a test whose own work
    // takes milliseconds can wait seconds for a core (and the page
    // environment for its start), which the default five seconds do not
    // cover.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
