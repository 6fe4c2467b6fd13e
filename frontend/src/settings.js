// The settings dialog: listener addresses, the script time limit, router
// port forwarding with its live status, the local CA's trust and export,
// and where the data lives. It edits a copy of the store's info.settings and
// only ApplySettings changes anything. It opens and closes with the store's
// settingsOpen.
import { call } from "./bridge.js";
import { el, setChildren } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { errorText } from "./model.js";
import { toastFailure } from "./operations.js";
import { splitHostPort, randomPort } from "./hostport.js";
import "./settings.css";

const DEFAULT_TIMEOUT_MS = 10000;

// Filled by build(); the dialog is built once and shown or hidden.
const ui = {};
let caRequest = 0; // ignores a CA state answer that an earlier opening asked for
let returnFocus = null;

/** For a loopback address with a port, the same port on all interfaces; otherwise null. */
export function reachableAddress(addr) {
  const hp = splitHostPort(addr.trim());
  if (!hp) return null;
  const loopback = hp.host === "localhost" || hp.host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(hp.host);
  return loopback ? "0.0.0.0:" + hp.port : null;
}

// ---- building

function field(label, input) {
  return el("label", { class: "settings-field" }, el("span", { class: "settings-label" }, label), input);
}

/** One "Forward the … listener" row; `name` is "HTTP" or "HTTPS". */
function forwardRow(name) {
  const box = el("input", { type: "checkbox", id: `settings-upnp-${name.toLowerCase()}` });
  const port = el("input", {
    type: "number",
    id: `settings-upnp-${name.toLowerCase()}-port`,
    class: "mono settings-port",
    min: "1",
    max: "65535",
    placeholder: "random",
    disabled: true,
  });
  box.addEventListener("change", () => onForwardToggle(name));
  // The automatic flag follows whether the user has a port of their own in the field.
  port.addEventListener("input", () => setAuto(port, port.value.trim() === ""));
  ui[name] = { box, port };
  return el(
    "div",
    { class: "settings-forward-row" },
    el("label", { class: "settings-check" }, box, el("span", null, `Forward the ${name} listener`)),
    el("label", { class: "settings-port-label" }, el("span", { class: "muted" }, "router port"), port),
  );
}

