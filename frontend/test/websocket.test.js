// WebSocket routes in the page, against the real program: a connection
// opened with the page's own WebSocket shows as one log entry whose
// conversation the detail pane shows and keeps up to date, and the
// composer opens a connection to a route without the network.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";
import { connectionState } from "../src/requests_ws.js";

test("connectionState says how a connection stands", () => {
  const cases = [
    [{ open: true }, "open"],
    [{ open: false, closeCode: 4000, closeReason: "bye", closedBy: "server" }, "closed 4000 “bye” by the server"],
    [{ open: false, closeCode: 1000, closeReason: "", closedBy: "client" }, "closed 1000 by the client"],
    [{ open: false, closeCode: 1006, closeReason: "", closedBy: "" }, "closed 1006"],
  ];
  for (const [ws, want] of cases) assert.equal(connectionState(ws), want, JSON.stringify(ws));
});

const chatScript = `export const websocket = {
  open(ws) { ws.data = { n: 0 }; ws.send('welcome ' + ws.req.query.user) },
  message(msg, ws) { ws.data.n++; ws.send(ws.data.n + ': ' + msg.text) },
}`;

describe("WebSocket connections in the page", () => {
  let t, page;

  before(async () => {
    t = await startTavolin();
    await t.call("SaveRoute", {
      id: 0, name: "Chat", host: "", method: "", path: "/chat", script: chatScript, type: "",
      status: 0, enabled: true, auth: { type: "" }, position: 0, updatedAt: 0,
    });
    let context;
    ({ page, context } = await openPage(t));
    await context.addInitScript(() => {
      globalThis.__tavolinExpose = true;
    });
    await page.reload();
    await page.waitForFunction(() => globalThis.__tavolin?.state.savedRoutes.length === 2);
  });

  after(async () => {
    assert.equal(await t?.stop(), 0);
  });

  // The conversation the detail pane shows: "in text" / "out text".
  const shownMessages = () => page.$$eval("#detail .conversation .ws-msg", (ms) =>
    ms.map((m) => (m.classList.contains("in") ? "in " : "out ") + m.querySelector(".ws-data").textContent));
  const conversationFacts = () => page.textContent("#detail .conversation .ws-facts");

  test("a connection from the page is one entry whose conversation the detail pane follows", async () => {
    const url = t.httpURL.replace(/^http/, "ws") + "/chat?user=ana";
    await page.evaluate(async (url) => {
      globalThis.__got = [];
      const ws = new WebSocket(url);
      globalThis.__ws = ws;
      // The welcome first: a message sent at once would arrive (and be
      // logged) while the open callback still runs.
      await new Promise((resolve, reject) => {
        ws.onmessage = (e) => {
          globalThis.__got.push(e.data);
          resolve();
        };
        ws.onerror = reject;
      });
      ws.onmessage = (e) => globalThis.__got.push(e.data);
      ws.send("one");
    }, url);
    await page.waitForFunction(() => globalThis.__got.length === 2);
    assert.deepEqual(await page.evaluate(() => globalThis.__got), ["welcome ana", "1: one"]);

    const row = "#log-list .row:has-text('/chat')";
    await page.waitForSelector(row);
    assert.match(await page.textContent(row), /^101GET127\.0\.0\.1:\d+\/chat\?user=anawebsocketChat · /);
    await page.click(row);
    await page.waitForFunction(() => document.querySelectorAll("#detail .conversation .ws-msg").length === 3);
    assert.deepEqual(await shownMessages(), ["out welcome ana", "in one", "out 1: one"]);
    assert.equal(await conversationFacts(), "open · 1 received · 2 sent");
    // A WebSocket is not replayed or copied as curl.
    assert.equal(await page.$("#detail button.replay"), null);
    assert.equal(await page.$("#detail button.copy"), null);

    // The pane follows the conversation without being selected again.
    await page.evaluate(() => globalThis.__ws.send("two"));
    await page.waitForFunction(() => document.querySelectorAll("#detail .conversation .ws-msg").length === 5);
    assert.deepEqual((await shownMessages()).slice(3), ["in two", "out 2: two"]);
    await screenshot(page, "websocket-conversation");

    await page.evaluate(() => globalThis.__ws.close(1000));
    await page.waitForFunction(() =>
      document.querySelector("#detail .conversation .ws-facts")?.textContent.startsWith("closed"));
    assert.equal(await conversationFacts(), "closed 1000 by the client · 2 received · 3 sent");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#log-list .row")].some((r) => r.textContent.includes("websocket closed")));
    // Still one entry for the connection.
    const chats = (await t.call("GetLog")).filter((e) => e.routeName === "Chat");
    assert.equal(chats.length, 1);
    assert.equal(chats[0].status, 101);
  });

  test("the composer opens a WebSocket to a route and shows its replies", async () => {
    await page.fill("#composer input.url", "ws://localhost/chat?user=zoe");
    await page.click("#composer details.extra > summary");
    await page.fill("#composer textarea.body", "hi");
    await page.click("#composer .send");
    await page.waitForFunction(() => document.querySelectorAll("#detail .conversation .ws-msg").length === 3);
    // The message goes right after the open: it may come in while the open
    // callback still runs, before the welcome goes out.
    const first = await shownMessages();
    assert.deepEqual(first.slice(0, 2).sort(), ["in hi", "out welcome zoe"]);
    assert.equal(first[2], "out 1: hi");
    assert.equal(await page.textContent("#detail .head .line"), "GET http://localhost/chat?user=zoe");
    assert.ok(await page.isVisible("#composer .ws-close"));

    // Send again on the same connection.
    await page.fill("#composer textarea.body", "again");
    await page.click("#composer .send");
    await page.waitForFunction(() => document.querySelectorAll("#detail .conversation .ws-msg").length === 5);
    assert.deepEqual((await shownMessages()).slice(3), ["in again", "out 2: again"]);

    await page.click("#composer .ws-close");
    await page.waitForFunction(() =>
      document.querySelector("#detail .conversation .ws-facts")?.textContent.startsWith("closed"));
    assert.equal(await conversationFacts(), "closed 1000 by the client · 2 received · 3 sent");
    assert.ok(!(await page.isVisible("#composer .ws-close")));
    const entry = (await t.call("GetLog")).find((e) => e.source === "composer");
    assert.equal(entry.websocket.open, false);
  });
});
