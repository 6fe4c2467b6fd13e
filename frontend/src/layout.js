// The three resizable columns and the log splitter, stored under
// "tavolin.layout". The splitters are separators a keyboard can move too:
// the arrow keys change the size by 10 px (50 px with Shift).
import { byId } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import "./layout.css";

const KEY = "tavolin.layout";
const SPLIT = 5;
const MIN_LEFT = 160;
const MIN_EDITOR = 300;
const MIN_RIGHT = 280;
const MIN_LOG = 60;
const MIN_DETAIL = 80;
const DEFAULT_LEFT = 250;
const DEFAULT_RIGHT = 0.4;

/** The lower limit wins when the window is too small for both. */
export function clamp(v, low, high) {
  return Math.max(low, Math.min(high, v));
}

function readLayout() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out = {};
    for (const k of ["left", "right", "log"]) {
      if (typeof v[k] === "number" && Number.isFinite(v[k])) out[k] = v[k];
    }
    return out;
  } catch {
    return {};
  }
}

function storeLayout() {
  try {
    localStorage.setItem(KEY, JSON.stringify(store.state.layout));
  } catch {
    // Storage full or refused: the sizes still hold for this page.
  }
}

const has = (k) => typeof store.state.layout[k] === "number";

function setSize(which, value) {
  const layout = { ...store.state.layout };
  if (value === null) delete layout[which];
  else layout[which] = value;
  actions.layoutChanged(layout);
  applyLayout();
}

function applyLayout() {
  const grid = byId("grid");
  const W = grid.clientWidth;
  if (W <= 0) return; // not laid out yet; the observer comes back
  const state = store.state;

  let left = has("left") ? state.layout.left : DEFAULT_LEFT;
  let right = has("right") ? state.layout.right : DEFAULT_RIGHT * W;
  left = clamp(left, MIN_LEFT, W - MIN_RIGHT - MIN_EDITOR - 2 * SPLIT);
  right = clamp(right, MIN_RIGHT, W - left - MIN_EDITOR - 2 * SPLIT);
  // Unstored sizes that still fit stay as CSS defaults, so the right pane
  // keeps following the window as a share rather than a pixel width.
  const leftTrack = !has("left") && left === DEFAULT_LEFT ? `${DEFAULT_LEFT}px` : `${Math.round(left)}px`;
  const rightTrack =
    !has("right") && right === DEFAULT_RIGHT * W ? `${DEFAULT_RIGHT * 100}%` : `${Math.round(right)}px`;
  grid.style.gridTemplateColumns = `${leftTrack} ${SPLIT}px minmax(${MIN_EDITOR}px, 1fr) ${SPLIT}px ${rightTrack}`;

  const list = byId("log-list");
  if (has("log")) {
    const pane = byId("requests-pane").getBoundingClientRect();
    const top = list.getBoundingClientRect().top;
    const available = pane.bottom - top - SPLIT;
    list.style.height = `${Math.round(clamp(state.layout.log, MIN_LOG, available - MIN_DETAIL))}px`;
  } else {
    list.style.height = "";
  }
  describeSplitters();
}

// What a screen reader says of each splitter: the size it sets and its bounds.
const splitters = {
  left: { id: "split-left", pane: "routes-pane", label: "Resize the routes pane", dim: "width", min: MIN_LEFT },
  right: { id: "split-right", pane: "requests-pane", label: "Resize the requests pane", dim: "width", min: MIN_RIGHT },
  log: { id: "split-log", pane: "log-list", label: "Resize the request log", dim: "height", min: MIN_LOG },
};

function describeSplitters() {
  for (const which of Object.keys(splitters)) {
    const sp = splitters[which];
    const bar = document.getElementById(sp.id);
    const pane = document.getElementById(sp.pane);
    if (!bar || !pane) continue;
    const now = Math.round(pane.getBoundingClientRect()[sp.dim]);
    const max = Math.round(Math.max(sp.min, limitOf(which)));
    for (const [k, v] of [["aria-valuenow", now], ["aria-valuemin", sp.min], ["aria-valuemax", max]]) {
      if (bar.getAttribute(k) !== String(v)) bar.setAttribute(k, String(v));
    }
  }
}

