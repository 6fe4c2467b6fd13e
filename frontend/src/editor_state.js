// The collapsible panel under the status bar that shows the selected
// route's own ctx.kv scope (never the shared one).
import { call } from "./bridge.js";
import { el, setChildren } from "./dom.js";
import { page, state, errorText } from "./state.js";

export function buildStatePanel() {
  let open = false;
  const body = el("pre", { class: "ed-kv", hidden: true });
  const caret = el("span", { class: "ed-caret" }, "▸");

  async function refresh() {
    const id = state.selectedRouteId;
    if (!open || id === null || id === undefined) return;
    let kv;
    try {
      kv = await call("GetKV", id);
    } catch {
      return; // a failed read leaves what was shown
    }
    if (state.selectedRouteId !== id) return;
    const lines = Object.entries(kv ?? {}).map(([k, v]) => `${k}: ${v}`);
    setChildren(body, lines.length ? lines.join("\n") : el("span", { class: "muted" }, "(empty)"));
  }

  function toggle() {
    open = !open;
    body.hidden = !open;
    caret.textContent = open ? "▾" : "▸";
    panel.classList.toggle("open", open);
    head.firstChild.setAttribute("aria-expanded", String(open));
    if (open) refresh();
  }

  const button = (label, title, fn) => el("button", { class: "small ghost", title, onclick: fn }, label);

  // The toggle fills the heading; the buttons beside it do not open or close the panel.
  const head = el(
    "div",
    { class: "ed-state-head" },
    el(
      "button",
      { class: "ed-state-toggle ghost", "aria-expanded": "false", onclick: toggle },
      caret,
      el("span", { class: "ed-state-title" }, "State"),
      el("span", { class: "muted" }, "ctx.kv for this route"),
    ),
    button("Refresh", "Read this route's state again", refresh),
    button("Clear", "Delete every key of this route's state", async () => {
      const id = state.selectedRouteId;
      if (id === null || id === undefined) return;
      try {
        await call("ClearKV", id);
      } catch (err) {
        page.showToast(errorText(err), true);
        return;
      }
      refresh();
    }),
  );
  const panel = el("div", { class: "ed-state" }, head, body);
  return { panel, refresh };
}
