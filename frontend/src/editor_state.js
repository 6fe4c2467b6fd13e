// The collapsible panel under the status bar: the selected route's own
// ctx.kv scope and, in a section of its own, the shared scope (ctx.shared).
// A value is edited in place as JSON text, keys are added and removed; the
// application refuses text that is not JSON, and the refusal shows inline.
import { call } from "./bridge.js";
import { el, setChildren } from "./dom.js";
import { store } from "./store.js";
import { errorText } from "./model.js";
import { toastFailure } from "./operations.js";

const selectedId = () => store.state.selectedRouteId;

let refreshPanel = async () => {};

/** Reads the selected route's state again, when the panel is open. */
export function refreshStatePanel() {
  return refreshPanel();
}

/**
 * One scope's list, edit row and add row. `ops` reads and writes the scope
 * of `owner()` (the route id, or "shared"); `listClass` names the list block.
 */
function buildScope({ listClass, owner, read, set, remove, label }) {
  const list = el("div", { class: listClass });
  const error = el("div", { class: "ed-kv-error", hidden: true });
  let shown = {}; // the pairs last shown
  let shownOwner = null;
  // The key whose value is open for editing, with the owner it belongs to;
  // a refresh meanwhile waits, so that it does not throw the typing away.
  let editing = null;
  let waiting = null;

  const showError = (node, text) => {
    node.textContent = text;
    node.hidden = text === "";
  };

  function render(kv, who) {
    if (editing && editing.owner === who) {
      waiting = { kv, who };
      return;
    }
    editing = null;
    waiting = null;
    if (who !== shownOwner) showError(error, "");
    shown = kv;
    shownOwner = who;
    const rows = Object.entries(kv).map(([k, v]) => row(k, v));
    setChildren(list, rows.length ? rows : el("span", { class: "muted" }, "(empty)"));
  }

  function closeEdit() {
    editing = null;
    const w = waiting;
    waiting = null;
    render(w ? w.kv : shown, w ? w.who : shownOwner);
  }

  async function refresh() {
    const who = owner();
    if (who === null) return;
    let kv;
    try {
      kv = await read(who);
    } catch {
      return; // a failed read leaves what was shown
    }
    if (owner() !== who) return;
    render(kv ?? {}, who);
  }

  function row(k, v) {
    const value = el("span", { class: "ed-kv-value", title: "Click to edit this JSON value" }, v);
    const node = el(
      "div",
      { class: "ed-kv-row", dataset: { key: k } },
      el("span", { class: "ed-kv-key" }, k),
      ": ",
      value,
      el(
        "span",
        { class: "ed-kv-actions" },
        el("button", { class: "small ghost", title: "Edit the value", "aria-label": `Edit ${k}`, onclick: () => edit(node, k, v) }, "Edit"),
        el("button", { class: "small ghost", title: "Remove this key", "aria-label": `Remove ${k}`, onclick: () => drop(k) }, "Remove"),
      ),
    );
    value.addEventListener("click", () => edit(node, k, v));
    return node;
  }

  function edit(node, k, v) {
    if (editing) return;
    const who = shownOwner;
    editing = { key: k, owner: who };
    const rowError = el("div", { class: "ed-kv-error", hidden: true });
    const rowsFor = (t) => Math.min(Math.max(t.split("\n").length, 1), 8);
    const text = el("textarea", {
      class: "ed-kv-input",
      rows: rowsFor(v),
      spellcheck: "false",
      "aria-label": `Value of ${k}`,
      value: v,
    });
    const save = async () => {
      try {
        await set(who, k, text.value);
      } catch (err) {
        showError(rowError, errorText(err));
        text.focus();
        return;
      }
      closeEdit();
      refresh();
    };
    text.addEventListener("input", () => {
      text.rows = rowsFor(text.value);
    });
    text.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        closeEdit();
      } else if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        // Enter saves; Shift-Enter starts a new line of the JSON text.
        e.preventDefault();
        e.stopPropagation();
        save();
      }
    });
    node.replaceWith(
      el(
        "div",
        { class: "ed-kv-row editing", dataset: { key: k } },
        el("span", { class: "ed-kv-key" }, k),
        ": ",
        el(
          "span",
          { class: "ed-kv-edit" },
          text,
          el("span", { class: "ed-kv-edit-buttons" },
            el("button", { class: "small primary", onclick: save }, "Save"),
            el("button", { class: "small ghost", onclick: closeEdit }, "Cancel")),
          rowError,
        ),
      ),
    );
    text.focus();
    text.select();
  }

  async function drop(k) {
    const who = shownOwner;
    try {
      await remove(who, k);
    } catch (err) {
      showError(error, errorText(err));
      return;
    }
    showError(error, "");
    refresh();
  }

  const newKey = el("input", {
    type: "text",
    class: "ed-kv-new-key",
    placeholder: "new key",
    spellcheck: "false",
    autocomplete: "off",
    "aria-label": `New key of ${label}`,
  });
  const newValue = el("input", {
    type: "text",
    class: "ed-kv-new-value",
    placeholder: 'JSON value: 0, "text", {"a": 1}',
    spellcheck: "false",
    autocomplete: "off",
    "aria-label": `New value of ${label}`,
  });
  async function add() {
    const who = owner();
    if (who === null) return;
    const k = newKey.value;
    if (who === shownOwner && Object.hasOwn(shown, k)) {
      showError(error, `"${k}" is already set: edit its value above`);
      return;
    }
    try {
      await set(who, k, newValue.value);
    } catch (err) {
      showError(error, errorText(err));
      return;
    }
    showError(error, "");
    newKey.value = "";
    newValue.value = "";
    newKey.focus();
    refresh();
  }
  for (const input of [newKey, newValue]) {
    input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      e.stopPropagation();
      add();
    });
  }
  const addRow = el("div", { class: "ed-kv-add" }, newKey, newValue,
    el("button", { class: "small", onclick: add }, "Add"));

  return { nodes: [list, addRow, error], refresh };
}

export function buildStatePanel() {
  let open = false;
  const caret = el("span", { class: "ed-caret" }, "▸");

  const own = buildScope({
    listClass: "ed-kv",
    label: "this route",
    owner: selectedId,
    read: (id) => call("GetKV", id),
    set: (id, k, v) => call("SetKV", id, k, v),
    remove: (id, k) => call("DeleteKV", id, k),
  });
  const sharedSection = el("details", { class: "ed-shared" });
  const shared = buildScope({
    listClass: "ed-kv-shared",
    label: "ctx.shared",
    owner: () => (sharedSection.open ? "shared" : null),
    read: () => call("GetSharedKV"),
    set: (_, k, v) => call("SetSharedKV", k, v),
    remove: (_, k) => call("DeleteSharedKV", k),
  });
  sharedSection.append(
    el("summary", {}, el("span", { class: "ed-state-title" }, "Shared"), " ",
      el("span", { class: "muted" }, "ctx.shared for every route")),
    ...shared.nodes,
  );
  sharedSection.addEventListener("toggle", () => shared.refresh());
  const body = el("div", { class: "ed-state-body", hidden: true }, ...own.nodes, sharedSection);

  async function refresh() {
    if (!open || selectedId() === null) return;
    await Promise.all([own.refresh(), shared.refresh()]);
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
      const id = selectedId();
      if (id === null) return;
      try {
        await call("ClearKV", id);
      } catch (err) {
        toastFailure(err);
        return;
      }
      refresh();
    }),
  );
  const panel = el("div", { class: "ed-state" }, head, body);
  refreshPanel = refresh;
  return panel;
}
