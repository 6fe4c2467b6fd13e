// A static route's headers and delay in the editor, CORS from a page on a
// second loopback origin (a page this test serves), and routes that come
// from a file; against the real program.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startTavolin, openPage, screenshot } from "./harness.js";

const UNSAVED = "Unsaved changes. The last saved version is still serving requests.";

function route(fields) {
  return {
    id: 0, name: "", host: "", method: "", path: "/", script: "", type: "", status: 0, enabled: true,
    auth: { type: "" }, position: 0, updatedAt: 0, ...fields,
  };
}

async function selectRoute(page, name) {
  await page.locator("#routes-pane").getByText(name, { exact: true }).first().click();
  await page.waitForFunction((n) => document.querySelector("#route-name")?.value === n, name);
}

const statusLine = (page) => page.locator("#editor-col .ed-save-status");
const rows = (page) => page.locator("#editor-col .ed-header-row");
const toastIs = (page, want) =>
  page.waitForFunction((w) => { const n = document.getElementById("toast"); return !n.hidden && n.textContent === w; }, want);

describe("static answers", { concurrency: 3 }, () => {
  test("the headers table: add, refuse inline with the reason, remove, save; the delay", async () => {
    const t = await startTavolin();
    try {
      await t.call("SaveRoute", route({ name: "Page", path: "/page", type: "text", script: "<p>hi</p>" }));
      await t.call("SaveRoute", route({ name: "Script", path: "/s", script: "export default () => 'ok'" }));
      const { page, errors } = await openPage(t);
      await page.locator("#route-name").waitFor();
      await selectRoute(page, "Page");
      await page.locator("#editor-col .ed-headers").waitFor();
      assert.equal(await rows(page).count(), 0);
      assert.equal(await page.inputValue("#route-delay"), "");

      // A blank row changes nothing.
      await page.click("#route-add-header");
      assert.equal(await rows(page).count(), 1);
      assert.match(await statusLine(page).textContent(), /^Live/);

      // Names are HTTP tokens; the listener's own headers are refused; values keep to one line.
      const name = rows(page).nth(0).locator(".ed-header-name");
      const value = rows(page).nth(0).locator(".ed-header-value");
      const problem = rows(page).nth(0).locator(".ed-header-problem");
      for (const [n, want] of [
        ["Content Type", 'header name "Content Type" is not a token (letters, digits and !#$%&\'*+-.^_`|~)'],
        ["Content-Length", 'header "Content-Length" is set by the listener'],
      ]) {
        await name.fill(n);
        assert.equal(await problem.textContent(), want);
        assert.equal(await problem.isVisible(), true);
        assert.match(await name.getAttribute("class"), /\binvalid\b/);
      }
      await name.fill("Content-Type");
      assert.equal(await problem.isVisible(), false);
      assert.doesNotMatch(await name.getAttribute("class"), /\binvalid\b/);
      await value.fill("text/html; charset=utf-8");
      assert.equal(await statusLine(page).textContent(), UNSAVED);

      // A second header, then a third removed again.
      await page.click("#route-add-header");
      await rows(page).nth(1).locator(".ed-header-name").fill("X-Upstream");
      await rows(page).nth(1).locator(".ed-header-value").fill("a");
      await page.click("#route-add-header");
      await rows(page).nth(2).locator(".ed-header-name").fill("X-Gone");
      await rows(page).nth(2).locator(".ed-header-remove").click();
      assert.equal(await rows(page).count(), 2);
      await page.fill("#route-delay", "700000");
      assert.equal(await page.locator("#editor-col .w-delay .ed-header-problem").textContent(),
        "delay 700000 ms is out of range (0-600000)");
      await page.fill("#route-delay", "300");
      assert.equal(await page.locator("#editor-col .w-delay .ed-header-problem").isVisible(), false);
      await screenshot(page, "editor-headers");

      await page.click("#editor-col button.primary");
      await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
      const saved = (await t.call("ListRoutes")).find((r) => r.name === "Page");
      assert.deepEqual(saved.headers, [
        { name: "Content-Type", value: "text/html; charset=utf-8" },
        { name: "X-Upstream", value: "a" },
      ]);
      assert.equal(saved.delayMs, 300);
      // Served so, after the delay.
      const started = Date.now();
      const res = await fetch(t.httpURL + "/page");
      assert.ok(Date.now() - started >= 300, "the answer waited for the delay");
      assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8");
      assert.equal(res.headers.get("x-upstream"), "a");
      assert.equal(await res.text(), "<p>hi</p>");

      // A value with a NUL (pasted; a text field drops line breaks itself) is
      // refused inline, and by the application.
      await rows(page).nth(1).locator(".ed-header-value").evaluate((n) => {
        n.value = "a\u0000b";
        n.dispatchEvent(new Event("input", { bubbles: true }));
      });
      assert.equal(await rows(page).nth(1).locator(".ed-header-problem").textContent(),
        'header "X-Upstream": the value holds a line break or NUL');
      await page.keyboard.press("Control+s");
      await toastIs(page, 'Save failed: header "X-Upstream": the value holds a line break or NUL');
      await rows(page).nth(1).locator(".ed-header-value").fill("b");

      // A script route has no headers band: its script sets headers.
      await selectRoute(page, "Script");
      assert.equal(await page.locator("#editor-col .ed-headers").isVisible(), false);
      await selectRoute(page, "Page");
      assert.equal(await rows(page).count(), 2, "the draft kept its rows");
      assert.equal(await rows(page).nth(1).locator(".ed-header-value").inputValue(), "b");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await t.stop();
    }
  });

  test("CORS: a page on another loopback origin calls a static and a script route, only with the setting on", async () => {
    // The second origin: a page of this test's on another port.
    const server = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>front end</title><p>front end</p>");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;
    const t = await startTavolin();
    try {
      await t.call("SaveRoute", route({
        name: "Items", method: "GET", path: "/api/items", type: "json", script: "[1, 2]",
        headers: [{ name: "X-Total", value: "2" }],
      }));
      await t.call("SaveRoute", route({
        name: "Echo", method: "POST", path: "/api/echo",
        script: "export default (req) => ({ headers: { 'X-Seen': req.header('x-custom') }, json: { got: req.json() } })",
      }));
      const { page } = await openPage(t);
      await page.goto(origin + "/");
      const callBoth = (base) =>
        page.evaluate(async (b) => {
          const out = [];
          for (const [url, init] of [
            [b + "/api/items", { headers: { "X-Custom": "v" } }],
            [b + "/api/echo", { method: "POST", headers: { "Content-Type": "application/json", "X-Custom": "v" }, body: JSON.stringify({ n: 1 }) }],
          ]) {
            try {
              const r = await fetch(url, init);
              out.push(`${r.status} ${r.headers.get("X-Total") ?? r.headers.get("X-Seen")} ${await r.text()}`);
            } catch (e) {
              out.push(`refused: ${e.name}`);
            }
          }
          return out;
        }, base);

      // Off (the default): the browser refuses both.
      assert.deepEqual(await callBoth(t.httpURL), ["refused: TypeError", "refused: TypeError"]);

      const settings = (await t.call("GetInfo")).settings;
      await t.call("ApplySettings", { ...settings, cors: true });
      const on = "http://" + (await t.call("GetInfo")).status.httpAddr;
      assert.deepEqual(await callBoth(on), ["200 2 [1, 2]", '200 v {"got":{"n":1}}']);
      const log = await t.call("GetLog");
      const preflights = log.filter((e) => e.source === "cors");
      assert.equal(preflights.length, 2, "each call's preflight was answered by the setting");
      for (const e of preflights) {
        assert.equal(e.method, "OPTIONS");
        assert.equal(e.status, 204);
        assert.equal(e.respHeaders["Access-Control-Allow-Origin"][0], origin);
      }

      // The log list tags them.
      await page.goto(t.pageURL);
      await page.locator("#log-list .row .tag", { hasText: "cors" }).first().waitFor();
      assert.equal(await page.locator("#log-list .row .tag", { hasText: "cors" }).count(), 2);
      await screenshot(page, "log-cors-preflights");
      await page.goto(origin + "/");

      // Off again: refused again.
      await t.call("ApplySettings", { ...settings, cors: false });
      const off = "http://" + (await t.call("GetInfo")).status.httpAddr;
      assert.deepEqual(await callBoth(off), ["refused: TypeError", "refused: TypeError"]);
    } finally {
      await t.stop();
      server.close();
    }
  });

  test("the settings dialog's CORS switch, and routes that come from a file", async () => {
    const dir = mkdtempSync(path.join(tmpdir(), "tavolin-routes-"));
    const routesFile = path.join(dir, "routes.json");
    writeFileSync(routesFile, JSON.stringify({ routes: [{ name: "Ping", path: "/ping", type: "text", script: "pong" }] }));
    const run = await startTavolin({ args: ["--routes", routesFile, "--http", "127.0.0.1:0"] });
    try {
      const { page } = await openPage(run);
      await page.locator("#route-name").waitFor();
      // The top bar names the file; the editor says what a change of it does.
      const pill = page.locator("#listeners .pill", { hasText: routesFile });
      await pill.waitFor();
      assert.equal(await pill.locator(".pill-prefix").textContent(), "routes from");
      const note = page.locator("#routes-file-note");
      await note.waitFor();
      assert.equal(await note.textContent(),
        `These routes come from ${routesFile}: its next change replaces them, and any edit made here with them. ` +
        "Edit the file to keep a change.");
      await screenshot(page, "routes-from-a-file");

      // The switch beside the upstream.
      await page.click("#settings-btn");
      await page.waitForSelector("#settings-backdrop:not([hidden])");
      assert.equal(await page.isChecked("#settings-cors"), false);
      await page.check("#settings-cors");
      await page.click("#settings-apply");
      await toastIs(page, "Listeners restarted");
      assert.equal((await run.call("GetInfo")).settings.cors, true);
      await page.click("#settings-btn");
      assert.equal(await page.isChecked("#settings-cors"), true);
      await page.click("#settings-cancel");
    } finally {
      await run.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
