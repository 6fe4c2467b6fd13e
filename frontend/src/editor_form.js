// The three bands above the code editor: match fields, authentication and
// the response type. They write into the selected route's draft through the
// `edit` callback and never keep a draft of their own, because a save
// replaces the draft object.
import { el } from "./dom.js";
import { headerProblem, delayProblem, MAX_DELAY_MS } from "./model.js";

const authTypes = [
  ["", "None"],
  ["basic", "Basic"],
  ["bearer", "Bearer token"],
  ["apikey", "API key header"],
  ["oauth2", "OAuth 2.0 (coming later)"],
];

const responseTypes = [
  ["", "Script (JavaScript)"],
  ["json", "Static JSON"],
  ["xml", "Static XML"],
  ["text", "Static plain text"],
];

// Which auth fields each type shows, with their labels and own placeholders.
const authFields = {
  basic: [["username", "Username", ""], ["password", "Password", ""]],
  bearer: [["token", "Token", ""]],
  apikey: [["header", "Header", "X-API-Key"], ["value", "Value", ""]],
};

const blank = (s) => (s ?? "").trim() === "";

/** The auth fields that are missing for the record's type (the 500 warning). */
export function missingAuthFields(auth) {
  switch (auth?.type) {
    case "basic":
      return !auth.username && !auth.password ? ["username", "password"] : [];
    case "bearer":
      return !auth.token ? ["token"] : [];
    case "apikey":
      return ["header", "value"].filter((k) => blank(auth[k]));
    default:
      return [];
  }
}

function field(label, input, cls) {
  return el("label", { class: "ed-field" + (cls ? " " + cls : "") }, el("span", { class: "ed-label" }, label), input);
}

function textInput(attrs) {
  return el("input", { type: "text", spellcheck: "false", autocomplete: "off", ...attrs });
}

/**
 * Builds the bands. `h` holds:
 *   draft() - the selected draft (or null)
 *   edit(fn) - applies fn to a copy of the selected draft, which replaces it
 *   typeChanged(), statusChanged() - after those edits
 *   reset() - the "Reset to default" button
 */