// The largest size a splitter may set now, as dragging computes it.
function limitOf(which) {
  const grid = byId("grid").getBoundingClientRect();
  if (which === "left") return grid.width - byId("requests-pane").getBoundingClientRect().width - MIN_EDITOR - 2 * SPLIT;
  if (which === "right") return grid.width - byId("routes-pane").getBoundingClientRect().width - MIN_EDITOR - 2 * SPLIT;
  const top = byId("log-list").getBoundingClientRect().top;
  return byId("requests-pane").getBoundingClientRect().bottom - top - SPLIT - MIN_DETAIL;
}

function dragValue(which, e) {
  const grid = byId("grid").getBoundingClientRect();
  if (which === "left") {
    const rightWidth = byId("requests-pane").getBoundingClientRect().width;
    return clamp(e.clientX - grid.left, MIN_LEFT, grid.width - rightWidth - MIN_EDITOR - 2 * SPLIT);
  }
  if (which === "right") {
    const leftWidth = byId("routes-pane").getBoundingClientRect().width;
    return clamp(grid.right - e.clientX, MIN_RIGHT, grid.width - leftWidth - MIN_EDITOR - 2 * SPLIT);
  }
  const top = byId("log-list").getBoundingClientRect().top;
  const bottom = byId("requests-pane").getBoundingClientRect().bottom;
  return clamp(e.clientY - top, MIN_LOG, bottom - top - SPLIT - MIN_DETAIL);
}

function wireSplitter(id, which, bodyClass) {
  const bar = byId(id);
  bar.title = "Drag to resize · double-click to reset";
  const sp = splitters[which];
  bar.setAttribute("role", "separator");
  bar.setAttribute("aria-orientation", sp.dim === "width" ? "vertical" : "horizontal");
  bar.setAttribute("aria-label", sp.label);
  bar.setAttribute("aria-controls", sp.pane);
  bar.tabIndex = 0;
  let dragging = false;

  const end = () => {
    if (!dragging) return;
    dragging = false;
    bar.classList.remove("dragging");
    document.body.classList.remove(bodyClass);
    storeLayout();
  };

  bar.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    bar.setPointerCapture(e.pointerId);
    dragging = true;
    bar.classList.add("dragging");
    document.body.classList.add(bodyClass);
  });
  bar.addEventListener("pointermove", (e) => {
    if (!dragging) return;
    setSize(which, dragValue(which, e));
  });
  // The routes pane grows to the right, the requests pane to the left, the log downwards.
  const grow = { left: "ArrowRight", right: "ArrowLeft", log: "ArrowDown" }[which];
  const shrink = { left: "ArrowLeft", right: "ArrowRight", log: "ArrowUp" }[which];
  bar.addEventListener("keydown", (e) => {
    if (e.key !== grow && e.key !== shrink) return;
    e.preventDefault();
    const now = byId(sp.pane).getBoundingClientRect()[sp.dim];
    const step = (e.shiftKey ? 50 : 10) * (e.key === grow ? 1 : -1);
    setSize(which, clamp(now + step, sp.min, limitOf(which)));
    storeLayout();
  });
  bar.addEventListener("pointerup", end);
  bar.addEventListener("pointercancel", end);
  bar.addEventListener("lostpointercapture", end);
  bar.addEventListener("dblclick", () => {
    setSize(which, null);
    storeLayout();
  });
}

export function initLayout() {
  actions.layoutChanged(readLayout());
  wireSplitter("split-left", "left", "resizing-col");
  wireSplitter("split-right", "right", "resizing-col");
  wireSplitter("split-log", "log", "resizing-row");
  applyLayout();
  // The grid follows the window; the composer and log head above the log
  // list move its top, which the log height is measured from.
  const observer = new ResizeObserver(() => applyLayout());
  for (const id of ["grid", "composer", "log-head"]) {
    const node = document.getElementById(id);
    if (node) observer.observe(node);
  }
}
