// The composer: method, URL, Send, and the "Headers & body" section. Sends
// through SendRequest (no network); the entry it yields is selected once its
// "request" event has brought it into the log.
import { call } from "./bridge.js";
import { el, byId } from "./dom.js";
import { page, state, errorText, draftOf } from "./state.js";
import { authHeaderLine, composerTarget } from "./requests_format.js";

const methods = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"];

let methodSel, urlInput, headersText, bodyText;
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
  urlInput.addEventListener("input", () => {
    state.urlTyped = urlInput.value !== "";
  });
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

  const composer = byId("composer");
  composer.replaceChildren(
    el("div", { class: "row" }, methodSel, urlInput, sendBtn),
    el("details", { class: "extra" },
      el("summary", {}, "Headers & body"),
      headersText,
      bodyText),
  );
  // Command-Enter belongs to the editor's save-and-replay everywhere but
  // here: keep it from reaching the page-wide key handler.
  composer.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) e.stopPropagation();
  });
}

/** Fills URL, method and the automatic headers from the selected route; nothing once the user typed a URL. */
export function fillComposer() {
  if (state.urlTyped) return;
  const route = draftOf(state.selectedRouteId);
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

async function send() {
  const req = {
    method: methodSel.value,
    url: urlInput.value,
    headers: headersText.value,
    body: bodyText.value,
  };
  try {
    const entry = await call("SendRequest", req);
    if (entry && entry.id !== undefined) page.selectEntry(entry.id);
  } catch (err) {
    page.showToast(errorText(err), true);
  }
}
