// The one way text reaches the page: elements are built with text nodes
// (`el`), never from HTML strings, so no text a user or a request brings
// can become markup.

/**
 * el("button", { class: "btn small", title: "Copy", onclick: fn }, "Copy")
 * Attributes: "class", "style" (text), "dataset" (object), on* (listeners),
 * booleans (set when true), anything else as an attribute. Children: nodes,
 * strings (as text nodes), arrays of those; null, undefined and false are
 * skipped.
 */
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "dataset") Object.assign(node.dataset, v);
    else if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else if (k === "value" || k === "checked" || k === "disabled" || k === "selected") node[k] = v;
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

/** Replaces the children of `node` (text for strings). */
export function setChildren(node, ...children) {
  node.replaceChildren();
  append(node, children);
}

/** document.getElementById, failing loudly when the markup lacks the id. */
export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`no element #${id}`);
  return node;
}

/** A time (ms since the epoch) as the local time of day, one form for the whole page. */
export function timeOfDay(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}
