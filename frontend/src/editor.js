// The editor column: match, auth and response bands, the code editor, the
// status bar and the state panel. Every edit lands in the selected route's
// draft (state.drafts); only saveSelectedRoute sends it to the application.
import "./editor.css";
import { isolateHistory } from "@codemirror/commands";
import { call } from "./bridge.js";
import { el, byId, timeOfDay } from "./dom.js";
import { page, state, errorText, draftFrom } from "./state.js";
import { createView, freshState, setLanguage, clearDiagnostics, showDiagnostic } from "./editor_cm.js";
import { buildForm } from "./editor_form.js";
import { buildStatePanel } from "./editor_state.js";

const CHECK_DELAY_MS = 350;
const DISARM_MS = 3000;

let view = null;
let form = null;
let statePanel = null;
let emptyText = null;
let routePane = null;
let saveStatus = null;
let deleteButton = null;
let checkTimer = null;
let disarmTimer = null;

const selectedDraft = () =>
  state.selectedRouteId === null || state.selectedRouteId === undefined
    ? null
    : state.drafts.get(state.selectedRouteId) ?? null;

const savedRecord = (id) => state.savedRoutes.find((r) => r.id === id) ?? null;

// ---- dirty and the save status line

const authKeys = ["username", "password", "token", "header", "value"];

function isDirty(id) {
  const d = state.drafts.get(id);
  const s = savedRecord(id);
  if (!d || !s) return false;
  for (const k of ["name", "host", "method", "path", "script", "enabled"]) if (d[k] !== s[k]) return true;
  const da = d.auth ?? {};
  const sa = s.auth ?? {};
  if ((da.type ?? "") !== (sa.type ?? "")) return true;
  for (const k of authKeys) if ((da[k] ?? "") !== (sa[k] ?? "")) return true;
  if ((d.type ?? "") !== (s.type ?? "")) return true;
  return d.type !== "" && d.type !== undefined && d.status !== s.status;
}

function setStatusLine(text, kind) {
  saveStatus.textContent = text;
  saveStatus.className = "ed-save-status " + kind;
  saveStatus.title = text;
}

function refreshSaveStatus() {
  const id = state.selectedRouteId;
  if (id === null || id === undefined) return;
  if (isDirty(id)) {
    setStatusLine("Unsaved changes. The last saved version is still serving requests.", "warn");
    return;
  }
  const s = savedRecord(id);
  if (!s) {
    setStatusLine("", "");
    return;
  }
  const when = timeOfDay(s.updatedAt);
  setStatusLine((s.enabled ? "Live" : "Saved (disabled)") + " · saved " + when, "ok");
}

// ---- problems and the check

function showProblem(problem) {
  form.markStatus(!!problem && String(problem.message).startsWith("invalid status"));
  if (!problem) {
    clearDiagnostics(view);
    refreshSaveStatus();
  } else if (String(problem.message).startsWith("invalid status")) {
    clearDiagnostics(view);
    setStatusLine(problem.message, "error problem");
  } else {
    showDiagnostic(view, problem);
    setStatusLine(problem.line > 0 ? `Line ${problem.line}: ${problem.message}` : problem.message, "error problem");
  }
}

async function runCheck() {
  clearTimeout(checkTimer);
  checkTimer = null;
  const id = state.selectedRouteId;
  const d = selectedDraft();
  if (!d) return;
  const text = view.state.doc.toString();
  const type = d.type ?? "";
  let problem;
  try {
    problem = await call("CheckResponse", type, text);
  } catch (err) {
    problem = { message: errorText(err), line: 0, column: 0 };
  }
  // An answer for a text, type or route that is no longer shown is dropped:
  // the check of what is shown now is already scheduled or under way.
  if (state.selectedRouteId !== id || view.state.doc.toString() !== text) return;
  if ((selectedDraft()?.type ?? "") !== type) return;
  showProblem(problem ?? null);
}

function scheduleCheck() {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(runCheck, CHECK_DELAY_MS);
}

// ---- edits

/** Applies fn to the selected draft, then shows the change everywhere. */
function edit(fn, { composer } = {}) {
  const d = selectedDraft();
  if (!d) return;
  fn(d);
  page.renderRouteList();
  refreshSaveStatus();
  if (composer) page.fillComposer();
}

function onDocChange(text) {
  const d = selectedDraft();
  if (!d) return;
  d.script = text;
  page.renderRouteList();
  refreshSaveStatus();
  scheduleCheck();
}

async function resetToDefault() {
  const id = state.selectedRouteId;
  let text;
  try {
    text = await call("DefaultScript");
  } catch (err) {
    page.showToast(errorText(err), true);
    return;
  }
  const d = selectedDraft();
  if (state.selectedRouteId !== id || !d || (d.type ?? "") !== "") return;
  // One transaction in a history event of its own, so that a single undo
  // brings back exactly the old script, even right after typing.
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text },
    annotations: isolateHistory.of("full"),
  });
  view.focus();
  page.showToast("Script reset to the default. ⌘Z undoes it.");
}

// ---- save

