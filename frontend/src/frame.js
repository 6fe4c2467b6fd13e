// Top bar with the listener pills, the route list, toasts, page-wide keys
// and the start-up sequence.
import { call, on, copyText } from "./bridge.js";
import { el, byId, setChildren } from "./dom.js";
import { page, state, errorText, shownRoute, draftOf } from "./state.js";
import "./frame.css";

const authLabels = { basic: "basic", bearer: "bearer", apikey: "api key", oauth2: "oauth2" };

// ---- toast

let toastTimer = null;

function showToast(text, isError) {
  const box = byId("toast");
  box.textContent = text;
  box.classList.toggle("error", !!isError);
  box.classList.remove("report");
  box.hidden = false;
  // A new message replaces the one showing and gets its own full time.
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.hidden = true;
  }, isError ? 5000 : 2200);
}

/**
 * The toast as a report: a summary line and a list of lines under it. It
 * stays until its close button is pressed or another toast replaces it,
 * because a list takes longer to read than a toast lasts; a long list
 * scrolls.
 */
function showReport(summary, lines, isError) {
  const box = byId("toast");
  clearTimeout(toastTimer);
  const close = () => {
    box.hidden = true;
  };
  setChildren(
    box,
    el(
      "div",
      { class: "report-head" },
      el("span", { class: "report-summary" }, summary),
      el("button", { type: "button", class: "ghost small report-close", title: "Close", onclick: close }, "×"),
    ),
    el("ul", { class: "report-lines" }, lines.map((line) => el("li", {}, line))),
  );
  box.classList.toggle("error", !!isError);
  box.classList.add("report");
  box.hidden = false;
}

// ---- listener addresses

/** "0.0.0.0:8787" and the other any-address forms read as localhost; the rest unchanged. */
export function displayAddress(addr) {
  const m = /^(.*):(\d+)$/.exec(addr ?? "");
  if (!m) return addr;
  const host = m[1];
  if (host === "" || host === "0.0.0.0" || host === "[::]" || host === "::") return "localhost:" + m[2];
  return addr;
}

/** The listener's error without Go-style "listen tcp HOST:PORT: " in front. */
export function stripListenPrefix(text) {
  return String(text ?? "").replace(/^listen tcp [^:]+:\d+: /, "");
}

function listenerUrl(scheme) {
  const status = state.info?.status;
  if (!status) return null;
  if (scheme === "https" && status.httpsAddr) return "https://" + displayAddress(status.httpsAddr);
  if (status.httpAddr) return "http://" + displayAddress(status.httpAddr);
  return null;
}

// ---- pills

function openSettings() {
  // The settings dialog lives in its own module; until it exists these clicks do nothing.
  page.openSettings?.();
}

