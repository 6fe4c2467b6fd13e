// Streamed answers on the page: the rules that list a stream's parts and
// sum it up, and how a stream's later states replace its entry in the
// log; against the real program, an EventSource reading a stream as it
// comes and the detail pane showing its parts with their times.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";
import { streamParts, streamSummary, streamTime } from "../src/requests_format.js";
import { isLaterState } from "../src/model.js";
import { store, initialState } from "../src/store.js";
import { actions } from "../src/actions.js";

// ---------------------------------------------------------------- pure rules

const streamed = (stream, over = {}) => ({
  id: 1, method: "POST", status: 200, respBody: "", respBodyBase64: false, ...over,
  stream: { sse: false, parts: [], fault: "", faultAfter: 0, sent: 0, end: "", ...stream },
});

test("streamParts cuts each part out of the logged body, with when it was due and sent", () => {
  const body = "data: hé\n\n" + "data: ok\n\n";
  const bytes = new TextEncoder().encode(body).length; // é is two bytes
  const e = streamed({
    sse: true, sent: 1,
    parts: [
      { delayMs: 0, offset: 0, size: 11, sentMs: 0.4 },
      { delayMs: 250, offset: 11, size: bytes - 11, sentMs: null },
      { delayMs: 1000, offset: bytes, size: 5, sentMs: null }, // past the log's cut
    ],
  }, { respBody: body, truncated: true });
  assert.deepEqual(streamParts(e), [
    { n: 1, dueMs: 0, sentMs: 0.4, size: 11, text: "data: hé\n\n" },
    { n: 2, dueMs: 250, sentMs: null, size: bytes - 11, text: "data: ok\n\n" },
    { n: 3, dueMs: 1250, sentMs: null, size: 5, text: null },
  ]);
  assert.equal(streamParts(e, 2).length, 2);
  assert.deepEqual(streamParts({ stream: null }), []);
  // Bytes in base64, one part that is not UTF-8.
  const bin = streamed({ parts: [{ delayMs: 0, offset: 0, size: 2 }, { delayMs: 5, offset: 2, size: 1 }] },
    { respBody: btoa("hi\xff"), respBodyBase64: true });
  assert.deepEqual(streamParts(bin).map((r) => r.text), ["hi", "(binary, 1 byte)"]);
});

test("streamSummary and streamTime word a stream's state", () => {
  const part = { delayMs: 0, offset: 0, size: 0 };
  assert.equal(streamSummary(streamed({ sse: true, parts: [part, part, part], sent: 2 }).stream),
    "3 events (SSE) · 2 of 3 sent · streaming…");
  assert.equal(streamSummary(streamed({ parts: [part], sent: 1, end: "complete" }).stream),
    "1 chunk · 1 of 1 sent · complete");
  assert.equal(streamSummary(streamed({ parts: [part, part], end: "not sent: no connection", fault: "reset", faultAfter: 1 }).stream),
    "2 chunks · 0 of 2 sent · not sent: no connection · reset after 1");
  assert.deepEqual([0, 0.44, 40, 999.9, 1000, 1500, 1234.5, 600000].map(streamTime),
    ["0ms", "0.4ms", "40ms", "999.9ms", "1s", "1.5s", "1.23s", "600s"]);
});

test("a stream's later state replaces its entry in the log; an earlier one does not", () => {
  const at = (sent, end = "") => streamed({ parts: [{}, {}, {}], sent, end }, { id: 7 });
  assert.equal(isLaterState(at(1), at(0)), true);
  assert.equal(isLaterState(at(3, "complete"), at(3)), true);
  assert.equal(isLaterState(at(3), at(3, "complete")), false);
  assert.equal(isLaterState(at(0), at(2)), false);
  assert.equal(isLaterState({ id: 7, stream: null }, { id: 7, stream: null }), false);

  store.update("reset", () => initialState());
  actions.entriesAdded([{ id: 6, stream: null }, at(0)]);
  const before = store.state.logEntries;
  actions.entriesAdded([at(0)]); // a repeat: nothing changes
  assert.equal(store.state.logEntries, before);
  actions.entriesAdded([at(2), { id: 8, stream: null }, at(1)]);
  assert.deepEqual(store.state.logEntries.map((e) => [e.id, e.stream?.sent]), [[6, undefined], [7, 2], [8, undefined]]);
  // GetLog's answer, older than what an event brought: the event's state stays.
  actions.logLoaded([{ id: 6, stream: null }, at(1)]);
  assert.equal(store.state.logEntries.find((e) => e.id === 7).stream.sent, 2);
  actions.logLoaded([at(3, "complete")]);
  assert.equal(store.state.logEntries.find((e) => e.id === 7).stream.end, "complete");
});

// ---------------------------------------------------------------- in the page

