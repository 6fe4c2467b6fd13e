// The page's one store. Everything the page shows comes from `store.state`,
// which changes only through the named actions of actions.js; each part
// (frame, route list, editor, requests, settings) subscribes and redraws
// what changed. The state object is replaced, never changed in place, so a
// part finds what changed by comparing references with the previous state.
//
// Only `layout` outlives the page (local storage "tavolin.layout").

/** The number of log entries the page keeps: the newest ones. */
export const LOG_CAP = 300;

/** The state of a page that has fetched nothing yet. */
export function initialState() {
  return {
    info: null, // the last Info record (GetInfo), null until start-up fetched it
    savedRoutes: [], // as ListRoutes last listed them; an entry is replaced by what SaveRoute returns
    drafts: new Map(), // route id -> editable copy of the route (a new object after every edit)
    editorStates: new Map(), // route id -> CodeMirror EditorState, kept while another route is shown
    routeProblems: new Map(), // route id -> why its saved script does not compile (requests get a 500)
    selectedRouteId: null,
    routeFilter: "", // the text of the filter box above the route list
    logEntries: [], // oldest first, at most LOG_CAP
    selectedEntryId: null,
    onlyRoute: false, // the log shows only the selected route's entries
    urlTyped: false, // the user typed the composer's URL: selections no longer fill it
    layout: {}, // "left", "right", "log": pane sizes in CSS pixels
    settingsOpen: false,
    connected: true, // false while the application does not answer
    toast: null, // { seq, text, kind: "" | "error" | "warn", summary?, lines? }
  };
}

/**
 * A store: `state`, `update(name, change)` where change(state) returns the
 * fields to replace (or null for no change), and `subscribe(fn)`, where
 * fn(state, prev, name) runs after every change. An update made while
 * subscribers run is applied at once and announced after the current one,
 * so every subscriber sees the changes in order.
 */
export function createStore(initial) {
  let state = initial;
  const subscribers = new Set();
  const queue = [];
  let announcing = false;
  return {
    get state() {
      return state;
    },
    update(name, change) {
      const patch = change(state);
      if (!patch) return;
      const prev = state;
      state = { ...prev, ...patch };
      queue.push([state, prev, name]);
      if (announcing) return;
      announcing = true;
      try {
        while (queue.length) {
          const [next, before, action] = queue.shift();
          for (const fn of subscribers) fn(next, before, action);
        }
      } finally {
        announcing = false;
        queue.length = 0;
      }
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

/** The page's store. */
export const store = createStore(initialState());
