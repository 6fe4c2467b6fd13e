// The composer: method, URL, Send, and the "Headers & body" section. Sends
// through SendRequest (no network); the entry it yields is selected once its
// "request" event has brought it into the log. It fills itself from the
// selected route (unless the user typed a URL) when the selection changes
// and when the route's host, path or credentials change.
//
// A ws:// or wss:// URL opens a WebSocket to the route instead (OpenWebSocket,
// no network either): Send opens it, then sends the body text as a message;
// the replies show in the connection's entry, which is selected. "Close"
// closes it as a client would.
import { call } from "./bridge.js";
import { el, byId, setChildren } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { toastFailure } from "./operations.js";
import { shownRoute } from "./model.js";
import { authHeaderLine, composerTarget } from "./requests_format.js";
import { parseCurl } from "./curl_parse.js";

const methods = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"];

let methodSel, urlInput, headersText, bodyText, closeBtn;
// The composer's open WebSocket: its entry id and the URL it was opened with.
let socket = null;
let extra, curlPanel, curlText, curlError, curlNotes;
// Whether the headers text holds what fillComposer put there (and may be
// replaced by the next fill), as opposed to what the user typed.
let headersAuto = false;

export function initComposer() {
  methodSel = el("select", { class: "mono method", "aria-label": "Method" },
    methods.map((m) => el("option", { value: m }, m)));
  methodSel.value = "GET";

  urlInput = el("input", {
    type: "text",
    class: "mono url",
    placeholder: "http://localhost/path",
    spellcheck: "false",
    autocomplete: "off",
    "aria-label": "URL",
  });
  urlInput.addEventListener("input", () => actions.urlTypedChanged(urlInput.value !== ""));
  urlInput.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    send();
  });

  const sendBtn = el("button", {
    class: "primary send",
    title: "Runs the request through your routes without the network",
    onclick: () => send(),
  }, "Send");

  closeBtn = el("button", {
    class: "ws-close",
    title: "Close the composer's WebSocket connection",
    hidden: true,
    onclick: () => closeSocket(),
  }, "Close");

  headersText = el("textarea", {
    class: "mono headers",
    rows: 3,
    placeholder: "Content-Type: application/json",
    spellcheck: "false",
    "aria-label": "Headers",
  });
  headersText.addEventListener("input", () => {
    headersAuto = false;
  });
  bodyText = el("textarea", {
    class: "mono body",
    rows: 5,
    placeholder: "request body",
    spellcheck: "false",
    "aria-label": "Body",
  });

  // A curl command line pasted into the URL field fills the whole composer.
  urlInput.addEventListener("paste", (e) => {
    const text = e.clipboardData?.getData("text/plain") ?? "";
    if (!/^\s*curl(\.exe)?\s/.test(text)) return;
    e.preventDefault();
    const error = fillFromCurl(text);
    if (error) actions.toast(error, "error");
  });

  const curlBtn = el("button", {
    class: "ghost paste-curl",
    title: "Fill method, URL, headers and body from a curl command line",
    onclick: () => openCurlPanel(),
  }, "Paste curl");

  curlText = el("textarea", {
    class: "mono curl-text",
    rows: 4,
    placeholder: "curl -X POST http://localhost/path -H 'Content-Type: application/json' -d '{\"a\": 1}'",
    spellcheck: "false",
    "aria-label": "curl command line",
  });
  // Pasting is the usual way in: a line that reads fills at once.
  curlText.addEventListener("paste", () => setTimeout(() => fillFromPanel(true)));
  curlText.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeCurlPanel();
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      fillFromPanel(false);
    }
  });
  curlError = el("div", { class: "curl-error", hidden: true });
  curlPanel = el("div", { class: "curl-panel", hidden: true },
    curlText,
    curlError,
    el("div", { class: "curl-buttons" },
      el("button", { class: "primary small", onclick: () => fillFromPanel(false) }, "Fill"),
      el("button", { class: "ghost small", onclick: () => closeCurlPanel() }, "Cancel")));
  curlNotes = el("div", { class: "curl-notes", hidden: true });

  extra = el("details", { class: "extra" },
    el("summary", {}, "Headers & body"),
    headersText,
    bodyText);
  const composer = byId("composer");
  composer.replaceChildren(
    el("div", { class: "row" }, methodSel, urlInput, sendBtn, closeBtn, curlBtn),
    curlPanel,
    curlNotes,
    extra,
  );
  // Command-Enter belongs to the editor's save-and-replay everywhere but
  // here: keep it from reaching the page-wide key handler.
  composer.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) e.stopPropagation();
  });
  store.subscribe(render);
}

