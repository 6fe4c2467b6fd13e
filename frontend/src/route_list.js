// The routes pane: "+ New", the filter box and the route list. Rows are
// keyed by route id and patched: a change of one draft touches that row
// only, and only the parts of it that show something new.
import { call } from "./bridge.js";
import { el, byId, setChildren } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { refreshRoutes, toastFailure } from "./operations.js";
import { isDirty, signature, matchesFilter, alikeNames, shownRoute } from "./model.js";
import "./frame.css";

const authLabels = { basic: "basic", bearer: "bearer", apikey: "api key", oauth2: "oauth2" };

let list, filterBox;
const rows = new Map(); // route id -> { node, parts, last: what the row was drawn from }
let alike = new Set(); // ids whose names look alike when cut: their rows show the path
let order = []; // ids in list order, as drawn

// ---- one row

function buildRow(id) {
  const parts = {
    name: el("span", { class: "route-name" }),
    pathName: el("span", { class: "route-path-name" }),
    dirty: el("span", { class: "dirty", title: "Unsaved changes", hidden: true }, " ●"),
    sig: el("span", { class: "route-sig" }),
    badges: el("span", { class: "route-badges" }),
    state: el("span", { class: "sr-only" }),
  };
  const node = el(
    "div",
    {
      class: "route-row",
      dataset: { routeId: String(id) },
      role: "option",
      "aria-selected": "false",
      tabindex: "-1",
      onclick: () => actions.selectRoute(id),
      onkeydown: onRowKey,
    },
    el("span", { class: "dot" }),
    el(
      "div",
      { class: "route-main" },
      el("div", { class: "route-name-line" }, parts.name, parts.pathName, parts.dirty, parts.state),
      el("div", { class: "route-sig-line" }, parts.sig, parts.badges),
    ),
  );
  return { node, parts, last: {} };
}

function badgesOf(r) {
  const out = [];
  if (r.type) out.push([r.type, `Returns a static ${r.type} response`]);
  const auth = r.auth?.type;
  if (auth) {
    const label = authLabels[auth] ?? auth;
    out.push([label, `Requires ${label} auth`]);
  }
  return out;
}

const setText = (node, text) => {
  if (node.textContent !== text) node.textContent = text;
};
const setAttr = (node, name, value) => {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) node.setAttribute(name, value);
};
const setClass = (node, name, on) => {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
};

/** Brings one row in line with its route; parts whose inputs did not change are left alone. */
function patchRow(row, s, id) {
  const saved = s.savedRoutes.find((r) => r.id === id);
  const draft = s.drafts.get(id);
  const problem = s.routeProblems.get(id) ?? null;
  const selected = s.selectedRouteId === id;
  const isAlike = alike.has(id);
  const last = row.last;
  if (last.saved === saved && last.draft === draft && last.problem === problem && last.selected === selected && last.alike === isAlike) return;
  const r = draft ?? saved;
  const { node, parts } = row;
  const disabled = !r.enabled;
  const name = r.name ? r.name : "Untitled";
  if (last.draft !== draft || last.saved !== saved || last.alike !== isAlike) {
    setText(parts.name, name);
    setText(parts.pathName, isAlike ? r.path || "/" : "");
    setClass(node, "alike", isAlike);
    setAttr(parts.name, "title", isAlike ? null : name);
    setAttr(parts.pathName, "title", isAlike ? name : null);
    const dirty = isDirty(draft, saved);
    if (parts.dirty.hidden === dirty) parts.dirty.hidden = !dirty;
    setText(parts.sig, signature(r));
    const badges = badgesOf(r);
    const key = badges.map((b) => b.join("|")).join("\n");
    if (parts.badges.dataset.key !== key) {
      parts.badges.dataset.key = key;
      setChildren(parts.badges, badges.map(([label, title]) => el("span", { class: "badge", title }, label)));
    }
    setClass(node, "disabled", disabled);
  }
  setClass(node, "selected", selected);
  setAttr(node, "aria-selected", selected ? "true" : "false");
  setAttr(node, "tabindex", selected ? "0" : "-1");
  setClass(node, "broken", !!problem);
  // The dot's meaning in words, for assistive technology and the tooltip.
  const states = [disabled ? "disabled" : null, problem ? "does not compile" : null].filter(Boolean);
  setText(parts.state, states.length ? ", " + states.join(", ") : "");
  setAttr(node, "title", problem ? problemTitle(problem) : null);
  row.last = { saved, draft, problem, selected, alike: isAlike };
}

function problemTitle(p) {
  const where = p.line > 0 ? `Line ${p.line}: ` : "";
  return `The saved script does not compile, so requests get a 500. ${where}${p.message}`;
}

// ---- the list

// Arrow keys walk the visible rows the way a list box does; the selection follows.
function onRowKey(e) {
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  const ids = order.filter((id) => !rows.get(id).node.hidden);
  const at = ids.indexOf(Number(e.currentTarget.dataset.routeId));
  const to = { ArrowUp: at - 1, ArrowDown: at + 1, Home: 0, End: ids.length - 1 }[e.key];
  if (to === undefined || to < 0 || to >= ids.length) return;
  e.preventDefault();
  actions.selectRoute(ids[to]);
  rows.get(ids[to])?.node.focus();
}

