// The page's pure rules, checked directly: host:port, the route type of a
// content type, dirty drafts, the route filter and names that look alike.
import { test } from "node:test";
import assert from "node:assert/strict";
import { splitHostPort, randomPort } from "../src/hostport.js";
import { routeTypeFor } from "../src/requests_format.js";
import { isDirty, draftFrom, copyDraft, matchesFilter, alikeNames, headerProblem, delayProblem, routeToSave } from "../src/model.js";
import { createStore } from "../src/store.js";

test("splitHostPort reads host:port the one way the page knows", () => {
  const cases = [
    // text, options, result
    ["127.0.0.1:8787", {}, { host: "127.0.0.1", port: 8787 }],
    ["[::1]:80", {}, { host: "[::1]", port: 80 }],
    ["[::]:8443", {}, { host: "[::]", port: 8443 }],
    [":8787", {}, { host: "", port: 8787 }],
    ["localhost:0", {}, { host: "localhost", port: 0 }],
    ["localhost:0", { portZero: false }, null],
    ["::1:80", {}, null],
    ["::1:80", { bareIPv6: true }, { host: "::1", port: 80 }],
    [":::8787", { bareIPv6: true }, { host: "::", port: 8787 }],
    ["host:65536", {}, null],
    ["host:", {}, null],
    ["host", {}, null],
    ["[::1]", {}, null],
    ["[nope]:80", {}, null],
    ["a b:80", {}, null],
  ];
  for (const [text, opts, want] of cases) assert.deepEqual(splitHostPort(text, opts), want, `${text} ${JSON.stringify(opts)}`);
});

test("randomPort stays from 20000 to 60999", () => {
  const real = Math.random;
  try {
    for (const [r, want] of [[0, 20000], [0.999999999, 60999], [0.5, 40500]]) {
      Math.random = () => r;
      assert.equal(randomPort(), want);
    }
  } finally {
    Math.random = real;
  }
});

test("routeTypeFor follows the application's rule: exact types and +json, +xml", () => {
  const cases = [
    ["application/json", "json"],
    ["Application/JSON; charset=utf-8", "json"],
    ["text/json", "json"],
    ["application/problem+json", "json"],
    ["application/x-ndjson", ""],
    ["application/jsonp", ""],
    ["application/xml", "xml"],
    ["image/svg+xml", "xml"],
    ["text/plain", "text"],
    ["text/html", "text"],
    ["image/png", ""],
    ["", ""],
  ];
  for (const [type, want] of cases) assert.equal(routeTypeFor(type), want, type);
});

test("a draft is dirty when a field the user edits differs from the saved record", () => {
  const saved = { id: 1, name: "a", host: "", method: "", path: "/", script: "x", enabled: true, type: "json", status: 200, auth: { type: "basic", username: "u" } };
  const cases = [
    [{}, false],
    [{ name: "b" }, true],
    [{ auth: { type: "basic", username: "u", password: "" } }, false], // a missing value counts as empty
    [{ auth: { type: "basic", username: "v" } }, true],
    [{ status: 201 }, true],
    [{ type: "", status: 201 }, true],
  ];
  for (const [change, want] of cases) assert.equal(isDirty({ ...draftFrom(saved), ...change }, saved), want, JSON.stringify(change));
  // A script route's status does not count.
  const script = { ...saved, type: "", status: 0 };
  assert.equal(isDirty({ ...draftFrom(script), status: 500 }, script), false);
  assert.equal(isDirty(undefined, saved), false);
});

