// The editor column: match, auth and response bands, the code editor, the
// status bar and the state panel. Every edit becomes a new draft of the
// selected route (actions.draftEdited); only saveSelectedRoute sends a
// draft to the application. The column draws from the store: the shown
// route from `selectedRouteId`, the status line from the draft and its
// saved record.
import "./editor.css";
import { isolateHistory } from "@codemirror/commands";
import { call, isUnreachable } from "./bridge.js";
import { el, byId, timeOfDay } from "./dom.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { toastFailure, refreshRoutes } from "./operations.js";
import { errorText, isDirty, savedOf, routeToSave } from "./model.js";
import { replayEntry } from "./requests.js";
import { createView, freshState, setLanguage, setTheme, clearDiagnostics, showDiagnostic } from "./editor_cm.js";
import { buildForm } from "./editor_form.js";
import { buildStatePanel, refreshStatePanel } from "./editor_state.js";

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
let shownId = null; // the route whose state the view holds
let fileNote = null;

const selectedDraft = (s = store.state) =>
  s.selectedRouteId === null ? null : s.drafts.get(s.selectedRouteId) ?? null;

// ---- the save status line

function setStatusLine(text, kind) {
  saveStatus.textContent = text;
  saveStatus.className = "ed-save-status " + kind;
  saveStatus.title = text;
}

