import { defineConfig } from "vitest/config";

// The end-to-end tests start the real back end and a browser each; one file
// at a time keeps them from competing for the machine.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
