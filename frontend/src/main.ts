// The main window's page.

import * as bindings from "./core/bindings.gen";
import { Controller } from "./controller";
import * as runtime from "./core/runtime";

bindings.setBoundCaller((method, args) => runtime.call(method, ...args));

const controller = new Controller(window, runtime, bindings, bindings);
controller.start().catch((err: unknown) => {
  console.error(err);
});