function render(s, prev) {
  if (socket && s.logEntries !== prev.logEntries && !socketOpen(s)) forgetSocket();
  if (s.selectedRouteId !== prev.selectedRouteId) {
    fillComposer(s);
    return;
  }
  const id = s.selectedRouteId;
  if (id === null || s.drafts.get(id) === prev.drafts.get(id)) return;
  const before = shownRoute(prev, id);
  const now = shownRoute(s, id);
  // Only host, path and credentials refill it (the method follows on the next selection).
  if (before?.host !== now?.host || before?.path !== now?.path || authHeaderLine(before?.auth) !== authHeaderLine(now?.auth)) {
    fillComposer(s);
  }
}

/** Fills URL, method and the automatic headers from the selected route; nothing once the user typed a URL. */
export function fillComposer(state = store.state) {
  if (state.urlTyped) return;
  const route = state.selectedRouteId === null ? null : shownRoute(state, state.selectedRouteId);
  if (!route) return;
  const { url, method } = composerTarget(route);
  urlInput.value = url;
  if (method) {
    methodSel.value = method;
    // An unknown method leaves the select without a choice, so "" is sent.
    if (methodSel.value !== method) methodSel.selectedIndex = -1;
  }
  if (headersText.value === "" || headersAuto) {
    const line = authHeaderLine(route.auth);
    headersText.value = line;
    headersAuto = line !== "";
  }
}

function isWebSocketURL(url) {
  return /^\s*wss?:\/\//i.test(url);
}

// The composer's connection is open while its entry says so.
function socketOpen(state) {
  if (!socket) return false;
  const entry = state.logEntries.find((e) => e.id === socket.id);
  return entry ? entry.websocket?.open !== false : true;
}

function forgetSocket() {
  socket = null;
  closeBtn.hidden = true;
}

async function sendWebSocket() {
  const url = urlInput.value;
  const text = bodyText.value;
  try {
    if (!socket || socket.url !== url || !socketOpen(store.state)) {
      if (socket) await closeSocket();
      const entry = await call("OpenWebSocket", { method: "GET", url, headers: headersText.value, body: "" });
      if (entry?.id === undefined) return;
      actions.selectEntry(entry.id);
      if (entry.status !== 101) return;
      socket = { id: entry.id, url };
      closeBtn.hidden = false;
    }
    actions.selectEntry(socket.id);
    if (text !== "") await call("SendWebSocket", socket.id, text);
  } catch (err) {
    toastFailure(err);
  }
}

async function closeSocket() {
  if (!socket) return;
  const id = socket.id;
  forgetSocket();
  try {
    await call("CloseWebSocket", id);
  } catch (err) {
    toastFailure(err);
  }
}

async function send() {
  if (isWebSocketURL(urlInput.value)) return sendWebSocket();
  const req = {
    method: methodSel.value,
    url: urlInput.value,
    headers: headersText.value,
    body: bodyText.value,
  };
  try {
    const entry = await call("SendRequest", req);
    if (entry && entry.id !== undefined) actions.selectEntry(entry.id);
  } catch (err) {
    toastFailure(err);
  }
}

function openCurlPanel() {
  curlPanel.hidden = false;
  curlError.hidden = true;
  curlText.focus();
  curlText.select();
}

function closeCurlPanel() {
  curlPanel.hidden = true;
  curlError.hidden = true;
}

// `quiet`: a paste that does not read yet says nothing (the user may go on typing).
function fillFromPanel(quiet) {
  const error = fillFromCurl(curlText.value);
  if (!error) {
    curlText.value = "";
    closeCurlPanel();
  } else if (!quiet) {
    curlError.textContent = error;
    curlError.hidden = false;
  }
}

/** Fills method, URL, headers and body from a curl command line; the error text when it does not read. */
function fillFromCurl(text) {
  const r = parseCurl(text);
  if (r.error) return r.error;
  const notes = [...r.notes];
  methodSel.value = r.method;
  if (methodSel.value !== r.method) {
    methodSel.selectedIndex = -1;
    notes.push(`the method ${r.method} is not among the composer's methods: it sends GET`);
  }
  urlInput.value = r.url;
  // The URL is the user's now: selecting a route must not replace it.
  actions.urlTypedChanged(r.url !== "");
  headersText.value = r.headers.join("\n");
  headersAuto = false;
  bodyText.value = r.body;
  if (r.headers.length || r.body !== "") extra.open = true;
  setChildren(curlNotes,
    notes.map((n) => el("div", { class: "curl-note" }, n)),
    notes.length ? el("button", { class: "ghost small", title: "Hide these notes", onclick: () => (curlNotes.hidden = true) }, "Dismiss") : null);
  curlNotes.hidden = notes.length === 0;
  actions.toast(notes.length ? "Filled in from the curl command, with notes" : "Filled in from the curl command");
  return null;
}
