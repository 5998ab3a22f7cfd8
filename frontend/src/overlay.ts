// The activity overlay's page: the small always-on-top window that lists what
// the main window is doing. It shares the main page's runtime bundle, so it
// reaches the back end over the same kind of connection, and its language
// follows the one the main window stored.

import { initLocale } from "./core/i18n";
import "./core/runtime";

initLocale(document);
