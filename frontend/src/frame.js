// Top bar with the listener pills, the route list, toasts, page-wide keys
// and the start-up sequence.
import { call, on } from "./bridge.js";
import { page, state, errorText } from "./state.js";

export function initFrame() {
  on("upnp", (status) => {
    if (!state.info) return;
    state.info.upnp = status;
    page.drawListeners();
  });
}

/** GetInfo, ListRoutes, GetLog, then the first route; stops at the first failure. */
export async function startUp() {
  try {
    state.info = await call("GetInfo");
    page.drawListeners();
    state.savedRoutes = (await call("ListRoutes")) ?? [];
    state.logEntries = (await call("GetLog")) ?? [];
    page.selectRoute(state.savedRoutes.length ? state.savedRoutes[0].id : null);
  } catch (err) {
    page.showToast("Startup failed: " + errorText(err), true);
  }
}
