// The frame: top bar with the listener pills and the Import, Export and
// Settings buttons, the banner shown while the application is away, the
// toast and the page-wide keys. It draws from the store: the pills from
// `info` and `connected`, the toast from `toast`.
import { call, on, copyText } from "./bridge.js";
import { el, byId, setChildren } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { refreshRoutes, toastFailure } from "./operations.js";
import { splitHostPort } from "./hostport.js";
import { saveSelectedRoute } from "./editor.js";
import "./frame.css";

// ---- listener addresses

/** "0.0.0.0:8787" and the other any-address forms read as localhost; the rest unchanged. */
export function displayAddress(addr) {
  const hp = splitHostPort(addr, { bareIPv6: true });
  if (!hp) return addr;
  const { host, port } = hp;
  if (host === "" || host === "0.0.0.0" || host === "[::]" || host === "::") return "localhost:" + port;
  return addr;
}

/** The listener's error without "listen tcp HOST:PORT: " in front ("[::1]:80" included). */
export function stripListenPrefix(text) {
  const s = String(text ?? "");
  const prefix = "listen tcp ";
  if (!s.startsWith(prefix)) return s;
  const end = s.indexOf(": ", prefix.length);
  if (end < 0 || !splitHostPort(s.slice(prefix.length, end), { bareIPv6: true })) return s;
  return s.slice(end + 2);
}

/** The local URL of a listener ("http" or "https", falling back to HTTP), or null. */
export function listenerUrl(scheme, state = store.state) {
  const status = state.info?.status;
  if (!status) return null;
  if (scheme === "https" && status.httpsAddr) return "https://" + displayAddress(status.httpsAddr);
  if (status.httpAddr) return "http://" + displayAddress(status.httpAddr);
  return null;
}

// ---- pills

const openSettings = () => actions.settingsOpened();

async function copyPill(text) {
  try {
    await copyText(text);
    actions.toast("Copied " + text);
  } catch (err) {
    toastFailure(err);
  }
}

/** kind: "ok" | "off" | "error" | "pending" | "warn". */
function pill({ kind, text, prefix, title, onclick }) {
  return el(
    "button",
    { type: "button", class: `pill ${kind}`, title, onclick },
    el("span", { class: "dot" }),
    prefix ? el("span", { class: "pill-prefix" }, prefix) : null,
    el("span", { class: "pill-text" }, text),
  );
}

function listenerPill(label, scheme, realAddr, error, configured) {
  if (error) {
    return pill({
      kind: "error",
      text: `${label} ${configured ?? ""}: ${stripListenPrefix(error)}`,
      title: error,
      onclick: openSettings,
    });
  }
  if (!realAddr) {
    return pill({ kind: "off", text: `${label} off`, onclick: openSettings });
  }
  const shown = displayAddress(realAddr);
  const url = `${scheme}://${shown}`;
  const where = shown !== realAddr ? ` (listening on ${realAddr}: all interfaces)` : "";
  return pill({
    kind: "ok",
    text: url,
    title: `Local ${label} listener${where} · click to copy`,
    onclick: () => copyPill(url),
  });
}

function forwardPills(upnp) {
  if (!upnp || upnp.state === "off") return [];
  if (upnp.state === "discovering") {
    return [pill({ kind: "pending", text: "Port forward: looking for router…", onclick: openSettings })];
  }
  const pills = [];
  if (upnp.error) {
    pills.push(pill({ kind: "error", text: "Port forward: " + upnp.error, title: upnp.error, onclick: openSettings }));
  }
  for (const f of upnp.forwards ?? []) {
    if (f.active && f.url) {
      const warning = upnp.warning ? `\n⚠ ${upnp.warning}` : "";
      pills.push(
        pill({
          kind: upnp.warning ? "warn" : "ok",
          prefix: "public",
          text: f.url,
          title: `${f.name} listener, forwarded by ${upnp.gateway} to ${f.internalIp}:${f.internalPort}${warning} · click to copy`,
          onclick: () => copyPill(f.url),
        }),
      );
    } else if (!f.active && f.error) {
      pills.push(
        pill({ kind: "error", text: `Port forward ${f.name}: ${f.error}`, title: f.error, onclick: openSettings }),
      );
    }
  }
  return pills;
}

function drawListeners(info) {
  const area = byId("listeners");
  if (!info) {
    setChildren(area);
    return;
  }
  const st = info.status ?? {};
  const set = info.settings ?? {};
  setChildren(
    area,
    listenerPill("HTTP", "http", st.httpAddr, st.httpError, set.httpAddr),
    listenerPill("HTTPS", "https", st.httpsAddr, st.httpsError, set.httpsAddr),
    forwardPills(info.upnp),
    info.routesFile
      ? pill({
          kind: "warn",
          prefix: "routes from",
          text: info.routesFile,
          title: `The routes come from ${info.routesFile}; each change of the file replaces them, edits made here included · click to copy the path`,
          onclick: () => copyPill(info.routesFile),
        })
      : null,
  );
}

