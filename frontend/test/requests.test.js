// The requests column against the real program: curl traffic in the log and
// the detail pane, Copy curl reproducing a request, the composer with a
// route's credentials, replay, the filter and Clear; the pure text rules
// (auth line, composer URL, curl quoting, body display) are checked directly.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startTavolin, openPage, screenshot } from "./harness.js";
import {
  authHeaderLine, composerTarget, curlCommand, bodyDisplay, statusClass,
} from "../src/requests_format.js";

// ---------------------------------------------------------------- pure rules

test("authHeaderLine gives the header line each auth type needs", () => {
  const cases = [
    [{ type: "basic", username: "zoë", password: "pä:ss" }, "Authorization: Basic " + Buffer.from("zoë:pä:ss", "utf8").toString("base64")],
    [{ type: "basic", username: "ana" }, "Authorization: Basic " + Buffer.from("ana:").toString("base64")],
    [{ type: "bearer", token: "t0k" }, "Authorization: Bearer t0k"],
    [{ type: "apikey", header: "X-API-Key", value: "k1" }, "X-API-Key: k1"],
    [{ type: "apikey", header: "", value: "k1" }, ""],
    [{ type: "oauth2", token: "x" }, ""],
    [{ type: "" }, ""],
    [undefined, ""],
  ];
  for (const [auth, want] of cases) assert.equal(authHeaderLine(auth), want, JSON.stringify(auth));
});

test("composerTarget turns a route's patterns into one concrete request", () => {
  const cases = [
    [{ host: "*.shop.lan", method: "get, post", path: "/files/*rest" }, "http://test.shop.lan/files/x", "GET"],
    [{ host: "*.shop.lan", method: "", path: "/users/:id/*rest" }, "http://test.shop.lan/users/id/x", ""],
    [{ host: "", method: "*", path: "/hello/:name" }, "http://localhost/hello/name", ""],
    [{ host: "*", method: " delete ", path: "" }, "http://localhost/", "DELETE"],
    [{ host: "api.test:9000", method: "brew", path: "/a/*" }, "http://api.test:9000/a/x", "BREW"],
    [{ host: "shop.lan", method: "PUT,GET", path: "users" }, "http://shop.lan/users", "PUT"],
  ];
  for (const [route, url, method] of cases) assert.deepEqual(composerTarget(route), { url, method }, JSON.stringify(route));
});

const crafted = (over) => ({
  id: 1, time: Date.now(), source: "http", routeId: 0, routeName: "", method: "POST", scheme: "http",
  host: "api.test", url: "/x?q=1", remoteAddr: "127.0.0.1:5000", reqHeaders: null, reqBody: "",
  reqBodyBase64: false, status: 200, respHeaders: {}, respBody: "", respBodyBase64: false, durationMs: 1.234,
  logs: [], error: "", truncated: false, ...over,
});

// Crafted entries and the command line each must give; shared by the node
// check and the in-page Copy curl check.
const curlCases = [
  {
    name: "apostrophe in the body, User-Agent dropped, Host added",
    entry: crafted({ reqHeaders: { "User-Agent": ["curl/8"], "Content-Type": ["text/plain"] }, reqBody: "it's" }),
    listener: "http://127.0.0.1:8787",
    want: "curl -i -X POST 'http://127.0.0.1:8787/x?q=1' -H 'Content-Type: text/plain' -H 'Host: api.test' --data-binary 'it'\\''s'",
  },
  {
    name: "a Host header of its own, values repeated, length and encoding dropped",
    entry: crafted({ method: "GET", reqHeaders: { host: ["a.b"], "X-Multi": ["1", "2"], "Content-Length": ["0"], "accept-encoding": ["gzip"] } }),
    listener: "http://127.0.0.1:8787",
    want: "curl -i -X GET 'http://127.0.0.1:8787/x?q=1' -H 'host: a.b' -H 'X-Multi: 1' -H 'X-Multi: 2'",
  },
  {
    name: "base64 body left out; no listener: the entry's own address",
    entry: crafted({ scheme: "https", host: "h:8443", url: "/up", reqBody: "iVBORw0KGgo=", reqBodyBase64: true }),
    listener: null,
    want: "curl -i -X POST 'https://h:8443/up' -H 'Host: h:8443'",
  },
];

