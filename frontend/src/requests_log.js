// The header line and the log list. The list holds up to 300 entries but
// draws only the rows in view (rows have one fixed height), so a flood of
// traffic costs a few dozen rows per frame whatever the log holds. Rows are
// built once per entry (entries never change; a WebSocket connection's is
// replaced by its newer versions, and so is its row) and kept while in view.
// The list is a list box: rows are its options, the arrow keys move the
// selection (scrolling the row into view and drawing it when it was not).
import { call } from "./bridge.js";
import { el, byId } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { toastFailure } from "./operations.js";
import { listenerUrl } from "./frame.js";
import { statusClass, durationText } from "./requests_format.js";

const rowHeight = 25; // px, as in requests.css
const overscan = 10; // rows drawn beyond each edge of the view

let list, onlyRoute, emptyLine, sheet;
let shown = []; // the entries the list shows, newest first
let selectedId = null; // the selected entry as last drawn
const rows = new Map(); // entry id -> row element, for the rows drawn now

export function initLog() {
  onlyRoute = el("input", { type: "checkbox", onchange: () => actions.onlyRouteChanged(onlyRoute.checked) });
  byId("log-head").replaceChildren(
    el("span", { class: "title" }, "Requests"),
    el("label", { class: "only" }, onlyRoute, "this route only"),
    el("span", { class: "gap" }),
    el("button", { class: "small clear", onclick: clearLog }, "Clear"),
  );
  list = byId("log-list");
  list.setAttribute("role", "listbox");
  list.setAttribute("aria-label", "Requests");
  list.tabIndex = 0;
  list.addEventListener("keydown", onListKey);
  emptyLine = el("div", { class: "empty muted" });
  sheet = el("div", { class: "rows" });
  list.addEventListener("scroll", drawWindow, { passive: true });
  // One listener for all rows: a row carries its entry id.
  list.addEventListener("click", (e) => {
    const row = e.target.closest?.(".row");
    if (row && list.contains(row)) actions.selectEntry(Number(row.dataset.id));
  });
}

// Up and Down move to the next newer or older entry, Home and End to the
// ends; the selected row takes the focus.
function onListKey(e) {
  if (e.metaKey || e.ctrlKey || e.altKey || shown.length === 0) return;
  const at = shown.findIndex((x) => x.id === store.state.selectedEntryId);
  const to = { ArrowUp: at < 0 ? 0 : at - 1, ArrowDown: at + 1, Home: 0, End: shown.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  if (to < 0 || to >= shown.length) return;
  const id = shown[to].id;
  // Scrolled so that the row is in view; the drawing below then holds it.
  const top = to * rowHeight;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + rowHeight - list.clientHeight;
  actions.selectEntry(id);
  rows.get(id)?.focus();
}

async function clearLog() {
  try {
    await call("ClearLog");
  } catch (err) {
    toastFailure(err);
    return;
  }
  actions.logCleared();
}

/** The entries the list shows, newest first. */
function shownEntries(state) {
  const out = [];
  const only = state.onlyRoute;
  const routeId = state.selectedRouteId;
  if (only && routeId === null) return out;
  for (let i = state.logEntries.length - 1; i >= 0; i--) {
    const e = state.logEntries[i];
    if (!only || e.routeId === routeId) out.push(e);
  }
  return out;
}

function buildRow(e) {
  const address = (e.host ?? "") + (e.url ?? "");
  // Where the answer came from when not a route over the network ("cors":
  // a preflight the CORS setting answered).
  const tag = ["replay", "composer", "upstream", "cors"].includes(e.source)
    ? el("span", { class: "tag" }, e.source) : null;
  const ws = e.websocket ? el("span", { class: "tag ws" }, e.websocket.open ? "websocket" : "websocket closed") : null;
  const row = el("div", { class: "row", role: "option", "aria-selected": "false", tabindex: "-1", dataset: { id: String(e.id) } },
    el("span", { class: "status mono " + statusClass(e.status) }, String(e.status)),
    el("span", { class: "method mono" }, e.method),
    el("span", { class: "address" }, el("span", { class: "text mono", title: address }, address), ws, tag),
    el("span", { class: "meta" }, (e.routeName || "—") + " · " + durationText(e.durationMs, 1)),
  );
  row.entry = e;
  return row;
}

function emptyText(state) {
  const url = listenerUrl("http", state);
  return "No requests yet. Send one above, or point curl / ngrok at " + (url || "the listener") + ".";
}

/** Brings the list in line with logEntries, the filter and the selection. */
export function renderList(state) {
  selectedId = state.selectedEntryId;
  if (onlyRoute.checked !== state.onlyRoute) onlyRoute.checked = state.onlyRoute;
  // Someone reading older rows keeps them in view while new ones arrive
  // above; at the top the newest stay visible.
  let anchorId, anchorOffset = 0;
  if (list.scrollTop > 0 && shown.length) {
    const i = Math.min(Math.floor(list.scrollTop / rowHeight), shown.length - 1);
    anchorId = shown[i].id;
    anchorOffset = list.scrollTop - i * rowHeight;
  }
  shown = shownEntries(state);

  if (shown.length === 0) {
    for (const row of rows.values()) row.remove();
    rows.clear();
    emptyLine.textContent = emptyText(state);
    if (emptyLine.parentNode !== list || list.childNodes.length !== 1) list.replaceChildren(emptyLine);
    return;
  }
  if (sheet.parentNode !== list || list.childNodes.length !== 1) list.replaceChildren(sheet);
  sheet.style.height = shown.length * rowHeight + "px";
  if (anchorId !== undefined) {
    const i = shown.findIndex((e) => e.id === anchorId);
    if (i >= 0) list.scrollTop = i * rowHeight + anchorOffset;
  }
  drawWindow();
}

/** Draws the rows in view (and a margin), in order, and marks the selected one. */
function drawWindow() {
  if (sheet.parentNode !== list) return;
  const view = list.clientHeight || 600;
  const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - overscan);
  const last = Math.min(shown.length, Math.ceil((list.scrollTop + view) / rowHeight) + overscan);

  const keep = new Set();
  for (let i = first; i < last; i++) keep.add(shown[i].id);
  for (const [id, row] of rows) {
    if (!keep.has(id)) {
      row.remove();
      rows.delete(id);
    }
  }
  sheet.style.paddingTop = first * rowHeight + "px";
  // The rows left are in the right relative order; walk once and insert
  // what is missing.
  let cursor = sheet.firstChild;
  for (let i = first; i < last; i++) {
    const e = shown[i];
    let row = rows.get(e.id);
    // A WebSocket connection's entry is replaced as it goes on.
    if (row && row.entry !== e) {
      const next = buildRow(e);
      if (row === cursor) cursor = next;
      row.replaceWith(next);
      row = next;
      rows.set(e.id, row);
    }
    if (!row) {
      row = buildRow(e);
      rows.set(e.id, row);
    }
    const selected = e.id === selectedId;
    if (row.classList.contains("selected") !== selected) {
      row.classList.toggle("selected", selected);
      row.setAttribute("aria-selected", String(selected));
      row.tabIndex = selected ? 0 : -1;
    }
    if (row === cursor) cursor = cursor.nextSibling;
    else sheet.insertBefore(row, cursor);
  }
}
