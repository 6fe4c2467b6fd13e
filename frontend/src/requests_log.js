// The header line and the log list. The list holds up to 300 entries but
// draws only the rows in view (rows have one fixed height), so a flood of
// traffic costs a few dozen rows per frame whatever the log holds. Rows are
// built once per entry (entries never change) and kept while in view.
import { call } from "./bridge.js";
import { el, byId } from "./dom.js";
import { page, state, errorText } from "./state.js";
import { statusClass, durationText } from "./requests_format.js";

const rowHeight = 25; // px, as in requests.css
const overscan = 10; // rows drawn beyond each edge of the view

let list, onlyRoute, emptyLine, sheet;
let shown = []; // the entries the list shows, newest first
const rows = new Map(); // entry id -> row element, for the rows drawn now

export function initLog() {
  onlyRoute = el("input", { type: "checkbox", onchange: () => page.renderLog() });
  byId("log-head").replaceChildren(
    el("span", { class: "title" }, "Requests"),
    el("label", { class: "only" }, onlyRoute, "this route only"),
    el("span", { class: "gap" }),
    el("button", { class: "small clear", onclick: clearLog }, "Clear"),
  );
  list = byId("log-list");
  emptyLine = el("div", { class: "empty muted" });
  sheet = el("div", { class: "rows" });
  list.addEventListener("scroll", drawWindow, { passive: true });
  // One listener for all rows: a row carries its entry id.
  list.addEventListener("click", (e) => {
    const row = e.target.closest?.(".row");
    if (row && list.contains(row)) page.selectEntry(Number(row.dataset.id));
  });
}

async function clearLog() {
  try {
    await call("ClearLog");
  } catch (err) {
    page.showToast(errorText(err), true);
    return;
  }
  state.logEntries = [];
  state.selectedEntryId = null;
  page.renderLog();
}

/** The entries the list shows, newest first. */
function shownEntries() {
  const out = [];
  const only = onlyRoute.checked;
  const routeId = state.selectedRouteId;
  if (only && (routeId === null || routeId === undefined)) return out;
  for (let i = state.logEntries.length - 1; i >= 0; i--) {
    const e = state.logEntries[i];
    if (!only || e.routeId === routeId) out.push(e);
  }
  return out;
}

function buildRow(e) {
  const address = (e.host ?? "") + (e.url ?? "");
  const tag = e.source === "replay" || e.source === "composer" || e.source === "upstream"
    ? el("span", { class: "tag" }, e.source) : null;
  return el("div", { class: "row", dataset: { id: String(e.id) } },
    el("span", { class: "status mono " + statusClass(e.status) }, String(e.status)),
    el("span", { class: "method mono" }, e.method),
    el("span", { class: "address" }, el("span", { class: "text mono", title: address }, address), tag),
    el("span", { class: "meta" }, (e.routeName || "—") + " · " + durationText(e.durationMs, 1)),
  );
}

function emptyText() {
  const url = page.listenerUrl("http");
  return "No requests yet. Send one above, or point curl / ngrok at " + (url || "the listener") + ".";
}

/** Brings the list in line with logEntries, the filter and the selection. */
export function renderList() {
  // Someone reading older rows keeps them in view while new ones arrive
  // above; at the top the newest stay visible.
  let anchorId, anchorOffset = 0;
  if (list.scrollTop > 0 && shown.length) {
    const i = Math.min(Math.floor(list.scrollTop / rowHeight), shown.length - 1);
    anchorId = shown[i].id;
    anchorOffset = list.scrollTop - i * rowHeight;
  }
  shown = shownEntries();

  if (shown.length === 0) {
    for (const row of rows.values()) row.remove();
    rows.clear();
    emptyLine.textContent = emptyText();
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
    if (!row) {
      row = buildRow(e);
      rows.set(e.id, row);
    }
    row.classList.toggle("selected", e.id === state.selectedEntryId);
    if (row === cursor) cursor = cursor.nextSibling;
    else sheet.insertBefore(row, cursor);
  }
}
