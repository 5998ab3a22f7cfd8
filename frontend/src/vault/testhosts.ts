// Saved hosts for the tests: a password host of root on port 22 unless the
// test says otherwise.

import type { SavedHost } from "../core/bindings.gen";

export function savedHost(over: Partial<SavedHost> & Pick<SavedHost, "uuid" | "label" | "host">): SavedHost {
  return {
    vaultId: "v",
    port: 22,
    user: "root",
    authType: "password",
    group: "",
    hasSecret: true,
    keyPath: "",
    useLocalKeyPath: false,
    useAgent: false,
    forwardAgent: false,
    ...over,
  };
}