function refreshSaveStatus(s = store.state) {
  const id = s.selectedRouteId;
  if (id === null) return;
  const saved = savedOf(s, id);
  if (isDirty(s.drafts.get(id), saved)) {
    setStatusLine("Unsaved changes. The last saved version is still serving requests.", "warn");
    return;
  }
  if (!saved) {
    setStatusLine("", "");
    return;
  }
  setStatusLine((saved.enabled ? "Live" : "Saved (disabled)") + " · saved " + timeOfDay(saved.updatedAt), "ok");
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

/** Checks the editor text now; an answer that no longer fits what is shown is dropped. */
export async function runCheck() {
  clearTimeout(checkTimer);
  checkTimer = null;
  const id = store.state.selectedRouteId;
  const d = selectedDraft();
  if (!d) return;
  const text = view.state.doc.toString();
  const type = d.type ?? "";
  let problem;
  try {
    problem = await call("CheckResponse", type, text);
  } catch (err) {
    // An application that does not answer says nothing about the text; the
    // banner says it is away, and the check runs again when it is back.
    if (isUnreachable(err)) return;
    problem = { message: errorText(err), line: 0, column: 0 };
  }
  // An answer for a text, type or route that is no longer shown is dropped:
  // the check of what is shown now is already scheduled or under way.
  if (store.state.selectedRouteId !== id || view.state.doc.toString() !== text) return;
  if ((selectedDraft()?.type ?? "") !== type) return;
  showProblem(problem ?? null);
}

function scheduleCheck() {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(runCheck, CHECK_DELAY_MS);
}

// ---- edits

/** Applies fn to a copy of the selected draft. */
function edit(fn) {
  const id = store.state.selectedRouteId;
  if (id !== null) actions.draftEdited(id, fn);
}

function onDocChange(text) {
  if (!selectedDraft()) return;
  edit((d) => (d.script = text));
  scheduleCheck();
}

async function resetToDefault() {
  const id = store.state.selectedRouteId;
  let text;
  try {
    text = await call("DefaultScript");
  } catch (err) {
    toastFailure(err);
    return;
  }
  const d = selectedDraft();
  if (store.state.selectedRouteId !== id || !d || (d.type ?? "") !== "") return;
  // One transaction in a history event of its own, so that a single undo
  // brings back exactly the old script, even right after typing.
  view.dispatch({
    changes: { from: 0, to: view.state.doc.length, insert: text },
    annotations: isolateHistory.of("full"),
  });
  view.focus();
  actions.toast("Script reset to the default. Ctrl-Z undoes it.");
}

// ---- save

/** Saves the selected draft; with replay, then replays the route's newest logged request. */
export async function saveSelectedRoute(replay) {
  const id = store.state.selectedRouteId;
  const draft = selectedDraft();
  if (!draft) return;
  const sentScript = draft.script;
  const wasStatic = (draft.type ?? "") !== "";
  let result;
  try {
    result = await call("SaveRoute", routeToSave(draft));
  } catch (err) {
    toastFailure(err, "Save failed: ");
    return;
  }
  const unchanged = store.state.drafts.get(id)?.script === sentScript;
  actions.routeSaved(result.route, result.error ?? null, sentScript);
  if (store.state.selectedRouteId === id) {
    form.setPath(store.state.drafts.get(id)?.path);
    refreshSaveStatus();
    if (unchanged) showProblem(result.error ?? null);
    else runCheck();
  }
  if (result.error) {
    if (wasStatic) actions.toast("Saved, but the response has an error", "error");
    else actions.toast("Saved, but the script has an error: it does not compile, so requests now get a 500", "warn");
  }
  if (replay) {
    let last = null;
    for (const e of store.state.logEntries) if (e.routeId === id) last = e; // oldest first
    if (last) replayEntry(last.id);
    else actions.toast("Saved. No request for this route to replay yet.");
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
  const id = store.state.selectedRouteId;
  if (id === null) return;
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
    toastFailure(err);
    return;
  }
  // The selection is cleared with the route, so its editor state is not kept again.
  actions.routeDeleted(id);
  try {
    await refreshRoutes();
  } catch (err) {
    toastFailure(err);
  }
  const routes = store.state.savedRoutes;
  actions.selectRoute(routes.length ? routes[0].id : null);
}

// ---- showing a route

function showRoute(s) {
  clearTimeout(checkTimer);
  checkTimer = null;
  disarmDelete();
  const draft = selectedDraft(s);
  shownId = draft ? draft.id : null;
  if (!draft) {
    routePane.hidden = true;
    emptyText.hidden = false;
    return;
  }
  emptyText.hidden = true;
  routePane.hidden = false;
  const type = draft.type ?? "";
  view.setState(s.editorStates.get(draft.id) ?? freshState(draft.script ?? "", type));
  setLanguage(view, type);
  setTheme(view);
  form.fill();
  form.markStatus(false);
  refreshSaveStatus(s);
  runCheck();
  refreshStatePanel();
}

// Routes that come from a file (--routes) are replaced at its next change:
// said before any edit is made.
function drawFileNote(info) {
  const file = info?.routesFile ?? "";
  fileNote.hidden = file === "";
  fileNote.textContent = file
    ? `These routes come from ${file}: its next change replaces them, and any edit made here with them. ` +
      "Edit the file to keep a change."
    : "";
}

function render(s, prev) {
  if (s.info !== prev.info) drawFileNote(s.info);
  if (s.selectedRouteId !== prev.selectedRouteId) {
    // The state of the route shown until now is kept, unless it was deleted.
    if (shownId !== null && s.drafts.has(shownId)) actions.editorStateKept(shownId, view.state);
    showRoute(store.state);
    return;
  }
  const id = s.selectedRouteId;
  if (id !== null && (s.drafts.get(id) !== prev.drafts.get(id) || s.savedRoutes !== prev.savedRoutes)) refreshSaveStatus(s);
  // Back after a time away: what was marked may have changed meanwhile.
  if (s.connected && !prev.connected) runCheck();
}

export function initEditor() {
  const col = byId("editor-col");

  emptyText = el(
    "div",
    { class: "ed-empty" },
    el("span", {}, "No route selected. Create one with ", el("b", {}, "+ New"), "."),
  );
  form = buildForm({
    draft: () => selectedDraft(),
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
    el("span", { class: "ed-hint" }, "Ctrl-S save · Ctrl-Enter save & replay last request"),
    deleteButton,
    el("button", { class: "primary", onclick: () => saveSelectedRoute(false) }, "Save"),
  );
  statePanel = buildStatePanel();
  fileNote = el("div", { id: "routes-file-note", class: "ed-file-note", role: "note", hidden: true });
  routePane = el("div", { class: "ed-route", hidden: true }, fileNote, ...form.bands, code, statusBar, statePanel);
  col.replaceChildren(emptyText, routePane);

  view = createView(code, { onChange: onDocChange, save: (replay) => saveSelectedRoute(replay) });

  // CodeMirror has already saved on Mod-S / Mod-Enter; the page-wide keys
  // must not save a second time.
  col.addEventListener("keydown", (e) => {
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.defaultPrevented && (e.key === "s" || e.key === "S" || e.key === "Enter")) e.stopPropagation();
  });

  store.subscribe(render);
}