test("a static draft's headers and delay count, blank header rows do not", () => {
  const saved = { id: 1, name: "a", path: "/", script: "", enabled: true, type: "text", status: 302, auth: { type: "" },
    headers: [{ name: "Location", value: "/next" }], delayMs: 100 };
  const d = draftFrom(saved);
  assert.deepEqual(d.headers, saved.headers);
  assert.notEqual(d.headers, saved.headers, "the draft's rows are its own");
  const cases = [
    [(x) => x, false],
    [(x) => x.headers.push({ name: "", value: "" }), false],
    [(x) => (x.headers[0].value = "/other"), true],
    [(x) => x.headers.push({ name: "X-A", value: "" }), true],
    [(x) => x.headers.splice(0, 1), true],
    [(x) => (x.delayMs = 0), true],
  ];
  for (const [change, want] of cases) {
    const x = copyDraft(d);
    change(x);
    assert.equal(isDirty(x, saved), want, change.toString());
    assert.deepEqual(d.headers, saved.headers, "a copy's edit leaves the draft alone");
  }
  // An older record without the members reads as none.
  const old = { ...saved, headers: undefined, delayMs: undefined };
  assert.deepEqual(draftFrom(old).headers, []);
  assert.equal(isDirty(draftFrom(old), old), false);
  // A script route keeps none of them, so they do not count.
  const script = { ...saved, type: "" };
  assert.equal(isDirty({ ...draftFrom(script), delayMs: 5 }, script), false);
  // What is saved leaves blank rows out.
  assert.deepEqual(routeToSave({ ...d, headers: [{ name: "", value: "" }, { name: "X", value: "" }] }).headers, [{ name: "X", value: "" }]);
});

test("header and delay rules are the application's", () => {
  const cases = [
    [{ name: "X-Upstream", value: "a, b" }, null],
    [{ name: "", value: "" }, null],
    [{ name: "", value: "x" }, "header name is empty"],
    [{ name: "X Y", value: "" }, 'header name "X Y" is not a token (letters, digits and !#$%&\'*+-.^_`|~)'],
    [{ name: "connection", value: "close" }, 'header "connection" is set by the listener'],
    [{ name: "X-A", value: "a\u0000b" }, 'header "X-A": the value holds a line break or NUL'],
  ];
  for (const [h, want] of cases) assert.equal(headerProblem(h), want, JSON.stringify(h));
  assert.equal(delayProblem(0), null);
  assert.equal(delayProblem(600000), null);
  assert.equal(delayProblem(600001), "delay 600001 ms is out of range (0-600000)");
  assert.equal(delayProblem(-1), "delay -1 ms is out of range (0-600000)");
});

test("the route filter matches every word in name, method, host or path", () => {
  const r = { name: "List orders", method: "GET", host: "shop.lan", path: "/v1/orders/:id" };
  const cases = [["", true], ["orders", true], ["ORDERS get", true], ["shop.lan /v1", true], ["post", false], ["orders post", false]];
  for (const [filter, want] of cases) assert.equal(matchesFilter(r, filter), want, filter);
});

test("names look alike when they are equal, or cut to the same visible text", () => {
  const routes = [
    { id: 1, name: "Imported from staging: list the orders of a customer" },
    { id: 2, name: "Imported from staging: list the orders of a supplier" },
    { id: 3, name: "Hello" },
    { id: 4, name: "Hello" },
    { id: 5, name: "Short" },
    { id: 6, name: "Imported from staging: other" },
  ];
  const fits = (name) => Math.min(name.length, 30); // 30 characters show
  assert.deepEqual([...alikeNames(routes, fits)].sort(), [1, 2, 3, 4]);
});

test("the store announces changes in order, also those made while announcing", () => {
  const store = createStore({ n: 0 });
  const seen = [];
  store.subscribe((s, prev, name) => {
    seen.push(`a:${name}:${prev.n}->${s.n}`);
    if (s.n === 1) store.update("again", () => ({ n: 2 }));
  });
  store.subscribe((s, prev, name) => seen.push(`b:${name}:${prev.n}->${s.n}`));
  store.update("first", () => ({ n: 1 }));
  store.update("none", () => null);
  assert.deepEqual(seen, ["a:first:0->1", "b:first:0->1", "a:again:1->2", "b:again:1->2"]);
  assert.equal(store.state.n, 2);
});
