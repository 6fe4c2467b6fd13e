// Pure rules over the page's state: what a route shows, whether its draft
// is dirty, which rows a filter keeps. No DOM, so node:test imports this
// file directly.

/** The text of a failed call: its message when it has one. */
export function errorText(err) {
  return err && typeof err === "object" && "message" in err ? String(err.message) : String(err);
}

/**
 * A draft of a saved route: missing type "", missing status 0, auth copied
 * (missing: empty type), headers copied (missing: none), missing delay 0.
 */
export function draftFrom(saved) {
  return {
    ...saved,
    type: saved.type ?? "",
    status: saved.status ?? 0,
    auth: saved.auth ? { ...saved.auth } : { type: "" },
    headers: (saved.headers ?? []).map((h) => ({ name: h.name ?? "", value: h.value ?? "" })),
    delayMs: saved.delayMs ?? 0,
  };
}

/** A copy of a draft that an edit may change without touching the old one. */
export function copyDraft(d) {
  return { ...d, auth: { ...d.auth }, headers: (d.headers ?? []).map((h) => ({ ...h })) };
}

// ---- a static route's headers and delay (the application's rules, so the
// editor refuses inline what SaveRoute would refuse)

/** The longest delay a static route may have, in milliseconds. */
export const MAX_DELAY_MS = 600000;

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const OWNED = ["content-length", "transfer-encoding", "connection"];

/** A header row that holds nothing: left out of what is saved. */
export function blankHeader(h) {
  return (h?.name ?? "") === "" && (h?.value ?? "") === "";
}

/** Why a header cannot be sent as it is, or null; the application's words. */
export function headerProblem(h) {
  const name = h?.name ?? "";
  const value = h?.value ?? "";
  if (name === "" && value === "") return null;
  if (name === "") return "header name is empty";
  if (!TOKEN.test(name)) return `header name ${JSON.stringify(name)} is not a token (letters, digits and !#$%&'*+-.^_\`|~)`;
  if (OWNED.includes(name.toLowerCase())) return `header ${JSON.stringify(name)} is set by the listener`;
  if (/[\r\n\0]/.test(value)) return `header ${JSON.stringify(name)}: the value holds a line break or NUL`;
  return null;
}

/** Why a delay is refused, or null. */
export function delayProblem(ms) {
  if (!Number.isInteger(ms) || ms < 0 || ms > MAX_DELAY_MS) return `delay ${ms} ms is out of range (0-${MAX_DELAY_MS})`;
  return null;
}

/** The rows that count: blank ones left out. */
export function shownHeaders(route) {
  return (route?.headers ?? []).filter((h) => !blankHeader(h));
}

/** The draft as SaveRoute gets it: without blank header rows. */
export function routeToSave(d) {
  return { ...d, headers: shownHeaders(d) };
}

function sameHeaders(a, b) {
  const x = shownHeaders(a);
  const y = shownHeaders(b);
  return x.length === y.length && x.every((h, i) => h.name === y[i].name && h.value === y[i].value);
}

const authKeys = ["username", "password", "token", "header", "value"];

/**
 * Whether a draft differs from its saved record; false when either is
 * missing. A static draft's status, headers (blank rows not counted) and
 * delay count too.
 */
export function isDirty(d, s) {
  if (!d || !s) return false;
  for (const k of ["name", "host", "method", "path", "script", "enabled"]) if (d[k] !== s[k]) return true;
  const da = d.auth ?? {};
  const sa = s.auth ?? {};
  if ((da.type ?? "") !== (sa.type ?? "")) return true;
  for (const k of authKeys) if ((da[k] ?? "") !== (sa[k] ?? "")) return true;
  if ((d.type ?? "") !== (s.type ?? "")) return true;
  if (d.type === "" || d.type === undefined) return false;
  return d.status !== s.status || !sameHeaders(d, s) || (d.delayMs ?? 0) !== (s.delayMs ?? 0);
}

/** The saved record of a route, or null. */
export function savedOf(state, id) {
  return state.savedRoutes.find((r) => r.id === id) ?? null;
}

/** The route as the page shows it: its draft when there is one. */
export function shownRoute(state, id) {
  return state.drafts.get(id) ?? savedOf(state, id);
}

/** "GET shop.lan/x": method (unless any), host (or "*"), path as typed. */
export function signature(route) {
  const method = route.method ?? "";
  const host = route.host ?? "";
  const m = method !== "" && method !== "*" ? method.toUpperCase() + " " : "";
  const h = host === "" || host === "*" ? "*" : host;
  return m + h + (route.path ?? "");
}

/**
 * Whether a route passes the route list's filter: every word of the filter
 * (case ignored) occurs in its name, method, host or path.
 */
export function matchesFilter(route, filter) {
  const words = String(filter ?? "").toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const text = [route.name, route.method, route.host, route.path].map((s) => String(s ?? "").toLowerCase()).join("\n");
  return words.every((w) => text.includes(w));
}

/**
 * Names that look alike once cut to fit: `fits(name)` gives how many of its
 * first characters show in the row (its length when it is not cut). Two
 * routes look alike when both names are cut and show the same text, or
 * when their names are equal. Returns the set of those routes' ids.
 */
export function alikeNames(routes, fits) {
  const byShown = new Map();
  for (const r of routes) {
    const name = r.name || "Untitled";
    const n = fits(name);
    const key = n < name.length ? "cut:" + name.slice(0, n) : "whole:" + name;
    if (!byShown.has(key)) byShown.set(key, []);
    byShown.get(key).push(r.id);
  }
  const out = new Set();
  for (const ids of byShown.values()) if (ids.length > 1) for (const id of ids) out.add(id);
  return out;
}

/**
 * Whether `next` is a later state of the same exchange than `held`: a
 * streamed answer's entry comes again as its parts go out and when it
 * ends, each state further along than the one before.
 */
export function isLaterState(next, held) {
  const rank = (e) => (e?.stream ? 2 * (e.stream.sent ?? 0) + (e.stream.end ? 1 : 0) : -1);
  return rank(next) > rank(held);
}
