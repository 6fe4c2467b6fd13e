// The requests column: composer, log list and detail pane, drawn from the
// store's logEntries, selectedEntryId and onlyRoute (and the selected route
// for the filter).
//
// Under load the "request" event comes in batches of hundreds; the entries
// of one batch join the log in one action, and the list is drawn once per
// animation frame (a timer stands in when frames are not running, e.g. a
// hidden window). Other changes (a selection, the filter) draw at once.
import "./requests.css";
import { call, on } from "./bridge.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { refreshRoutes, toastFailure } from "./operations.js";
import { refreshStatePanel } from "./editor_state.js";
import { initComposer } from "./requests_composer.js";
import { initLog, renderList } from "./requests_log.js";
import { initDetail, renderDetail } from "./requests_detail.js";

let frame = 0;
let timer = 0;

function flush() {
  if (frame) cancelAnimationFrame(frame);
  if (timer) clearTimeout(timer);
  frame = timer = 0;
  renderList(store.state);
  renderDetail(store.state);
}

function scheduleRender() {
  if (frame || timer) return;
  frame = requestAnimationFrame(flush);
  timer = setTimeout(flush, 250);
}

// Entries that arrive together (one batch of events) join in one action.
let arriving = [];
let arrivingDue = false;
function onRequestEvent(entry) {
  arriving.push(entry);
  if (arrivingDue) return;
  arrivingDue = true;
  queueMicrotask(() => {
    const batch = arriving;
    arriving = [];
    arrivingDue = false;
    addEntries(batch);
  });
}

let stateRefreshDue = false;
let routesDue = false;

/** "request" events: the entries join the log; the state panel and recorded routes follow. */
export function addEntries(entries) {
  actions.entriesAdded(entries);
  const selected = store.state.selectedRouteId;
  for (const entry of entries) {
    // One state-panel read per frame is enough, however many entries arrive.
    if (selected !== null && entry?.routeId === selected) stateRefreshDue = true;
    // Routes that recording made while passing requests through join the list.
    if (entry?.source === "upstream" && !routesDue && entry.logs?.some((l) => l.startsWith("recorded as route"))) {
      routesDue = true;
      setTimeout(() => {
        routesDue = false;
        refreshRoutes().catch(toastFailure);
      }, 100);
    }
  }
  if (stateRefreshDue) {
    requestAnimationFrame(() => {
      if (!stateRefreshDue) return;
      stateRefreshDue = false;
      refreshStatePanel();
    });
  }
}

/** Replays an entry; the new entry is selected. */
export async function replayEntry(id) {
  try {
    const entry = await call("Replay", id);
    if (entry && entry.id !== undefined) actions.selectEntry(entry.id);
  } catch (err) {
    toastFailure(err);
  }
}

/** The static route of a logged exchange, selected in the editor. */
export async function recordEntry(id) {
  try {
    const saved = await call("RecordEntry", id);
    await refreshRoutes();
    actions.selectRoute(saved.route.id);
    actions.toast(`Recorded as route "${saved.route.name}"`);
  } catch (err) {
    toastFailure(err);
  }
}

function render(s, prev) {
  const routeMatters = s.onlyRoute && s.selectedRouteId !== prev.selectedRouteId;
  const now = s.selectedEntryId !== prev.selectedEntryId || s.onlyRoute !== prev.onlyRoute || routeMatters ||
    s.info !== prev.info || (s.logEntries !== prev.logEntries && s.logEntries.length === 0);
  if (now) flush();
  else if (s.logEntries !== prev.logEntries) scheduleRender();
}

export function initRequests() {
  initComposer();
  initLog();
  initDetail();
  on("request", onRequestEvent);
  store.subscribe(render);
  flush();
}