/** Rows for new routes, none for deleted ones, in list order; the rows that stay are kept. */
function syncRows(s) {
  const ids = s.savedRoutes.map((r) => r.id);
  const keep = new Set(ids);
  for (const [id, row] of rows) {
    if (!keep.has(id)) {
      row.node.remove();
      rows.delete(id);
    }
  }
  let cursor = list.firstChild;
  for (const id of ids) {
    let row = rows.get(id);
    if (!row) {
      row = buildRow(id);
      rows.set(id, row);
    }
    if (row.node === cursor) cursor = cursor.nextSibling;
    else list.insertBefore(row.node, cursor);
  }
  order = ids;
}

function applyFilter(s) {
  for (const id of order) {
    const r = shownRoute(s, id);
    const hide = !matchesFilter(r, s.routeFilter);
    const node = rows.get(id).node;
    if (node.hidden !== hide) node.hidden = hide;
  }
}

// ---- names that look alike

let measure = null;
let nameWidth = 0;

// How many of a name's first characters fit in the name's place in a row
// (the font of .route-name, the width of the list's name line).
function fitsIn(width) {
  measure ??= document.createElement("canvas").getContext("2d");
  const probe = list.querySelector(".route-name");
  if (probe) measure.font = getComputedStyle(probe).font;
  return (name) => {
    if (measure.measureText(name).width <= width) return name.length;
    let lo = 0;
    let hi = name.length;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (measure.measureText(name.slice(0, mid) + "…").width <= width) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
}

let alikeDue = 0;
function scheduleAlike() {
  if (alikeDue) return;
  alikeDue = requestAnimationFrame(() => {
    alikeDue = 0;
    updateAlike();
  });
}

function updateAlike() {
  const s = store.state;
  const line = list.querySelector(".route-name-line");
  if (!line) return;
  // The dirty mark's room is kept, so that a mark does not change the verdict.
  nameWidth = line.clientWidth - 12;
  if (nameWidth <= 0) return;
  const next = alikeNames(order.map((id) => shownRoute(s, id)), fitsIn(nameWidth));
  const changed = next.size !== alike.size || [...next].some((id) => !alike.has(id));
  alike = next;
  if (changed) for (const id of order) patchRow(rows.get(id), s, id);
}

// ---- drawing from the store

function render(s, prev) {
  const structural = !prev || s.savedRoutes !== prev.savedRoutes;
  if (structural) syncRows(s);
  const namesMayDiffer = structural || s.drafts !== prev.drafts;
  if (structural || s.drafts !== prev.drafts || s.selectedRouteId !== prev.selectedRouteId ||
      s.routeProblems !== prev.routeProblems) {
    // Reference checks only: a keystroke in one draft patches one row.
    for (const id of order) patchRow(rows.get(id), s, id);
  }
  if (namesMayDiffer || s.routeFilter !== prev.routeFilter) applyFilter(s);
  if (namesMayDiffer && namesChanged(s, prev)) scheduleAlike();
}

// Whether any shown name changed (a script edit does not need a new measure).
function namesChanged(s, prev) {
  if (!prev || s.savedRoutes !== prev.savedRoutes) return true;
  for (const [id, d] of s.drafts) {
    const before = prev.drafts.get(id);
    if (d !== before && d.name !== (before ?? shownRoute(prev, id))?.name) return true;
  }
  return false;
}

// ---- "+ New"

async function newRoute() {
  try {
    const route = await call("NewRoute");
    await refreshRoutes();
    actions.selectRoute(route.id);
    const name = document.getElementById("route-name");
    if (name) {
      name.focus();
      name.select?.();
    }
  } catch (err) {
    toastFailure(err);
  }
}

export function initRouteList() {
  filterBox = el("input", {
    type: "search",
    id: "route-filter",
    class: "route-filter",
    placeholder: "Filter: name, method, host, path",
    "aria-label": "Filter routes",
    spellcheck: "false",
    autocomplete: "off",
  });
  filterBox.addEventListener("input", () => actions.routeFilterChanged(filterBox.value));
  filterBox.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || filterBox.value === "") return;
    // Escape empties the box; the dialog's Escape is not meant here.
    e.preventDefault();
    e.stopPropagation();
    filterBox.value = "";
    actions.routeFilterChanged("");
  });
  list = el("div", { id: "route-list", role: "listbox", "aria-label": "Routes" });
  setChildren(
    byId("routes-pane"),
    el(
      "div",
      { class: "routes-head" },
      el("span", { class: "pane-title" }, "Routes"),
      el("button", { type: "button", id: "new-route", class: "small", onclick: newRoute }, "+ New"),
    ),
    el("div", { class: "routes-filter" }, filterBox),
    list,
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
  new ResizeObserver(() => {
    const line = list.querySelector(".route-name-line");
    if (line && line.clientWidth - 12 !== nameWidth) scheduleAlike();
  }).observe(list);
  store.subscribe(render);
  render(store.state, null);
}
