// The activity overlay's page: the small always-on-top window that lists what
// the main window is doing. It shares the main page's runtime bundle, so it
// reaches the back end over the same kind of connection, and its language
// follows the one the main window stored.

import { ActivityOverlaySnapshot, OpenActivityTarget, setBoundCaller } from "./core/bindings.gen";
import { initLocale } from "./core/i18n";
import { call, eventsReady, keepAbove, moveTo, onEvent, quit, setSize, startDrag } from "./core/runtime";
import { ActivityOverlay, playCompletionTone } from "./overlay/activityoverlay";

setBoundCaller((method, args) => call(method, ...args));
const locale = initLocale(document);
const root = document.getElementById("overlay");
if (root) {
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {
    storage = null;
  }
  const overlay = new ActivityOverlay(root, {
    snapshot: ActivityOverlaySnapshot,
    openTarget: OpenActivityTarget,
    keepAbove,
    setSize,
    moveTo,
    quit,
    storage,
    locale,
    playTone: () => playCompletionTone(window),
  });
  // The header is the window's drag area; its buttons are not.
  root.addEventListener("mousedown", (ev) => {
    const el = ev.target as HTMLElement | null;
    if (ev.button === 0 && el?.closest(".overlay-header") && !el.closest("button")) startDrag();
  });
  // The shell tells where the window is whenever it moved.
  onEvent("window:position", (data) => {
    const at = data as { x?: unknown; y?: unknown } | null;
    if (typeof at?.x === "number" && typeof at.y === "number") overlay.rememberPosition(at.x, at.y);
  });
  overlay.start(window.screen.availWidth || window.screen.width);
}
// The window stays hidden until the page says it is ready.
eventsReady();
