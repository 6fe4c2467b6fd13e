// The page's state, held in memory for the life of the page (only `layout`
// is stored, under "tavolin.layout"), and the operations the page's parts
// offer each other. Each part fills in its operations in `page` when it
// starts (frame.js, editor.js, requests.js); the others call them through
// `page`, never by importing each other, so the parts stay independent.

export const state = {
  info: null, // the last Info record (GetInfo), null until start-up fetched it
  savedRoutes: [], // as ListRoutes last listed them
  drafts: new Map(), // route id -> editable copy of the route
  editorStates: new Map(), // route id -> CodeMirror EditorState
  selectedRouteId: null,
  logEntries: [], // oldest first, at most 300
  selectedEntryId: null,
  urlTyped: false,
  layout: {}, // "left", "right", "log": pane sizes in CSS pixels
};

const noop = () => {};

/** Operations of the page's parts; each part replaces its own. */
export const page = {
  // frame.js
  showToast: noop, // (text, isError)
  selectRoute: noop, // (id | null)
  renderRouteList: noop,
  listenerUrl: () => null, // (scheme) -> "http://127.0.0.1:8787" | null
  drawListeners: noop,
  // editor.js
  showRoute: noop, // (draft | null): fills the editor column for a selected route (or the empty text)
  rememberEditorState: noop, // (id): keeps the shown editor state under id
  disarmDelete: noop,
  runCheck: noop,
  saveSelectedRoute: noop, // (replay: boolean)
  isDirty: () => false, // (id)
  refreshStatePanel: noop,
  // requests.js
  renderLog: noop,
  fillComposer: noop,
  replayEntry: noop, // (id)
  selectEntry: noop, // (id)
  addEntry: noop, // (entry): a "request" event
  authHeaderLine: () => "", // (auth)
};

/** The text of a failed call: its message when it has one. */
export function errorText(err) {
  return err && typeof err === "object" && "message" in err ? String(err.message) : String(err);
}

/** The route as the page shows it: its draft when there is one. */
export function shownRoute(id) {
  return state.drafts.get(id) ?? state.savedRoutes.find((r) => r.id === id) ?? null;
}

/** The draft of a route, made from its saved record on first use; null when there is no such route. */
export function draftOf(id) {
  if (id === null || id === undefined) return null;
  let d = state.drafts.get(id);
  if (d) return d;
  const saved = state.savedRoutes.find((r) => r.id === id);
  if (!saved) return null;
  d = draftFrom(saved);
  state.drafts.set(id, d);
  return d;
}

/** A draft of a saved route: missing type "", missing status 0, auth copied (missing: empty type). */
export function draftFrom(saved) {
  return {
    ...saved,
    type: saved.type ?? "",
    status: saved.status ?? 0,
    auth: saved.auth ? { ...saved.auth } : { type: "" },
  };
}
