// The page: one frame (top bar, route list, toasts, keys), the layout of
// its three columns, the route editor, and the requests column (composer,
// log, detail). Each part builds its own region of index.html and offers
// its operations to the others through `page` (state.js).
import "./style.css";
import { initFrame, startUp } from "./frame.js";
import { initLayout } from "./layout.js";
import { initEditor } from "./editor.js";
import { initRequests } from "./requests.js";
import { initSettings } from "./settings.js";
import { state, page } from "./state.js";

initLayout();
initFrame();
initEditor();
initRequests();
initSettings();
// Tests set this flag before the page loads to reach the page's state.
if (globalThis.__tavolinExpose) globalThis.__tavolin = { state, page };
startUp();