describe("a stream in a browser and in the page", () => {
  let t, page, context;
  const route = (name, method, path, script, extra = {}) => t.call("SaveRoute", {
    id: 0, name, host: "", method, path, script, type: "", status: 0, enabled: true, auth: { type: "" },
    position: 0, updatedAt: 0, ...extra,
  });

  before(async () => {
    t = await startTavolin();
    await route("Ticks", "get", "/ticks",
      "export default () => ({ sse: true, stream: [{ data: 'one' }, { event: 'tick', id: '2', data: 'two', delayMs: 300 }, " +
      "{ data: 'three', delayMs: 300 }, { comment: 'bye', delayMs: 300 }] })");
    await route("Chat", "post", "/v1/chat/completions",
      "export default (req) => ({ sse: true, stream: ['Hel', 'lo'].map((w) => ({ json: { delta: w }, delayMs: 5000 })) " +
      ".concat([{ data: '[DONE]', delayMs: 5000 }]) })");
    // A document on the listener's own origin, for EventSource.
    await t.call("SaveRoute", {
      id: 0, name: "Blank", host: "", method: "get", path: "/blank", script: "blank", type: "text", status: 200,
      enabled: true, auth: { type: "" }, position: 0, updatedAt: 0,
    });
    ({ page, context } = await openPage(t));
  });

  after(async () => {
    assert.equal(await t?.stop(), 0);
  });

  test("EventSource gets each event when its delay has passed", async () => {
    const other = await context.newPage();
    await other.goto(t.httpURL + "/blank");
    const got = await other.evaluate(() => new Promise((resolve, reject) => {
      const es = new EventSource("/ticks");
      const t0 = performance.now();
      const events = [];
      const note = (e) => {
        events.push({ type: e.type, data: e.data, id: e.lastEventId, at: performance.now() - t0 });
        if (events.length === 3) {
          es.close();
          resolve(events);
        }
      };
      es.onmessage = note;
      es.addEventListener("tick", note);
      es.onerror = () => reject(new Error("event stream failed"));
      setTimeout(() => reject(new Error("no events: " + JSON.stringify(events))), 10000);
    }));
    await other.close();
    assert.deepEqual(got.map((e) => [e.type, e.data, e.id]), [["message", "one", ""], ["tick", "two", "2"], ["message", "three", "2"]]);
    // Each no earlier than its delays after the first (which came with the header).
    assert.ok(got[1].at - got[0].at >= 290, JSON.stringify(got));
    assert.ok(got[2].at - got[0].at >= 590, JSON.stringify(got));
  });

  test("the detail pane lists the parts with their times, and the stream's end", async () => {
    await page.waitForFunction(() => [...document.querySelectorAll("#log-list .row .address")]
      .some((a) => a.textContent.endsWith("/ticks")));
    await page.click("#log-list .row:has-text('/ticks')");
    // The client closed after the third event: the fourth is not sent.
    await page.waitForFunction(() => /client gone|complete/.test(document.querySelector("#detail .stream-summary")?.textContent));
    const summary = await page.textContent("#detail .stream-summary");
    assert.match(summary, /^4 events \(SSE\) · [34] of 4 sent · (client gone|complete)$/);
    const parts = await page.$$eval("#detail .part", (ps) => ps.map((p) => ({
      when: [...p.querySelectorAll(".when span")].map((s) => s.textContent), text: p.querySelector(".text").textContent,
    })));
    assert.equal(parts.length, 4);
    assert.deepEqual(parts.map((p) => p.when.slice(0, 2)), [["#1", "due 0ms"], ["#2", "due 300ms"], ["#3", "due 600ms"], ["#4", "due 900ms"]]);
    assert.deepEqual(parts.map((p) => p.text), ["data: one", "event: tick\nid: 2\ndata: two", "data: three", ": bye"]);
    for (const [i, p] of parts.slice(0, 3).entries()) {
      const m = p.when[2].match(/^sent ([\d.]+)(ms|s)$/);
      assert.ok(m, p.when[2]);
      assert.ok(Number(m[1]) * (m[2] === "s" ? 1000 : 1) >= 300 * i, p.when[2]);
    }
    assert.equal(await page.textContent("#detail section:has(.stream-summary) h4"), "Response stream");
    await screenshot(page, "stream-detail");
  });

  test("the composer shows a stream's parts with their due times at once", async () => {
    await page.fill("#composer input.url", "http://localhost/v1/chat/completions");
    await page.selectOption("#composer select.method", "POST");
    const t0 = Date.now();
    await page.click("#composer button.send");
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "composer");
    await page.waitForSelector("#detail .stream-summary");
    // Three delays of 5 s are not waited out (that would take 15 s).
    assert.ok(Date.now() - t0 < 10000, `took ${Date.now() - t0} ms`);
    assert.equal(await page.textContent("#detail .stream-summary"), "3 events (SSE) · 0 of 3 sent · not sent: no connection");
    const whens = await page.$$eval("#detail .part .when", (ws) => ws.map((w) => w.textContent));
    assert.deepEqual(whens, ["#1due 5snot sent23 B", "#2due 10snot sent22 B", "#3due 15snot sent14 B"]);
    assert.deepEqual(await page.$$eval("#detail .part .text", (ts) => ts.map((x) => x.textContent)),
      ['data: {"delta":"Hel"}', 'data: {"delta":"lo"}', "data: [DONE]"]);

    // Replay shows it the same way.
    await page.click("#detail button.replay");
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "replay");
    await page.waitForFunction(() => document.querySelector("#detail .stream-summary")?.textContent ===
      "3 events (SSE) · 0 of 3 sent · not sent: no connection");
  });
});
