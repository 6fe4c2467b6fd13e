// Streamed answers on the page: the rules that list a stream's parts and
// sum it up, and how a stream's later states replace its entry in the
// log; against the real program, an EventSource reading a stream as it
// comes and the detail pane showing its parts with their times.
import { test } from "node:test";
import assert from "node:assert/strict";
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
