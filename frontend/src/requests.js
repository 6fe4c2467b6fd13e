// The requests column: composer, log list and detail pane.
//
// Under load the "request" event comes in batches of hundreds; each entry
// only joins logEntries, and the column is drawn once per animation frame
// (a timer stands in when frames are not running, e.g. a hidden window).
import "./requests.css";
import { call, on } from "./bridge.js";
import { page, state, errorText } from "./state.js";
import { authHeaderLine } from "./requests_format.js";
import { initComposer, fillComposer } from "./requests_composer.js";
import { initLog, renderList } from "./requests_log.js";
import { initDetail, renderDetail } from "./requests_detail.js";

const maxEntries = 300;

let frame = 0;
let timer = 0;
let stateRefreshDue = false;

function flush() {
  if (frame) cancelAnimationFrame(frame);
  if (timer) clearTimeout(timer);
  frame = timer = 0;
  renderLog();
  if (stateRefreshDue) {
    stateRefreshDue = false;
    page.refreshStatePanel();
  }
}

function scheduleRender() {
  if (frame || timer) return;
  frame = requestAnimationFrame(flush);
  timer = setTimeout(flush, 250);
}

/** A "request" event: the entry joins the log; drawing waits for the next frame. */
function addEntry(entry) {
  if (!entry || typeof entry !== "object") return;
  // At start-up the same entry can come both in GetLog's answer and as an
  // event; ids are unique, and a repeat is near the end.
  const list = state.logEntries;
  for (let i = list.length - 1; i >= 0; i--) if (list[i].id === entry.id) return;
  state.logEntries.push(entry);
  if (state.logEntries.length > maxEntries) state.logEntries.splice(0, state.logEntries.length - maxEntries);
  // One state-panel read per frame is enough, however many entries arrive.
  if (state.selectedRouteId !== null && entry.routeId === state.selectedRouteId) stateRefreshDue = true;
  if (entry.source === "upstream" && !routesDue && entry.logs?.some((l) => l.startsWith("recorded as route"))) {
    routesDue = true;
    setTimeout(refreshRoutes, 100);
  }
  scheduleRender();
}

function renderLog() {
  renderList();
  renderDetail();
}

function selectEntry(id) {
  state.selectedEntryId = id;
  renderLog();
}

// The static route of a logged exchange, selected in the editor.
async function recordEntry(id) {
  try {
    const saved = await call("RecordEntry", id);
    state.savedRoutes = (await call("ListRoutes")) ?? [];
    page.selectRoute(saved.route.id);
    page.showToast(`Recorded as route "${saved.route.name}"`);
  } catch (err) {
    page.showToast(errorText(err), true);
  }
}

// Routes that recording made while passing requests through join the list.
let routesDue = false;
async function refreshRoutes() {
  routesDue = false;
  try {
    state.savedRoutes = (await call("ListRoutes")) ?? [];
    page.renderRouteList();
  } catch (err) {
    page.showToast(errorText(err), true);
  }
}

async function replayEntry(id) {
  try {
    const entry = await call("Replay", id);
    if (entry && entry.id !== undefined) selectEntry(entry.id);
  } catch (err) {
    page.showToast(errorText(err), true);
  }
}

export function initRequests() {
  initComposer();
  initLog();
  initDetail();
  Object.assign(page, { addEntry, renderLog, fillComposer, replayEntry, recordEntry, selectEntry, authHeaderLine });
  on("request", (entry) => page.addEntry(entry));
  renderLog();
}