async function copyPill(text) {
  try {
    await copyText(text);
    showToast("Copied " + text);
  } catch (err) {
    showToast(errorText(err), true);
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

function drawListeners() {
  const area = byId("listeners");
  const info = state.info;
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
  );
}

// ---- route list

/** "GET shop.lan/x": method (unless any), host (or "*"), path as typed. */
export function signature(route) {
  const method = route.method ?? "";
  const host = route.host ?? "";
  const m = method !== "" && method !== "*" ? method.toUpperCase() + " " : "";
  const h = host === "" || host === "*" ? "*" : host;
  return m + h + (route.path ?? "");
}

function badges(route) {
  const out = [];
  if (route.type) {
    out.push(el("span", { class: "badge", title: `Returns a static ${route.type} response` }, route.type));
  }
  const auth = route.auth?.type;
  if (auth) {
    const label = authLabels[auth] ?? auth;
    out.push(el("span", { class: "badge", title: `Requires ${label} auth` }, label));
  }
  return out;
}

function routeRow(saved) {
  const r = shownRoute(saved.id) ?? saved;
  const disabled = !r.enabled;
  const selected = saved.id === state.selectedRouteId;
  return el(
    "div",
    {
      class: "route-row" + (selected ? " selected" : "") + (disabled ? " disabled" : ""),
      dataset: { routeId: String(saved.id) },
      "aria-selected": selected ? "true" : "false",
      "aria-disabled": disabled ? "true" : null,
      role: "option",
      tabindex: selected ? "0" : "-1",
      onclick: () => selectRoute(saved.id),
      onkeydown: onRowKey,
    },
    el("span", { class: "dot" }),
    el(
      "div",
      { class: "route-main" },
      el(
        "div",
        { class: "route-name-line" },
        el("span", { class: "route-name" }, r.name ? r.name : "Untitled"),
        page.isDirty(saved.id) ? el("span", { class: "dirty", title: "Unsaved changes" }, " ●") : null,
      ),
      el("div", { class: "route-sig-line" }, el("span", { class: "route-sig" }, signature(r)), badges(r)),
    ),
  );
}

// Arrow keys walk the list the way a list box does; the selection follows.
function onRowKey(e) {
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  const ids = state.savedRoutes.map((r) => r.id);
  const at = ids.indexOf(Number(e.currentTarget.dataset.routeId));
  const to = { ArrowUp: at - 1, ArrowDown: at + 1, Home: 0, End: ids.length - 1 }[e.key];
  if (to === undefined || to < 0 || to >= ids.length) return;
  e.preventDefault();
  selectRoute(ids[to]);
  byId("route-list").querySelector(`[data-route-id="${ids[to]}"]`)?.focus();
}

function renderRouteList() {
  const list = byId("route-list");
  // Rows are rebuilt on every change; a focused row keeps the focus.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.routeId : null;
  setChildren(list, state.savedRoutes.map(routeRow));
  if (focused) list.querySelector(`[data-route-id="${focused}"]`)?.focus({ preventScroll: true });
}

function selectRoute(id) {
  if (state.selectedRouteId !== null && state.selectedRouteId !== undefined) {
    page.rememberEditorState(state.selectedRouteId);
  }
  state.selectedRouteId = id ?? null;
  page.disarmDelete();
  page.showRoute(draftOf(state.selectedRouteId));
  page.fillComposer();
  renderRouteList();
  page.renderLog();
}

// ---- top bar actions

async function newRoute() {
  try {
    const route = await call("NewRoute");
    state.savedRoutes = (await call("ListRoutes")) ?? [];
    selectRoute(route.id);
    const name = document.getElementById("route-name");
    if (name) {
      name.focus();
      name.select?.();
    }
  } catch (err) {
    showToast(errorText(err), true);
  }
}

const importedText = (n) => `Imported ${n} route${n === 1 ? "" : "s"}`;

async function importRoutes() {
  try {
    const result = await call("ImportRoutes");
    // A Tavolin export answers with its count; an OpenAPI document or a HAR
    // file with {format, imported, skipped: [{item, reason}]}.
    const report = result !== null && typeof result === "object" ? result : null;
    const n = report ? report.imported : result;
    if (n) {
      state.savedRoutes = (await call("ListRoutes")) ?? [];
      renderRouteList();
    }
    if (!report) {
      if (n) showToast(importedText(n));
      return;
    }
    const skipped = report.skipped ?? [];
    if (skipped.length === 0) {
      showToast(importedText(n), n === 0);
      return;
    }
    const lines = skipped.map((s) => `${s.item}: ${s.reason}`);
    showReport(`${importedText(n)}; skipped ${skipped.length}:`, lines, n === 0);
  } catch (err) {
    showToast(errorText(err), true);
  }
}

async function exportRoutes() {
  try {
    const path = await call("ExportRoutes");
    if (path) showToast("Exported to " + path);
  } catch (err) {
    showToast(errorText(err), true);
  }
}

// ---- building the regions

function buildTopbar() {
  setChildren(
    byId("topbar"),
    el("span", { class: "brand" }, "Tavolin"),
    el("div", { id: "listeners", class: "listeners" }),
    el("div", { class: "spacer" }),
    el("button", { type: "button", id: "import-btn", title: "Import routes from a JSON export", onclick: importRoutes }, "Import"),
    el("button", { type: "button", id: "export-btn", title: "Export all routes to JSON", onclick: exportRoutes }, "Export"),
    el("button", { type: "button", id: "settings-btn", onclick: openSettings }, "Settings"),
  );
}

function buildRoutesPane() {
  setChildren(
    byId("routes-pane"),
    el(
      "div",
      { class: "routes-head" },
      el("span", { class: "pane-title" }, "Routes"),
      el("button", { type: "button", id: "new-route", class: "small", onclick: newRoute }, "+ New"),
    ),
    el("div", { id: "route-list", role: "listbox", "aria-label": "Routes" }),
    el(
      "p",
      { class: "routes-foot" },
      "Most specific match wins: exact host > ",
      el("code", null, "*.host"),
      " > any; literal path > ",
      el("code", null, ":param"),
      " > ",
      el("code", null, "*rest"),
      ".",
    ),
  );
}

// ---- keys

function isModEnter(e) {
  return (e.metaKey || e.ctrlKey) && e.key === "Enter";
}

function onKey(e) {
  // The editor binds the same keys itself; whatever it took is done.
  if (e.defaultPrevented) return;
  const mod = e.metaKey || e.ctrlKey;
  if (mod && !e.altKey && (e.key === "s" || e.key === "S")) {
    e.preventDefault();
    page.saveSelectedRoute(false);
  } else if (isModEnter(e)) {
    // In the composer Mod-Enter is left alone: Enter in the URL field sends there.
    if (e.target instanceof Element && e.target.closest("#composer")) return;
    e.preventDefault();
    page.saveSelectedRoute(true);
  } else if (e.key === "Escape") {
    page.closeSettings?.();
  }
}

export function initFrame() {
  Object.assign(page, { showToast, selectRoute, renderRouteList, listenerUrl, drawListeners });
  buildTopbar();
  buildRoutesPane();
  document.addEventListener("keydown", onKey);
  on("upnp", (status) => {
    if (!state.info) return;
    state.info.upnp = status;
    drawListeners();
    page.drawSettingsForwarding?.();
  });
}

/** GetInfo, ListRoutes, GetLog, then the first route; stops at the first failure. */
export async function startUp() {
  try {
    state.info = await call("GetInfo");
    page.drawListeners();
    state.savedRoutes = (await call("ListRoutes")) ?? [];
    // Entries whose events arrived while GetLog was under way stay: the
    // answer goes before them, without the ones it holds already.
    const logged = (await call("GetLog")) ?? [];
    const known = new Set(logged.map((e) => e.id));
    state.logEntries = [...logged, ...state.logEntries.filter((e) => !known.has(e.id))].slice(-300);
    page.selectRoute(state.savedRoutes.length ? state.savedRoutes[0].id : null);
  } catch (err) {
    page.showToast("Startup failed: " + errorText(err), true);
  }
}