// ---- toast

let toastTimer = 0;

function drawToast(toast) {
  const box = byId("toast");
  clearTimeout(toastTimer);
  if (!toast) {
    box.hidden = true;
    return;
  }
  box.classList.toggle("error", toast.kind === "error");
  box.classList.toggle("warn", toast.kind === "warn");
  box.classList.toggle("report", !!toast.lines);
  box.dataset.seq = String(toast.seq);
  if (toast.lines) {
    // A list takes longer to read than a toast lasts: it stays until its
    // close button is pressed or another toast replaces it; a long one scrolls.
    setChildren(
      box,
      el(
        "div",
        { class: "report-head" },
        el("span", { class: "report-summary" }, toast.summary),
        el("button", { type: "button", class: "ghost small report-close", title: "Close", "aria-label": "Close",
          onclick: () => actions.toastHidden(toast.seq) }, "×"),
      ),
      el("ul", { class: "report-lines" }, toast.lines.map((line) => el("li", {}, line))),
    );
  } else {
    box.textContent = toast.text;
    // A new message replaces the one showing and gets its own full time.
    toastTimer = setTimeout(() => actions.toastHidden(toast.seq), toast.kind ? 5000 : 2200);
  }
  box.hidden = false;
}

// ---- top bar actions

const importedText = (n) => `Imported ${n} route${n === 1 ? "" : "s"}`;

async function importRoutes() {
  try {
    const result = await call("ImportRoutes");
    // A Tavolin export answers with its count; an OpenAPI document or a HAR
    // file with {format, imported, skipped: [{item, reason}]}.
    const report = result !== null && typeof result === "object" ? result : null;
    const n = report ? report.imported : result;
    if (n) await refreshRoutes();
    if (!report) {
      if (n) actions.toast(importedText(n));
      return;
    }
    const skipped = report.skipped ?? [];
    if (skipped.length === 0) {
      actions.toast(importedText(n), n === 0 ? "error" : "");
      return;
    }
    const lines = skipped.map((s) => `${s.item}: ${s.reason}`);
    actions.report(`${importedText(n)}; skipped ${skipped.length}:`, lines, n === 0);
  } catch (err) {
    toastFailure(err);
  }
}

async function exportRoutes() {
  try {
    const path = await call("ExportRoutes");
    if (path) actions.toast("Exported to " + path);
  } catch (err) {
    toastFailure(err);
  }
}

// ---- keys

function onKey(e) {
  // The editor binds the same keys itself; whatever it took is done.
  if (e.defaultPrevented) return;
  const mod = e.metaKey || e.ctrlKey;
  if (mod && !e.altKey && (e.key === "s" || e.key === "S")) {
    e.preventDefault();
    saveSelectedRoute(false);
  } else if (mod && e.key === "Enter") {
    // In the composer Mod-Enter is left alone: Enter in the URL field sends there.
    if (e.target instanceof Element && e.target.closest("#composer")) return;
    e.preventDefault();
    saveSelectedRoute(true);
  } else if (e.key === "Escape") {
    actions.settingsClosed();
  }
}

// ---- building

export function initFrame() {
  setChildren(
    byId("topbar"),
    el("span", { class: "brand" }, "Tavolin"),
    el("div", { id: "listeners", class: "listeners" }),
    el("div", { class: "spacer" }),
    el("button", { type: "button", id: "import-btn", title: "Import routes from a JSON export, an OpenAPI document or a HAR recording", onclick: importRoutes }, "Import"),
    el("button", { type: "button", id: "export-btn", title: "Export all routes to JSON", onclick: exportRoutes }, "Export"),
    el("button", { type: "button", id: "settings-btn", onclick: openSettings }, "Settings"),
  );
  const banner = el("div", { id: "banner", role: "alert", hidden: true }, "Tavolin is not running — reconnecting…");
  byId("topbar").after(banner);
  document.addEventListener("keydown", onKey);
  on("upnp", (status) => actions.upnpChanged(status));

  store.subscribe((s, prev) => {
    if (s.info !== prev.info) drawListeners(s.info);
    if (s.connected !== prev.connected) {
      banner.hidden = s.connected;
      byId("listeners").classList.toggle("away", !s.connected);
    }
    if (s.toast !== prev.toast) drawToast(s.toast);
  });
}