test("curlCommand quotes every word that needs it", () => {
  for (const c of curlCases) assert.equal(curlCommand(c.entry, c.listener), c.want, c.name);
});

test("bodies: base64 marked, JSON indented by type or leading bracket, the rest unchanged", () => {
  const json = { "Content-Type": ["application/json; charset=utf-8"] };
  const cases = [
    ["", false, json, ""],
    ["AAEC", true, json, "(binary, base64)\nAAEC"],
    ['{"a":[1,2]}', false, json, '{\n  "a": [\n    1,\n    2\n  ]\n}'],
    ['  [1, {"b":true}]', false, {}, '[\n  1,\n  {\n    "b": true\n  }\n]'],
    ["[not json", false, {}, "[not json"],
    ["42", false, { "content-type": ["text/json"] }, "42"],
    ['"x"  ', false, { "CONTENT-TYPE": ["application/problem+json"] }, '"x"'],
    ["plain {text}", false, null, "plain {text}"],
  ];
  for (const [body, b64, headers, want] of cases) assert.equal(bodyDisplay(body, b64, headers), want, body);
});

test("status colours by first digit", () => {
  const cases = [[101, ""], [204, "s2"], [302, "s3"], [404, "s4"], [503, "s5"], [600, ""], [999, ""]];
  for (const [status, want] of cases) assert.equal(statusClass(status), want, String(status));
});

// ---------------------------------------------------------------- in the page