function build() {
  ui.httpAddr = el("input", { type: "text", id: "settings-http-addr", class: "mono", placeholder: "127.0.0.1:8787 (empty = off)", spellcheck: "false", autocomplete: "off" });
  ui.httpsAddr = el("input", { type: "text", id: "settings-https-addr", class: "mono", placeholder: "127.0.0.1:8443 (empty = off)", spellcheck: "false", autocomplete: "off" });
  ui.timeout = el("input", { type: "number", id: "settings-timeout", class: "mono", min: "100", step: "100" });
  ui.upstream = el("input", { type: "text", id: "settings-upstream", class: "mono", placeholder: "https://api.example.com (empty = off)", spellcheck: "false", autocomplete: "off" });
  ui.record = el("input", { type: "checkbox", id: "settings-upstream-record" });
  ui.cors = el("input", { type: "checkbox", id: "settings-cors" });
  ui.addrNote = el("p", { id: "settings-addr-note", class: "settings-addr-note" });
  ui.forwarding = el("div", { id: "settings-forwarding", class: "settings-forwarding" });
  ui.caState = el("span", { id: "settings-ca-state" });
  ui.trust = el(
    "button",
    { type: "button", id: "settings-trust-ca", class: "small", title: "Adds the Tavolin CA to your trusted roots; your system asks you to confirm", hidden: true, onclick: trustCA },
    "Trust CA certificate",
  );
  ui.export = el(
    "button",
    { type: "button", id: "settings-export-ca", class: "small", title: "Save the CA certificate to trust it on another device", onclick: exportCA },
    "Export CA certificate…",
  );
  ui.dbPath = el("span", { id: "settings-db-path", class: "mono" });
  ui.error = el("p", { id: "settings-error", class: "settings-error", role: "alert" });
  ui.apply = el("button", { type: "button", id: "settings-apply", class: "primary", onclick: apply }, "Apply");
  ui.cancel = el("button", { type: "button", id: "settings-cancel", onclick: () => actions.settingsClosed() }, "Cancel");

  ui.dialog = el(
    "div",
    { id: "settings", class: "settings-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "settings-title" },
    el("h2", { id: "settings-title", class: "settings-title" }, "Settings"),
    field("HTTP listen address", ui.httpAddr),
    field("HTTPS listen address", ui.httpsAddr),
    field("Script timeout (ms)", ui.timeout),
    field("Upstream (requests no route matches are passed through)", ui.upstream),
    el("label", { class: "settings-check" }, ui.record, el("span", null, "Record passed-through answers as routes")),
    el(
      "label",
      {
        class: "settings-check",
        title:
          "Preflights that no route answers get 204 with the Access-Control-Allow-* headers they ask for, " +
          "and every answer lets the calling page's origin read it. A route's own headers win.",
      },
      ui.cors,
      el("span", null, "Answer CORS requests"),
    ),
    el("h3", { class: "settings-section" }, "Router port forwarding (PCP, NAT-PMP, UPnP)"),
    forwardRow("HTTP"),
    forwardRow("HTTPS"),
    el(
      "p",
      { class: "settings-note muted" },
      "A random router port is suggested when you turn forwarding on; type another to override it. ",
      "A random port that turns out to be taken is replaced automatically.",
    ),
    ui.addrNote,
    el(
      "p",
      { class: "settings-warning" },
      "Forwarding makes your routes reachable by anyone on the internet, and scripts can use ",
      el("code", null, "ctx.fetch"),
      " to reach your local network. A forwarded listener must listen on ",
      el("code", null, "0.0.0.0:PORT"),
      " (or your LAN address), not ",
      el("code", null, "127.0.0.1"),
      ". Tavolin removes the forwards when it quits; if it crashes they expire within an hour.",
    ),
    ui.forwarding,
    el("h3", { class: "settings-section" }, "Notes"),
    el(
      "p",
      { class: "settings-note muted" },
      "Use ",
      el("code", null, "127.0.0.1"),
      " to accept local connections only (a tunnelling client such as ngrok connects locally too). ",
      "Listening on ",
      el("code", null, "0.0.0.0"),
      " exposes Tavolin to your network.",
    ),
    el("p", { class: "settings-ca" }, el("span", { class: "muted" }, "HTTPS certificates come from a local CA. "), ui.caState),
    el("div", { class: "settings-ca-actions" }, ui.trust, ui.export),
    el("p", { class: "settings-data muted" }, "Data: ", ui.dbPath),
    ui.error,
    el("div", { class: "settings-buttons" }, ui.cancel, ui.apply),
  );
  // The backdrop swallows clicks: only Cancel, Escape and Apply close the dialog.
  ui.backdrop = el("div", { id: "settings-backdrop", class: "settings-backdrop", hidden: true }, ui.dialog);
  ui.backdrop.addEventListener("keydown", trapTab);
  document.body.append(ui.backdrop);
}

// Tab stays inside the dialog while it is open, as it is modal.
function trapTab(e) {
  if (e.key !== "Tab") return;
  const stops = [...ui.dialog.querySelectorAll("input, button")].filter((n) => !n.disabled && !n.hidden);
  if (!stops.length) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}

// ---- fields

function setAuto(port, on) {
  port.dataset.auto = on ? "1" : "0";
}

function fill(settings) {
  const s = settings ?? {};
  ui.httpAddr.value = s.httpAddr ?? "";
  ui.httpsAddr.value = s.httpsAddr ?? "";
  ui.timeout.value = s.timeoutMs ? String(s.timeoutMs) : "";
  ui.upstream.value = s.upstreamUrl ?? "";
  ui.record.checked = !!s.upstreamRecord;
  ui.cors.checked = !!s.cors;
  for (const [name, on, port, auto] of [
    ["HTTP", s.upnpHttp, s.upnpHttpPort, s.upnpHttpPortAuto],
    ["HTTPS", s.upnpHttps, s.upnpHttpsPort, s.upnpHttpsPortAuto],
  ]) {
    const f = ui[name];
    f.box.checked = !!on;
    f.port.disabled = !on;
    f.port.value = port ? String(port) : "";
    setAuto(f.port, !!auto || !port);
  }
}

function onForwardToggle(name) {
  const { box, port } = ui[name];
  port.disabled = !box.checked;
  if (!box.checked) return;
  if (port.value.trim() === "") {
    port.value = String(randomPort());
    setAuto(port, true);
  }
  const addr = name === "HTTP" ? ui.httpAddr : ui.httpsAddr;
  const moved = reachableAddress(addr.value);
  if (moved) {
    addr.value = moved;
    ui.addrNote.textContent = `${name} listen address changed to ${moved} so the router can reach it.`;
  }
}

function portOf(input) {
  const text = input.value.trim();
  const n = Number(text);
  return text === "" || !Number.isFinite(n) ? 0 : Math.trunc(n);
}

/** The Settings record as the fields hold it. */
function collect() {
  const t = Number(ui.timeout.value.trim());
  const timeoutMs = ui.timeout.value.trim() === "" || !Number.isFinite(t) || t === 0 ? DEFAULT_TIMEOUT_MS : Math.trunc(t);
  const httpPort = portOf(ui.HTTP.port);
  const httpsPort = portOf(ui.HTTPS.port);
  return {
    httpAddr: ui.httpAddr.value,
    httpsAddr: ui.httpsAddr.value,
    timeoutMs,
    upnpHttp: ui.HTTP.box.checked,
    upnpHttpPort: httpPort,
    upnpHttpPortAuto: httpPort === 0 || ui.HTTP.port.dataset.auto === "1",
    upnpHttps: ui.HTTPS.box.checked,
    upnpHttpsPort: httpsPort,
    upnpHttpsPortAuto: httpsPort === 0 || ui.HTTPS.port.dataset.auto === "1",
    upstreamUrl: ui.upstream.value,
    upstreamRecord: ui.record.checked,
    cors: ui.cors.checked,
  };
}

// ---- forwarding status

function forwardLine(f) {
  if (f.active) {
    const target = f.url ? f.url : `port ${f.externalPort}`;
    return el("div", { class: "mono ok" }, `✓ ${f.name}: ${target} → ${f.internalIp}:${f.internalPort}`);
  }
  return el("div", { class: "mono error" }, `✗ ${f.name} (port ${f.externalPort}): ${f.error}`);
}

function drawSettingsForwarding(info) {
  if (!ui.forwarding) return;
  const s = info?.upnp;
  if (!s || s.state === "off") {
    setChildren(ui.forwarding, el("div", { class: "muted" }, "Not forwarding."));
    return;
  }
  if (s.state === "discovering") {
    setChildren(ui.forwarding, el("div", { class: "muted" }, "Looking for a router (PCP, NAT-PMP, UPnP)…"));
    return;
  }
  setChildren(
    ui.forwarding,
    s.gateway ? el("div", { class: "muted" }, "Router: " + s.gateway, s.externalIp ? " · external address " + s.externalIp : null) : null,
    s.error ? el("div", { class: "error" }, s.error) : null,
    (s.forwards ?? []).map(forwardLine),
    s.warning ? el("div", { class: "warn" }, "⚠ " + s.warning) : null,
  );
}

// ---- the CA

function showCAState(ca) {
  const trusted = !!ca?.trusted && !ca?.error;
  ui.caState.textContent = ca?.error ? ca.error : trusted ? "✓ Trusted by this computer" : "Not trusted yet";
  ui.caState.className = trusted ? "ok" : "warn";
  ui.trust.hidden = !(!ca?.trusted && ca?.canInstall && !ca?.error);
}

async function loadCAState() {
  const ask = ++caRequest;
  ui.caState.textContent = "";
  ui.caState.className = "";
  ui.trust.hidden = true;
  try {
    const ca = await call("GetCAState");
    if (ask === caRequest) showCAState(ca);
  } catch (err) {
    if (ask !== caRequest) return;
    ui.caState.textContent = errorText(err);
    ui.caState.className = "warn";
  }
}

async function trustCA() {
  ui.trust.disabled = true;
  ui.trust.textContent = "Waiting for confirmation…";
  try {
    const ca = await call("InstallCA");
    caRequest++; // this answer is newer than any state still on its way
    showCAState(ca);
    if (ca?.trusted) actions.toast("CA certificate trusted");
    else actions.toast("CA added, but the system does not trust it yet", "error");
  } catch (err) {
    toastFailure(err);
  } finally {
    ui.trust.disabled = false;
    ui.trust.textContent = "Trust CA certificate";
  }
}

async function exportCA() {
  try {
    const path = await call("ExportCA");
    if (path) actions.toast("Saved " + path);
  } catch (err) {
    toastFailure(err);
  }
}

// ---- open, apply, close

function isOpen() {
  return !!ui.backdrop && !ui.backdrop.hidden;
}

function openSettings(info) {
  fill(info.settings);
  drawSettingsForwarding(info);
  ui.dbPath.textContent = info.dbPath ?? "";
  ui.error.textContent = "";
  ui.addrNote.textContent = "";
  ui.apply.disabled = false;
  if (!isOpen()) returnFocus = document.activeElement;
  ui.backdrop.hidden = false;
  ui.httpAddr.focus();
  loadCAState();
}

function closeSettings() {
  if (!isOpen()) return;
  ui.backdrop.hidden = true;
  if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
  returnFocus = null;
}

async function apply() {
  ui.apply.disabled = true;
  ui.error.textContent = "";
  try {
    const info = await call("ApplySettings", collect());
    // The forwarding status here, the pills and the log's empty-list line follow.
    actions.infoLoaded(info);
    const st = info?.status ?? {};
    const errors = [st.httpError ? "HTTP: " + st.httpError : null, st.httpsError ? "HTTPS: " + st.httpsError : null].filter(Boolean);
    if (errors.length) {
      ui.error.textContent = errors.join("\n");
      return;
    }
    actions.settingsClosed();
    actions.toast("Listeners restarted");
  } catch (err) {
    ui.error.textContent = errorText(err);
  } finally {
    ui.apply.disabled = false;
  }
}

export function initSettings() {
  build();
  store.subscribe((s, prev) => {
    if (s.settingsOpen && !prev.settingsOpen) openSettings(s.info);
    else if (!s.settingsOpen && prev.settingsOpen) closeSettings();
    if (s.info?.upnp !== prev.info?.upnp) drawSettingsForwarding(s.info);
  });
}
