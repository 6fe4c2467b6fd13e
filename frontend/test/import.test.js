// Import of an OpenAPI document and a HAR recording through the Import
// button: the routes arrive and answer on the listener, and the toast
// reports what was made and, until closed, what was skipped and why.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { startTavolin, openPage, screenshot, root } from "./harness.js";

const fixture = (name) => path.join(root, "tests/testdata/import", name);

/** What the toast shows: null when hidden, else its summary (or text), lines and style. */
const toast = (page) =>
  page.$eval("#toast", (n) =>
    n.hidden
      ? null
      : {
          summary: (n.querySelector(".report-summary") ?? n).textContent,
          lines: [...n.querySelectorAll(".report-lines li")].map((li) => li.textContent),
          error: n.classList.contains("error"),
        },
  );

async function importFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-btn")]);
  await chooser.setFiles(file);
}

async function waitForSummary(page, summary) {
  await page.waitForFunction(
    (want) => {
      const n = document.getElementById("toast");
      return !n.hidden && (n.querySelector(".report-summary") ?? n).textContent === want;
    },
    summary,
  );
}

test("OpenAPI and HAR imports make routes and report what they skipped", async () => {
  const t = await startTavolin();
  try {
    const { page, errors } = await openPage(t);
    await page.clock.install();
    await page.reload();
    await page.waitForSelector("#route-list .route-row");

    await importFile(page, fixture("petstore.yaml"));
    await waitForSummary(page, "Imported 5 routes; skipped 3:");
    assert.deepEqual(await toast(page), {
      summary: "Imported 5 routes; skipped 3:",
      lines: [
        "GET /pets/{petId}/photo: response 200 is image/png, not JSON, XML or text",
        'GET /files/{name}.json: the path parameter in "{name}.json" is not a whole segment',
        "GET /health: no 2xx response",
      ],
      error: false,
    });
    const names = await page.$$eval("#route-list .route-name", (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(names, ["Hello", "List pets", "createPet", "GET /pets/{petId}", "DELETE /pets/{petId}", "GET /categories/{id}"]);
    await screenshot(page, "import-openapi-report");

    // The imported routes are live.
    const res = await fetch(t.httpURL + "/v1/pets/7", { headers: { Accept: "application/xml" } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "application/xml");
    assert.match(await res.text(), /^<Pet>\n {2}<id>1<\/id>/);

    // The report outlasts any toast's time, and its button closes it.
    await page.clock.fastForward(6000);
    assert.notEqual(await toast(page), null);
    await page.click("#toast .report-close");
    assert.equal(await toast(page), null);

    await importFile(page, fixture("recording.har"));
    await waitForSummary(page, "Imported 4 routes; skipped 5:");
    const har = await toast(page);
    assert.equal(har.lines.length, 5);
    assert.equal(har.lines[1], "GET https://cdn.example.com/logo.png: response is image/png, not JSON, XML or text");
    assert.equal(har.lines[2], "GET https://shop.example.com/download: binary body (4 bytes)");
    const posted = await fetch(t.httpURL + "/api/items", { method: "POST" });
    assert.equal(posted.status, 201);
    assert.equal(await posted.text(), '{"id":7}');

    // Nothing usable: the report in error style, the list unchanged.
    const none = path.join(t.dir, "none.json");
    writeFileSync(none, JSON.stringify({ openapi: "3.1.0", paths: { "/gone": { get: { responses: { 404: { description: "no" } } } } } }));
    const before = await page.$$eval("#route-list .route-row", (rs) => rs.length);
    await importFile(page, none);
    await waitForSummary(page, "Imported 0 routes; skipped 1:");
    assert.deepEqual(await toast(page), { summary: "Imported 0 routes; skipped 1:", lines: ["GET /gone: no 2xx response"], error: true });
    assert.equal(await page.$$eval("#route-list .route-row", (rs) => rs.length), before);

    // A plain toast replaces the report.
    const bad = path.join(t.dir, "bad.yaml");
    writeFileSync(bad, "openapi: 2.0\npaths: {}\n");
    await importFile(page, bad);
    await waitForSummary(page, 'not a usable OpenAPI document: version 2 is not supported (want 3.0 or 3.1)');
    assert.deepEqual(await toast(page), { summary: 'not a usable OpenAPI document: version 2 is not supported (want 3.0 or 3.1)', lines: [], error: true });
    assert.deepEqual(errors.map(String), []);
  } finally {
    assert.equal(await t.stop(), 0);
  }
});