export function buildForm(h) {
  const name = textInput({ id: "route-name", class: "ed-name" });
  const method = textInput({ class: "mono", placeholder: "any" });
  const host = textInput({ class: "mono", placeholder: "any (api.local, *.ngrok.app)" });
  const path = textInput({ class: "mono", placeholder: "/v1/:id or /files/*rest" });
  const enabled = el("input", { type: "checkbox" });

  const onText = (input, key) =>
    input.addEventListener("input", () => h.edit((d) => (d[key] = input.value)));
  // The method field widens with what it holds, so "GET, POST" shows whole.
  const fitMethod = () =>
    method.parentElement?.style.setProperty("--method-width", `calc(${Math.max(method.value.length, 3) + 1}ch + 16px)`);
  method.addEventListener("input", fitMethod);
  onText(name, "name");
  onText(method, "method");
  onText(host, "host");
  onText(path, "path");
  enabled.addEventListener("change", () => h.edit((d) => (d.enabled = enabled.checked)));

  const match = el(
    "div",
    { class: "ed-band ed-match" },
    field("Name", name, "w-name"),
    field("Method", method, "w-method"),
    field("Host", host, "w-host"),
    field("Path", path, "w-path"),
    el("label", { class: "ed-check", title: "Disabled routes do not match any request" }, enabled, "Enabled"),
  );

  // ---- auth band
  const authSelect = el(
    "select",
    { title: "Requests without the right credentials get a 401 and the script does not run" },
    authTypes.map(([v, label]) => el("option", { value: v, disabled: v === "oauth2" }, label)),
  );
  const authInputs = {};
  for (const [key, label, placeholder] of Object.values(authFields).flat()) {
    const input = textInput({ class: "mono", placeholder: placeholder || null, autocomplete: "off" });
    input.dataset.placeholder = placeholder;
    input.addEventListener("input", () => {
      h.edit((d) => (d.auth[key] = input.value));
      drawAuthMarks();
    });
    authInputs[key] = field(label, input, "w-auth");
    authInputs[key].dataset.key = key;
  }
  const authNone = el("span", { class: "ed-note" }, "Every request gets through.");
  const authWarn = el("span", { class: "ed-auth-warn", hidden: true }, "Not configured: requests get a 500");
  const authBox = el("div", { class: "ed-auth-fields" });
  const authBand = el("div", { class: "ed-band ed-auth" }, field("Auth", authSelect), authBox, authWarn);

  authSelect.addEventListener("change", () => {
    const type = authSelect.value;
    h.edit((d) => {
      d.auth = { ...d.auth, type };
      if (type === "apikey" && !d.auth.header) d.auth.header = "X-API-Key";
    });
    drawAuth();
  });

  function drawAuth() {
    const d = h.draft();
    const auth = d?.auth ?? { type: "" };
    authSelect.value = auth.type ?? "";
    const shown = authFields[auth.type] ?? [];
    authBox.replaceChildren(
      ...(auth.type ? [] : [authNone]),
      ...shown.map(([key]) => {
        authInputs[key].querySelector("input").value = auth[key] ?? "";
        return authInputs[key];
      }),
    );
    drawAuthMarks();
  }

  function drawAuthMarks() {
    const d = h.draft();
    const missing = missingAuthFields(d?.auth);
    for (const [key, wrap] of Object.entries(authInputs)) {
      const input = wrap.querySelector("input");
      const miss = missing.includes(key);
      input.classList.toggle("missing", miss);
      if (miss) input.placeholder = "not configured";
      else if (input.dataset.placeholder) input.placeholder = input.dataset.placeholder;
      else input.removeAttribute("placeholder");
    }
    authWarn.hidden = missing.length === 0;
    if (missing.length) authWarn.title = "Until this is filled in, every request to this route gets a 500";
    else authWarn.removeAttribute("title");
  }

  // ---- response band
  const typeSelect = el(
    "select",
    { title: "How the response below is interpreted. Switching keeps the text." },
    responseTypes.map(([v, label]) => el("option", { value: v }, label)),
  );
  const status = el("input", { type: "number", min: "100", max: "999", class: "mono ed-status-input" });
  const statusField = field("Status", status, "w-status");
  const staticNote = el("span", { class: "ed-note" }, "Every request gets the text below as is.");
  const scriptNote = el(
    "span",
    {
      class: "ed-note",
      title:
        "It returns a string, or { status, headers, json | body | bodyBase64 | stream, fault }. " +
        "stream: [{ data, delayMs }, ...] sends each part when its delay has passed (sse: true: as events, " +
        "with event, id, retry, comment). " +
        "fault answers like a broken service: { delayMs: 2000 } waits before the first byte, " +
        "{ bytesPerSecond: 100 } sends the body slowly, \"reset\" resets the connection, " +
        "\"empty\" closes it without an answer, \"bad-chunked\" sends a malformed chunked body. " +
        "For WebSocket clients, export const websocket = { open(ws, ctx), message(msg, ws, ctx), " +
        "close(code, reason, ctx) }, each optional: msg.text (a text message) or msg.bytes (a Uint8Array), " +
        "ws.send(text | bytes, { delayMs }), ws.close(code, reason), ws.data (kept between callbacks), " +
        "ws.req (the upgrade request).",
    },
    "The script below builds each response.",
  );
  const resetButton = el(
    "button",
    {
      class: "small",
      title: "Replace the script with the default one, which lists the req and ctx API. Ctrl-Z undoes it.",
      onclick: () => h.reset(),
    },
    "Reset to default",
  );
  const responseBand = el(
    "div",
    { class: "ed-band ed-response" },
    field("Response", typeSelect),
    statusField,
    staticNote,
    scriptNote,
    el("span", { class: "ed-gap" }),
    resetButton,
  );

  typeSelect.addEventListener("change", () => {
    const type = typeSelect.value;
    h.edit((d) => {
      d.type = type;
      if (type && !d.status) d.status = 200;
    });
    drawResponse();
    h.typeChanged();
  });
  status.addEventListener("input", () => {
    const n = status.valueAsNumber; // NaN when empty or not a number
    h.edit((d) => (d.status = Number.isFinite(n) ? Math.trunc(n) : 0));
    h.statusChanged();
  });

  function drawResponse() {
    const d = h.draft();
    const type = d?.type ?? "";
    typeSelect.value = type;
    const isStatic = type !== "";
    statusField.hidden = !isStatic;
    staticNote.hidden = !isStatic;
    scriptNote.hidden = isStatic;
    resetButton.hidden = isStatic;
    if (isStatic) status.value = String(d.status || 200);
    headersBand.hidden = !isStatic;
    if (isStatic) drawHeaders();
  }

  // ---- headers band: a static route's response headers and delay
  const delay = el("input", {
    type: "number",
    id: "route-delay",
    class: "mono",
    min: "0",
    max: String(MAX_DELAY_MS),
    step: "100",
    placeholder: "0",
    title: "Every answer waits this long before its first byte; other requests are not held up",
  });
  const delayProblemText = el("span", { class: "ed-header-problem", hidden: true });
  const headerRows = el("div", { class: "ed-header-rows", role: "table", "aria-label": "Response headers" });
  const addHeader = el(
    "button",
    { type: "button", class: "small", id: "route-add-header", title: "Add a response header", onclick: () => onAddHeader() },
    "+ Header",
  );
  const headersBand = el(
    "div",
    { class: "ed-band ed-headers", hidden: true },
    el(
      "div",
      { class: "ed-headers-box" },
      el("span", { class: "ed-label" }, "Headers"),
      headerRows,
      el(
        "span",
        { class: "ed-header-actions" },
        addHeader,
        el("span", { class: "ed-note" }, "A Content-Type here replaces the type's."),
      ),
    ),
    el("label", { class: "ed-field w-delay" }, el("span", { class: "ed-label" }, "Delay (ms)"), delay, delayProblemText),
  );

  delay.addEventListener("input", () => {
    const n = delay.valueAsNumber; // NaN when empty or not a number
    h.edit((d) => (d.delayMs = Number.isFinite(n) ? Math.trunc(n) : 0));
    markDelay();
  });

  function markDelay() {
    const why = delay.value.trim() === "" ? null : delayProblem(Number.isFinite(delay.valueAsNumber) ? delay.valueAsNumber : NaN);
    delay.classList.toggle("invalid", !!why);
    delayProblemText.hidden = !why;
    delayProblemText.textContent = why ?? "";
  }

  // One row per header of the draft; rebuilt only when rows come or go, so
  // typing keeps its place.
  function drawHeaders() {
    const d = h.draft();
    const list = d?.headers ?? [];
    headerRows.replaceChildren(...list.map((hd, i) => headerRow(hd, i)));
    delay.value = d?.delayMs ? String(d.delayMs) : "";
    markDelay();
  }

  function headerRow(hd, i) {
    const name = textInput({ class: "mono ed-header-name", placeholder: "Name", "aria-label": "Header name" });
    const value = textInput({ class: "mono ed-header-value", placeholder: "value", "aria-label": "Header value" });
    name.value = hd.name ?? "";
    value.value = hd.value ?? "";
    const problem = el("span", { class: "ed-header-problem", hidden: true });
    const remove = el(
      "button",
      { type: "button", class: "ghost small ed-header-remove", title: "Remove this header", "aria-label": "Remove header" },
      "×",
    );
    const row = el("div", { class: "ed-header-row", role: "row" }, name, value, remove, problem);
    const mark = () => {
      const why = headerProblem({ name: name.value, value: value.value });
      name.classList.toggle("invalid", !!why && !why.includes(": the value"));
      value.classList.toggle("invalid", !!why && why.includes(": the value"));
      problem.hidden = !why;
      problem.textContent = why ?? "";
    };
    const onInput = () => {
      h.edit((d) => (d.headers[i] = { name: name.value, value: value.value }));
      mark();
    };
    name.addEventListener("input", onInput);
    value.addEventListener("input", onInput);
    remove.addEventListener("click", () => {
      h.edit((d) => d.headers.splice(i, 1));
      drawHeaders();
    });
    mark();
    return row;
  }

  function onAddHeader() {
    h.edit((d) => d.headers.push({ name: "", value: "" }));
    drawHeaders();
    headerRows.lastElementChild?.querySelector("input")?.focus();
  }

  /** Fills every field from the selected draft. */
  function fill() {
    const d = h.draft();
    if (!d) return;
    name.value = d.name ?? "";
    method.value = d.method ?? "";
    fitMethod();
    host.value = d.host ?? "";
    path.value = d.path ?? "";
    enabled.checked = !!d.enabled;
    drawAuth();
    drawResponse();
  }

  return {
    bands: [match, authBand, responseBand, headersBand],
    fill,
    setPath: (p) => (path.value = p ?? ""),
    /** The error border of the Status field. */
    markStatus: (bad) => status.classList.toggle("invalid", bad),
  };
}
