// The page's flows that call the application and hand the answers to the
// actions: start-up, the one refresh of the route list, the compile check
// of saved scripts, and catching up after the application was away.
import { call, onConnection, isUnreachable } from "./bridge.js";
import { store } from "./store.js";
import { actions } from "./actions.js";
import { errorText } from "./model.js";

/** An error toast with the failure's text; nothing for an unreachable application (the banner says it). */
export function toastFailure(err, prefix = "") {
  if (isUnreachable(err)) return;
  actions.toast(prefix + errorText(err), "error");
}

/**
 * ListRoutes, then the list shows the answer; every operation that adds,
 * removes or reorders routes ends with this. Rejects when the call fails.
 */
export async function refreshRoutes() {
  const routes = (await call("ListRoutes")) ?? [];
  actions.routesListed(routes);
  checkSavedScripts();
  return routes;
}

// Compile answers by script text: a saved script is checked once, not on
// every refresh of the list.
const checked = new Map();

/** Compiles every saved script route's script (CheckResponse only compiles, it runs nothing). */
export async function checkSavedScripts() {
  const routes = store.state.savedRoutes.filter((r) => (r.type ?? "") === "");
  if (checked.size > 1000) checked.clear();
  const results = await Promise.all(
    routes.map(async (r) => {
      if (!checked.has(r.script)) {
        try {
          checked.set(r.script, (await call("CheckResponse", "", r.script ?? "")) ?? null);
        } catch {
          return null; // not known now; the next refresh asks again
        }
      }
      return [r.id, r.script, checked.get(r.script)];
    }),
  );
  actions.scriptsChecked(results.filter(Boolean));
}

/** GetInfo, ListRoutes, GetLog, then the first route; stops at the first failure. */
export async function startUp() {
  try {
    actions.infoLoaded(await call("GetInfo"));
    const routes = await refreshRoutes();
    actions.logLoaded((await call("GetLog")) ?? []);
    actions.selectRoute(routes.length ? routes[0].id : null);
  } catch (err) {
    actions.toast("Startup failed: " + errorText(err), "error");
  }
}

// When the application answers again after a time away, the page catches
// up with what changed meanwhile: listeners, routes and log.
async function catchUp() {
  try {
    actions.infoLoaded(await call("GetInfo"));
    await refreshRoutes();
    actions.logLoaded((await call("GetLog")) ?? []);
  } catch {
    // Gone again: the banner is back and the next answer brings us here.
  }
}

export function initOperations() {
  onConnection((connected) => {
    actions.connectionChanged(connected);
    if (connected) catchUp();
  });
}