async function saveSelectedRoute(replay) {
  const id = state.selectedRouteId;
  const draft = selectedDraft();
  if (!draft) return;
  const sentScript = draft.script;
  const wasStatic = (draft.type ?? "") !== "";
  let result;
  try {
    result = await call("SaveRoute", draft);
  } catch (err) {
    page.showToast("Save failed: " + errorText(err), true);
    return;
  }
  const saved = result.route;
  const i = state.savedRoutes.findIndex((r) => r.id === id);
  if (i >= 0) state.savedRoutes[i] = saved;
  const unchanged = state.drafts.get(id)?.script === sentScript;
  if (unchanged) state.drafts.set(id, draftFrom(saved));
  page.renderRouteList();
  if (state.selectedRouteId === id) {
    form.setPath(state.drafts.get(id)?.path);
    refreshSaveStatus();
    if (unchanged) showProblem(result.error ?? null);
    else runCheck();
  }
  if (result.error) {
    page.showToast(wasStatic ? "Saved, but the response has an error" : "Saved, but the script has an error", true);
  }
  if (replay) {
    let last = null;
    for (const e of state.logEntries) if (e.routeId === id) last = e; // oldest first
    if (last) page.replayEntry(last.id);
    else page.showToast("Saved. No request for this route to replay yet.");
  }
}

// ---- delete

function disarmDelete() {
  clearTimeout(disarmTimer);
  disarmTimer = null;
  if (!deleteButton) return;
  deleteButton.classList.remove("armed");
  deleteButton.textContent = "Delete";
}

async function onDelete() {
  const id = state.selectedRouteId;
  if (id === null || id === undefined) return;
  if (!deleteButton.classList.contains("armed")) {
    deleteButton.classList.add("armed");
    deleteButton.textContent = "Click again to delete";
    clearTimeout(disarmTimer);
    disarmTimer = setTimeout(disarmDelete, DISARM_MS);
    return;
  }
  disarmDelete();
  try {
    await call("DeleteRoute", id);
  } catch (err) {
    page.showToast(errorText(err), true);
    return;
  }
  state.drafts.delete(id);
  state.editorStates.delete(id);
  try {
    state.savedRoutes = (await call("ListRoutes")) ?? [];
  } catch (err) {
    state.savedRoutes = state.savedRoutes.filter((r) => r.id !== id);
    page.showToast(errorText(err), true);
  }
  // Cleared first, so that the deleted route's state is not remembered again.
  if (state.selectedRouteId === id) state.selectedRouteId = null;
  page.selectRoute(state.savedRoutes.length ? state.savedRoutes[0].id : null);
}

// ---- showing a route

function rememberEditorState(id) {
  if (id === null || id === undefined || !state.drafts.has(id)) return;
  state.editorStates.set(id, view.state);
}

function showRoute(draft) {
  clearTimeout(checkTimer);
  checkTimer = null;
  if (!draft) {
    routePane.hidden = true;
    emptyText.hidden = false;
    return;
  }
  emptyText.hidden = true;
  routePane.hidden = false;
  const type = draft.type ?? "";
  view.setState(state.editorStates.get(draft.id) ?? freshState(draft.script ?? "", type));
  setLanguage(view, type);
  form.fill();
  form.markStatus(false);
  refreshSaveStatus();
  runCheck();
  statePanel.refresh();
}

export function initEditor() {
  const col = byId("editor-col");

  emptyText = el(
    "div",
    { class: "ed-empty" },
    el("span", {}, "No route selected. Create one with ", el("b", {}, "+ New"), "."),
  );
  form = buildForm({
    draft: selectedDraft,
    edit,
    typeChanged: () => {
      setLanguage(view, selectedDraft()?.type ?? "");
      runCheck();
    },
    statusChanged: () => runCheck(),
    reset: resetToDefault,
  });
  const code = el("div", { class: "ed-code" });
  saveStatus = el("span", { class: "ed-save-status" });
  deleteButton = el("button", { class: "danger", onclick: onDelete }, "Delete");
  const statusBar = el(
    "div",
    { class: "ed-statusbar" },
    saveStatus,
    el("span", { class: "ed-gap" }),
    el("span", { class: "ed-hint" }, "⌘S save · ⌘⏎ save & replay last request"),
    deleteButton,
    el("button", { class: "primary", onclick: () => saveSelectedRoute(false) }, "Save"),
  );
  statePanel = buildStatePanel();
  routePane = el("div", { class: "ed-route", hidden: true }, ...form.bands, code, statusBar, statePanel.panel);
  col.replaceChildren(emptyText, routePane);

  view = createView(code, { onChange: onDocChange, save: (replay) => page.saveSelectedRoute(replay) });

  // CodeMirror has already saved on Mod-S / Mod-Enter; the page-wide keys
  // must not save a second time.
  col.addEventListener("keydown", (e) => {
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.defaultPrevented && (e.key === "s" || e.key === "S" || e.key === "Enter")) e.stopPropagation();
  });

  Object.assign(page, {
    showRoute,
    rememberEditorState,
    disarmDelete,
    runCheck,
    saveSelectedRoute,
    isDirty,
    refreshStatePanel: () => statePanel.refresh(),
  });
}

