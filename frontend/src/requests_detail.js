// The detail pane: one exchange in full, with Copy curl and Replay.
import { copyText } from "./bridge.js";
import { el, byId, timeOfDay } from "./dom.js";
import { actions } from "./actions.js";
import { toastFailure } from "./operations.js";
import { listenerUrl } from "./frame.js";
import { replayEntry, recordEntry } from "./requests.js";
import {
  statusClass, curlCommand, headerRows, bodyDisplay, durationText, streamParts, streamSummary, streamTime,
} from "./requests_format.js";
import { conversation } from "./requests_ws.js";

// The parts a stream's section lists; a note says how many more there are.
const SHOWN_PARTS = 500;

let pane;
// What the pane shows now; it is rebuilt only when this changes, not on
// every new entry in the log.
let shown;

export function initDetail() {
  pane = byId("detail");
  shown = undefined;
}

function findEntry(state, id) {
  if (id === null || id === undefined) return null;
  const list = state.logEntries;
  // The selection is usually among the newest entries.
  for (let i = list.length - 1; i >= 0; i--) if (list[i].id === id) return list[i];
  return null;
}

function section(title, content, titleClass) {
  return el("section", {}, el("h4", { class: titleClass }, title), content);
}

function headersGrid(headers) {
  const rows = headerRows(headers);
  if (rows.length === 0) return el("div", { class: "none muted" }, "none");
  return el("div", { class: "headers mono" },
    rows.map(([n, v]) => [el("span", { class: "name" }, n), el("span", { class: "value" }, v)]));
}

function bodyBlock(body, isBase64, headers) {
  const text = bodyDisplay(body, isBase64, headers);
  if (text === "") return el("div", { class: "none muted" }, "empty");
  return el("pre", { class: "block mono" }, text);
}

// A streamed answer: the summary line, then one row per part (number, due,
// sent, size) with its text under it.
function streamSection(e) {
  const rows = streamParts(e, SHOWN_PARTS);
  const more = e.stream.parts.length - rows.length;
  const list = el("div", { class: "parts mono" },
    rows.map((r) => el("div", { class: "part" + (r.sentMs === null ? " unsent" : "") },
      el("div", { class: "when" },
        el("span", { class: "n" }, "#" + r.n),
        el("span", {}, "due " + streamTime(r.dueMs)),
        el("span", {}, r.sentMs === null ? "not sent" : "sent " + streamTime(r.sentMs)),
        el("span", {}, r.size + " B")),
      // The blank line that ends an event (or a chunk's last line break) is not shown.
      el("pre", { class: "text" }, r.text === null ? "(past the log's first 1 MiB)" : r.text.replace(/\n+$/, "")))),
    more > 0 ? el("div", { class: "more muted" }, `… ${more} more parts`) : null);
  return section("Response stream",
    [el("div", { class: "stream-summary muted" }, streamSummary(e.stream)), list]);
}

async function copyCurl(entry) {
  try {
    await copyText(curlCommand(entry, listenerUrl(entry.scheme)));
    actions.toast("curl command copied");
  } catch (err) {
    toastFailure(err);
  }
}

function build(e) {
  const requestLine = `${e.method} ${e.scheme}://${e.host}${e.url}`;
  const facts = [
    timeOfDay(e.time),
    e.source,
    "route " + (e.routeName || "none"),
    durationText(e.durationMs, 2),
  ].join(" · ") +
    (e.remoteAddr ? " · from " + e.remoteAddr : "") +
    (e.truncated ? " · body truncated in log" : "");

  // A WebSocket connection cannot be replayed, recorded or sent again by curl.
  const exchange = !e.websocket;
  return [
    el("div", { class: "head" },
      el("span", { class: "status mono " + statusClass(e.status) }, String(e.status)),
      el("span", { class: "line mono", title: requestLine }, requestLine),
      el("span", { class: "gap" }),
      exchange ? el("button", { class: "small copy", title: "Copy a curl command for this request",
        onclick: () => copyCurl(e) }, "Copy curl") : null,
      exchange ? el("button", { class: "small record",
        title: "Make a static route that answers as this exchange was answered",
        onclick: () => recordEntry(e.id) }, "Record as route") : null,
      exchange ? el("button", { class: "small primary replay", title: "Run this request again through the current scripts",
        onclick: () => replayEntry(e.id) }, "Replay") : null,
    ),
    el("div", { class: "facts muted" }, facts),
    e.error ? section("Error", el("pre", { class: "block mono error-text" }, e.error), "error-title") : null,
    e.websocket ? conversation(e) : null,
    e.logs?.length ? section("Logs", el("pre", { class: "block mono" }, e.logs.join("\n"))) : null,
    section("Response headers", headersGrid(e.respHeaders)),
    e.stream ? streamSection(e) : null,
    section("Response body", bodyBlock(e.respBody, e.respBodyBase64, e.respHeaders)),
    section("Request headers", headersGrid(e.reqHeaders)),
    section("Request body", bodyBlock(e.reqBody, e.reqBodyBase64, e.reqHeaders)),
  ];
}

/** Shows the selected entry, or the hint when it is none or has left the log. */
export function renderDetail(state) {
  const entry = findEntry(state, state.selectedEntryId);
  if (entry === shown) return;
  // A newer version of the same exchange's entry (a connection's
  // conversation, a stream going on) keeps the reader's place.
  const same = entry && shown && entry.id === shown.id;
  const top = pane.scrollTop;
  shown = entry;
  pane.scrollTop = 0;
  if (!entry) {
    pane.replaceChildren(el("div", { class: "hint muted" }, "Select a request to see it in full."));
    return;
  }
  pane.replaceChildren(...build(entry).filter(Boolean));
  if (same) pane.scrollTop = top;
}
