// The named actions: the only code that changes the page's state (store.js).
// Each is a small, synchronous change of the state; the operations that
// call the application (operations.js and the parts) call them with what
// the answers bring.
import { store, LOG_CAP } from "./store.js";
import { draftFrom, copyDraft, savedOf, isLaterState } from "./model.js";

const update = (name, change) => store.update(name, change);

let toastSeq = 0;

export const actions = {
  infoLoaded(info) {
    update("infoLoaded", () => ({ info }));
  },

  /** A "upnp" event: only the forwarding status of info changes; ignored before info is loaded. */
  upnpChanged(status) {
    update("upnpChanged", (s) => (s.info ? { info: { ...s.info, upnp: status } } : null));
  },

  /** A fresh ListRoutes answer. Drafts stay; problems of routes that are gone go. */
  routesListed(routes) {
    update("routesListed", (s) => {
      const ids = new Set(routes.map((r) => r.id));
      const problems = new Map([...s.routeProblems].filter(([id]) => ids.has(id)));
      return { savedRoutes: routes, routeProblems: problems };
    });
  },

  /** Shows a route (null: none); its draft is made on first selection. */
  selectRoute(id) {
    update("selectRoute", (s) => {
      const selectedRouteId = id ?? null;
      if (selectedRouteId === null || s.drafts.has(selectedRouteId)) return { selectedRouteId };
      const saved = savedOf(s, selectedRouteId);
      if (!saved) return { selectedRouteId };
      const drafts = new Map(s.drafts).set(selectedRouteId, draftFrom(saved));
      return { selectedRouteId, drafts };
    });
  },

  /** Keeps the editor's state of a route while another one is shown. */
  editorStateKept(id, editorState) {
    update("editorStateKept", (s) => {
      if (id === null || !s.drafts.has(id)) return null;
      return { editorStates: new Map(s.editorStates).set(id, editorState) };
    });
  },

  /** Applies fn to a copy of the route's draft, which replaces it. */
  draftEdited(id, fn) {
    update("draftEdited", (s) => {
      const old = s.drafts.get(id);
      if (!old) return null;
      const d = copyDraft(old);
      fn(d);
      return { drafts: new Map(s.drafts).set(id, d) };
    });
  },

  /**
   * SaveRoute answered: the saved route replaces its entry; the draft becomes
   * a copy of it when its script is still the one sent. A script route's
   * problem is what stops it from compiling.
   */
  routeSaved(saved, problem, sentScript) {
    update("routeSaved", (s) => {
      const out = { savedRoutes: s.savedRoutes.map((r) => (r.id === saved.id ? saved : r)) };
      if (s.drafts.get(saved.id)?.script === sentScript) out.drafts = new Map(s.drafts).set(saved.id, draftFrom(saved));
      out.routeProblems = withProblem(s.routeProblems, saved, problem);
      return out;
    });
  },

  /** The compile problems of saved scripts: [[id, script, problem | null], ...]. */
  scriptsChecked(results) {
    update("scriptsChecked", (s) => {
      let problems = null;
      for (const [id, script, problem] of results) {
        const saved = savedOf(s, id);
        if (!saved || saved.script !== script) continue; // saved again meanwhile
        const next = withProblem(problems ?? s.routeProblems, saved, problem);
        if (next !== (problems ?? s.routeProblems)) problems = next;
      }
      return problems ? { routeProblems: problems } : null;
    });
  },

  /** A route is gone: its draft and editor state go, and the selection when it was selected. */
  routeDeleted(id) {
    update("routeDeleted", (s) => {
      const drafts = new Map(s.drafts);
      drafts.delete(id);
      const editorStates = new Map(s.editorStates);
      editorStates.delete(id);
      const routeProblems = new Map(s.routeProblems);
      routeProblems.delete(id);
      return {
        drafts,
        editorStates,
        routeProblems,
        savedRoutes: s.savedRoutes.filter((r) => r.id !== id),
        selectedRouteId: s.selectedRouteId === id ? null : s.selectedRouteId,
      };
    });
  },

  routeFilterChanged(text) {
    update("routeFilterChanged", (s) => (s.routeFilter === text ? null : { routeFilter: text }));
  },

  /**
   * GetLog's answer at start-up; entries that events brought meanwhile stay
   * after it, and one that an event brought in a later state (a stream
   * further along) keeps that state.
   */
  logLoaded(entries) {
    update("logLoaded", (s) => {
      const held = new Map(s.logEntries.map((e) => [e.id, e]));
      const known = new Set(entries.map((e) => e.id));
      const loaded = entries.map((e) => (isLaterState(held.get(e.id), e) ? held.get(e.id) : e));
      return { logEntries: capped([...loaded, ...s.logEntries.filter((e) => !known.has(e.id))]) };
    });
  },

  /**
   * "request" events. An entry already held (GetLog and an event can both
   * bring it) is skipped, unless it is a later version of that exchange (a
   * WebSocket connection's as its conversation goes on, a stream's as its
   * parts go out), which takes the older one's place.
   */
  entriesAdded(entries) {
    update("entriesAdded", (s) => {
      const held = new Map();
      let list = s.logEntries;
      for (let i = 0; i < list.length; i++) held.set(list[i].id, i);
      const fresh = [];
      for (const e of entries) {
        if (!e || typeof e !== "object") continue;
        if (!held.has(e.id)) {
          held.set(e.id, -1 - fresh.length);
          fresh.push(e);
          continue;
        }
        const at = held.get(e.id);
        if (at < 0) {
          if (later(e, fresh[-1 - at])) fresh[-1 - at] = e;
        } else if (later(e, list[at])) {
          if (list === s.logEntries) list = list.slice();
          list[at] = e;
        }
      }
      if (!fresh.length && list === s.logEntries) return null;
      return { logEntries: capped(fresh.length ? [...list, ...fresh] : list) };
    });
  },

  logCleared() {
    update("logCleared", () => ({ logEntries: [], selectedEntryId: null }));
  },

  selectEntry(id) {
    update("selectEntry", () => ({ selectedEntryId: id ?? null }));
  },

  onlyRouteChanged(on) {
    update("onlyRouteChanged", () => ({ onlyRoute: !!on }));
  },

  urlTypedChanged(typed) {
    update("urlTypedChanged", (s) => (s.urlTyped === typed ? null : { urlTyped: typed }));
  },

  layoutChanged(layout) {
    update("layoutChanged", () => ({ layout }));
  },

  settingsOpened() {
    update("settingsOpened", (s) => (s.info && !s.settingsOpen ? { settingsOpen: true } : null));
  },

  settingsClosed() {
    update("settingsClosed", (s) => (s.settingsOpen ? { settingsOpen: false } : null));
  },

  connectionChanged(connected) {
    update("connectionChanged", (s) => (s.connected === connected ? null : { connected }));
  },

  /** kind: "" (plain), "error" or "warn". A new toast replaces the one showing. */
  toast(text, kind = "") {
    update("toast", () => ({ toast: { seq: ++toastSeq, text, kind } }));
  },

  /** A toast with a summary and lines, which stays until closed or replaced. */
  report(summary, lines, isError) {
    update("toast", () => ({ toast: { seq: ++toastSeq, text: summary, summary, lines, kind: isError ? "error" : "" } }));
  },

  toastHidden(seq) {
    update("toastHidden", (s) => (s.toast?.seq === seq ? { toast: null } : null));
  },
};

// A WebSocket connection's entries come in order, each newer than the
// last; a stream's say how far they got.
function later(next, held) {
  return !!next.websocket || isLaterState(next, held);
}

function capped(list) {
  return list.length > LOG_CAP ? list.slice(list.length - LOG_CAP) : list;
}

// A route's compile problem counts for script routes only: a static body
// with an error is still served as it is.
function withProblem(problems, saved, problem) {
  const has = problems.has(saved.id);
  const bad = (saved.type ?? "") === "" && problem ? problem : null;
  if (!bad && !has) return problems;
  const next = new Map(problems);
  if (bad) next.set(saved.id, bad);
  else next.delete(saved.id);
  return next;
}
