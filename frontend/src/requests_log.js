// The header line and the log list. Rows are built once per entry (entries
// never change) and kept by id; a render only inserts the new rows and
// removes the gone ones, so a burst of traffic costs the new rows only.
import { call } from "./bridge.js";
import { el, byId } from "./dom.js";
import { page, state, errorText } from "./state.js";
import { statusClass, durationText } from "./requests_format.js";

let list, onlyRoute, emptyLine;
const rows = new Map(); // entry id -> row element
let selectedRow = null;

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
  const tag = e.source === "replay" || e.source === "composer" ? el("span", { class: "tag" }, e.source) : null;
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
  const shown = shownEntries();

  // Forget rows of entries that left the log; take hidden ones out of the list.
  const inLog = new Set();
  for (const e of state.logEntries) inLog.add(e.id);
  const wanted = new Set();
  for (const e of shown) wanted.add(e.id);
  for (const [id, row] of rows) {
    if (!wanted.has(id)) {
      row.remove();
      if (!inLog.has(id)) rows.delete(id);
    }
  }

  if (shown.length === 0) {
    emptyLine.textContent = emptyText();
    if (emptyLine.parentNode !== list || list.childNodes.length !== 1) list.replaceChildren(emptyLine);
  } else {
    emptyLine.remove();
    // Someone reading older rows keeps them in view while new ones arrive
    // above; at the top the newest stay visible. (Done by hand: not every
    // web view anchors scrolling by itself.)
    const anchor = list.scrollTop > 0 ? list.firstChild : null;
    const anchorTop = anchor ? anchor.getBoundingClientRect().top : 0;
    // The rows left are in the right relative order; walk once and insert
    // what is missing (new entries go to the top).
    let cursor = list.firstChild;
    for (const e of shown) {
      let row = rows.get(e.id);
      if (!row) {
        row = buildRow(e);
        rows.set(e.id, row);
      }
      if (row === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(row, cursor);
    }
    if (anchor) list.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
  }

  const sel = rows.get(state.selectedEntryId) ?? null;
  if (sel !== selectedRow) {
    selectedRow?.classList.remove("selected");
    sel?.classList.add("selected");
    selectedRow = sel;
  }
}
