// The page. One store (store.js) holds its state; named actions
// (actions.js) change it; each part draws from it: the frame (top bar,
// banner, toast, keys), the layout of the three columns, the route list,
// the route editor, the requests column (composer, log, detail) and the
// settings dialog. operations.js holds the flows that call the
// application and hand the answers to the actions.
import "./style.css";
import { initFrame, listenerUrl } from "./frame.js";
import { initLayout } from "./layout.js";
import { initRouteList } from "./route_list.js";
import { initEditor } from "./editor.js";
import { initRequests, addEntries } from "./requests.js";
import { fillComposer } from "./requests_composer.js";
import { initSettings } from "./settings.js";
import { initOperations, startUp } from "./operations.js";
import { store } from "./store.js";
import { actions } from "./actions.js";

initLayout();
initFrame();
initRouteList();
initEditor();
initRequests();
initSettings();
initOperations();
// Tests set this flag before the page loads to reach the page's state.
if (globalThis.__tavolinExpose) {
  globalThis.__tavolin = {
    // Reads go to the state of the moment; writes change nothing (only actions do).
    state: new Proxy({}, { get: (_, key) => store.state[key], set: () => true }),
    store,
    actions,
    page: {
      selectRoute: (id) => actions.selectRoute(id),
      addEntry: (entry) => addEntries([entry]),
      listenerUrl: (scheme) => listenerUrl(scheme),
      fillComposer: () => fillComposer(),
      renderLog: () => {},
    },
  };
}
startUp();