describe("the requests column in the page", () => {
  let t, page;
  let secureId, helloId;

  before(async () => {
    t = await startTavolin();
    const saved = await t.call("SaveRoute", {
      id: 0, name: "Secure", host: "", method: "get", path: "/secure", script: '{"ok":true}', type: "json",
      status: 200, enabled: true, auth: { type: "bearer", token: "s3cret" }, position: 0, updatedAt: 0,
    });
    secureId = saved.route.id;
    helloId = (await t.call("ListRoutes")).find((r) => r.name === "Hello").id;
    let context;
    ({ page, context } = await openPage(t));
    // The page hands its state to tests only when asked before it loads.
    await context.addInitScript(() => {
      globalThis.__tavolinExpose = true;
    });
    await page.reload();
    await page.waitForFunction(() => globalThis.__tavolin?.state.savedRoutes.length === 2);
    // Every toast shown is recorded, so that tests can read one that is gone.
    await page.evaluate(() => {
      globalThis.__toasts = [];
      const box = document.getElementById("toast");
      new MutationObserver(() => {
        globalThis.__toasts.push({ text: box.textContent, isError: box.classList.contains("error") });
      }).observe(box, { attributes: true, attributeFilter: ["data-seq"] });
    });
  });

  after(async () => {
    assert.equal(await t?.stop(), 0);
  });

  // Selects a route: through the frame when it is there, else the way it would.
  const selectRoute = (id) =>
    page.evaluate((id) => {
      const { state, page: p } = globalThis.__tavolin;
      p.selectRoute(id);
      state.selectedRouteId = id;
      p.fillComposer();
      p.renderLog();
    }, id);

  const lastToast = () => page.evaluate(() => globalThis.__toasts.at(-1) ?? null);
  // Clicks and waits for the toast that the click's (asynchronous) action shows.
  const clickForToast = async (selector) => {
    const n = await page.evaluate(() => globalThis.__toasts.length);
    await page.click(selector);
    await page.waitForFunction((n) => globalThis.__toasts.length > n, n);
    return lastToast();
  };
  const rowTexts = () => page.$$eval("#log-list .row", (rows) => rows.map((r) => r.textContent));

  test("curl traffic shows in the log, newest first, and in full in the detail pane", async () => {
    const curl = (path, ...extra) => execFileSync("curl", ["-sS", "-o", "/dev/null", ...extra, t.httpURL + path]);
    curl("/hello/first");
    curl("/hello/second", "-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Trace: a'b",
      "--data-binary", '{"name":"ana","tags":["x"]}');
    await page.waitForFunction(() => document.querySelectorAll("#log-list .row").length === 2);
    const rows = await rowTexts();
    assert.match(rows[0], /^200POST127\.0\.0\.1:\d+\/hello\/secondHello · \d+\.\dms$/);
    assert.match(rows[1], /^200GET127\.0\.0\.1:\d+\/hello\/first/);
    assert.equal(await page.$eval("#log-list .row .status", (s) => getComputedStyle(s).color), "rgb(79, 191, 127)");

    await page.click("#log-list .row >> nth=0");
    assert.ok(await page.$eval("#log-list .row >> nth=0", (r) => r.classList.contains("selected")));
    const head = await page.textContent("#detail .head .line");
    assert.equal(head, `POST ${t.httpURL}/hello/second`);
    const facts = await page.textContent("#detail .facts");
    assert.match(facts, /^\d\d:\d\d:\d\d( [AP]M)? · http · route Hello · \d+\.\d\dms · from 127\.0\.0\.1:\d+$/);
    const by = Object.fromEntries(await page.$$eval("#detail section", (ss) =>
      ss.map((s) => [s.querySelector("h4").textContent, s.children[1].innerText])));
    assert.deepEqual(Object.keys(by), ["Logs", "Response headers", "Response body", "Request headers", "Request body"]);
    assert.equal(by["Request body"], '{\n  "name": "ana",\n  "tags": [\n    "x"\n  ]\n}');
    assert.match(by["Response body"], /^\{\n {2}"hello": "second",\n {2}"visits": 2\n\}$/);
    assert.match(by["Logs"], /hello from.*127\.0\.0\.1.*visit.*2/);
    // Header names in ascending order, one row per value.
    const reqNames = await page.$$eval("#detail section:nth-of-type(4) .headers .name", (n) => n.map((x) => x.textContent));
    assert.deepEqual(reqNames, [...reqNames].sort());
    assert.ok(reqNames.some((n) => n.toLowerCase() === "x-trace"));
    // Without the frame's layout the columns stack; give them their default widths.
    await page.evaluate(() => {
      const grid = document.getElementById("grid");
      if (document.getElementById("requests-pane").offsetWidth < grid.offsetWidth) return;
      const style = document.createElement("style");
      style.textContent = "#grid { grid-template-columns: 250px 5px minmax(300px, 1fr) 5px 40%; }";
      document.head.append(style);
    });
    await screenshot(page, "detail-pane");

    // Copy curl, then run what was copied: the same route answers a new entry with the same body.
    assert.deepEqual(await clickForToast("#detail button.copy"), { text: "curl command copied", isError: false });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^curl -i -X POST 'http:\/\/127\.0\.0\.1:\d+\/hello\/second' /);
    assert.ok(!/user-agent/i.test(copied), copied);
    assert.ok(copied.includes(`-H 'X-Trace: a'\\''b'`), copied);
    assert.ok(copied.endsWith(` --data-binary '{"name":"ana","tags":["x"]}'`), copied);
    const out = execFileSync("sh", ["-c", copied], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    assert.match(out, /^HTTP\/1\.1 200/);
    await page.waitForFunction(() => document.querySelectorAll("#log-list .row").length === 3);
    const entries = await t.call("GetLog");
    const [orig, again] = entries.slice(-2);
    assert.equal(again.routeId, orig.routeId);
    assert.equal(again.reqBody, orig.reqBody);
    assert.equal(again.reqHeaders["X-Trace"]?.[0] ?? again.reqHeaders["x-trace"]?.[0], "a'b");
  });

  test("Copy curl on crafted entries gives the quoted command line", async () => {
    for (const [i, c] of curlCases.entries()) {
      const id = 900000 + i;
      await page.evaluate((e) => globalThis.__tavolin.page.addEntry(e), { ...c.entry, id });
      await page.click(`#log-list .row[data-id="${id}"]`);
      await clickForToast("#detail button.copy");
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      const listener = await page.evaluate((s) => globalThis.__tavolin.page.listenerUrl(s), c.entry.scheme);
      assert.equal(copied, listener === null ? c.want.replace("http://127.0.0.1:8787", "http://api.test") : curlCommand(c.entry, listener), c.name);
    }
    // The base64 request body is shown as binary and kept out of the command.
    const block = await page.$$eval("#detail section", (ss) => ss.find((s) => s.querySelector("h4").textContent === "Request body").children[1].innerText);
    assert.equal(block, "(binary, base64)\niVBORw0KGgo=");
  });

  test("status colours, 'none' and 'empty', and the 300-entry cap in the list", async () => {
    const colours = await page.evaluate(async () => {
      const { page: p } = globalThis.__tavolin;
      const out = {};
      for (const [i, status] of [101, 204, 302, 404, 500, 600].entries()) {
        p.addEntry({ id: 800000 + i, time: Date.now(), source: "replay", routeId: 0, routeName: "", method: "GET",
          scheme: "http", host: "c.test", url: "/" + status, remoteAddr: "", reqHeaders: null, reqBody: "",
          reqBodyBase64: false, status, respHeaders: {}, respBody: "", respBodyBase64: false, durationMs: 0.05,
          logs: [], error: "", truncated: false });
      }
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      for (const row of document.querySelectorAll("#log-list .row")) {
        const s = row.querySelector(".status");
        if (Number(row.dataset.id) >= 800000 && Number(row.dataset.id) < 800010) out[s.textContent] = getComputedStyle(s).color;
      }
      return out;
    });
    const text = "rgb(215, 218, 224)";
    assert.deepEqual(colours, {
      101: text, 204: "rgb(79, 191, 127)", 302: "rgb(91, 156, 245)", 404: "rgb(224, 176, 74)",
      500: "rgb(229, 99, 106)", 600: text,
    });
    const newest = await page.$eval("#log-list .row", (r) => r.textContent);
    assert.equal(newest, "600GETc.test/600replay— · 0.1ms");

    await page.click('#log-list .row[data-id="800001"]');
    const bodies = await page.$$eval("#detail section", (ss) => ss.map((s) => s.children[1].textContent));
    assert.deepEqual(bodies, ["none", "empty", "none", "empty"]);
    assert.equal(await page.textContent("#detail .facts").then((f) => / · from /.test(f)), false);

    // 301 more entries: the oldest go, the newest 300 stay, newest first.
    const ids = await page.evaluate(async () => {
      const { page: p, state } = globalThis.__tavolin;
      for (let i = 1; i <= 301; i++) {
        p.addEntry({ id: 700000 + i, time: Date.now(), source: "http", routeId: 0, routeName: "", method: "GET",
          scheme: "http", host: "n.test", url: "/" + i, remoteAddr: "", reqHeaders: null, reqBody: "",
          reqBodyBase64: false, status: 404, respHeaders: {}, respBody: "", respBodyBase64: false, durationMs: 1,
          logs: [], error: "no route matches", truncated: false });
      }
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const ids = () => [...document.querySelectorAll("#log-list .row")].map((r) => r.dataset.id);
      const top = ids();
      const list = document.getElementById("log-list");
      list.scrollTop = list.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const bottom = ids();
      list.scrollTop = 0;
      return { held: state.logEntries.length, top, bottom };
    });
    assert.equal(ids.held, 300);
    assert.equal(ids.top[0], "700301");
    assert.equal(ids.bottom.at(-1), "700002");
    // Only the rows in view are drawn.
    assert.ok(ids.top.length < 60, String(ids.top.length));

    // Reading older rows: new entries arriving above do not move them.
    const kept = await page.evaluate(async () => {
      const { page: p } = globalThis.__tavolin;
      const list = document.getElementById("log-list");
      const firstInView = () => {
        const top = list.getBoundingClientRect().top;
        return [...list.querySelectorAll(".row")].find((r) => r.getBoundingClientRect().bottom > top + 1).dataset.id;
      };
      list.scrollTop = 100 * 25;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const before = firstInView();
      for (let i = 1; i <= 5; i++) {
        p.addEntry({ id: 710000 + i, time: Date.now(), source: "http", routeId: 0, routeName: "", method: "GET",
          scheme: "http", host: "m.test", url: "/" + i, remoteAddr: "", reqHeaders: null, reqBody: "",
          reqBodyBase64: false, status: 200, respHeaders: {}, respBody: "", respBodyBase64: false, durationMs: 1,
          logs: [], error: "", truncated: false });
      }
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const after = firstInView();
      list.scrollTop = 0;
      return { before, after };
    });
    assert.equal(kept.after, kept.before);
    // The selected entry was trimmed away: the pane shows its hint.
    assert.equal(await page.textContent("#detail"), "Select a request to see it in full.");
  });

  test("composer: the route's URL and credentials fill in, Send selects the answer", async () => {
    await selectRoute(secureId);
    assert.equal(await page.inputValue("#composer input.url"), "http://localhost/secure");
    assert.equal(await page.inputValue("#composer select.method"), "GET");
    assert.equal(await page.inputValue("#composer textarea.headers"), "Authorization: Bearer s3cret");

    await page.click("#composer button.send");
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "composer");
    await page.$eval("#composer details", (d) => (d.open = true));
    await screenshot(page, "composer");
    assert.equal(await page.textContent("#detail .head .status"), "200");
    assert.equal(await page.textContent("#detail .head .line"), "GET http://localhost/secure");

    // Another route replaces the automatic line; typed headers stay; a typed URL stays.
    await selectRoute(helloId);
    assert.equal(await page.inputValue("#composer textarea.headers"), "");
    assert.equal(await page.inputValue("#composer input.url"), "http://localhost/hello/name");
    await page.$eval("#composer details", (d) => (d.open = true));
    await page.fill("#composer textarea.headers", "X-Mine: 1");
    await page.fill("#composer input.url", "localhost/secure");
    await selectRoute(secureId);
    assert.equal(await page.inputValue("#composer textarea.headers"), "X-Mine: 1");
    assert.equal(await page.inputValue("#composer input.url"), "localhost/secure");

    // Enter in the URL field sends; without the credentials the route refuses.
    await page.press("#composer input.url", "Enter");
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .status")?.textContent === "401");

    // A URL without a host fails with the server's message; the texts stay.
    await page.fill("#composer input.url", "/just/a/path");
    assert.deepEqual(await clickForToast("#composer button.send"),
      { text: "URL needs a host, e.g. http://localhost/path", isError: true });
    assert.equal(await page.inputValue("#composer input.url"), "/just/a/path");

    // Emptying the URL lets the route fill it again.
    await page.fill("#composer input.url", "");
    await page.fill("#composer textarea.headers", "");
    await selectRoute(secureId);
    assert.equal(await page.inputValue("#composer input.url"), "http://localhost/secure");
    assert.equal(await page.inputValue("#composer textarea.headers"), "Authorization: Bearer s3cret");
  });

  test("Replay makes a selected replay entry; a request gone from the log gives the error toast", async () => {
    execFileSync("curl", ["-sS", "-o", "/dev/null", t.httpURL + "/hello/replayed"]);
    await page.waitForFunction(() => document.querySelector("#log-list .row .text")?.textContent.endsWith("/hello/replayed"));
    await page.click("#log-list .row >> nth=0");
    await page.click("#detail button.replay");
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "replay");
    assert.equal(await page.$eval("#log-list .row", (r) => r.classList.contains("selected")), true);
    assert.match(await page.textContent("#detail .facts"), / · replay · route Hello · /);

    await t.call("ClearLog");
    assert.deepEqual(await clickForToast("#detail button.replay"), { text: "request is no longer in the log", isError: true });
  });

  test("'this route only' filters by the selected route; Clear empties the log", async () => {
    execFileSync("curl", ["-sS", "-o", "/dev/null", t.httpURL + "/hello/filter"]);
    execFileSync("curl", ["-sS", "-o", "/dev/null", "-H", "Authorization: Bearer s3cret", t.httpURL + "/secure"]);
    await page.waitForFunction(() => document.querySelector("#log-list .row .text")?.textContent.endsWith("/secure"));
    await selectRoute(secureId);
    await page.check("#log-head input[type=checkbox]");
    const shown = await rowTexts();
    assert.ok(shown.length >= 1);
    assert.ok(shown.every((r) => r.includes("Secure · ")), shown.join("\n"));

    await selectRoute(null);
    const empty = await page.textContent("#log-list");
    const listener = await page.evaluate(() => globalThis.__tavolin.page.listenerUrl("http"));
    assert.equal(empty, `No requests yet. Send one above, or point curl / ngrok at ${listener || "the listener"}.`);
    await page.uncheck("#log-head input[type=checkbox]");
    assert.ok((await rowTexts()).length > 1);

    await page.click("#log-list .row >> nth=0");
    await page.click("#log-head button.clear");
    await page.waitForFunction(() => !document.querySelector("#log-list .row"));
    assert.match(await page.textContent("#log-list"), /^No requests yet\./);
    assert.equal(await page.textContent("#detail"), "Select a request to see it in full.");
    assert.deepEqual(await t.call("GetLog"), []);
  });
});
