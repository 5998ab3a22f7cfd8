// Runs around every end-to-end file: whatever the file's tests started and
// did not end (a test that failed half-way, the shared account double) ends
// with the file.
import { afterAll } from "vitest";
import { endSharedDouble } from "./harness";
import { stopAllOwned } from "./processes";

afterAll(async () => {
  await endSharedDouble();
  await stopAllOwned();
});
