// The application gone under an open page: one banner, no pill that claims
// a running listener, no diagnostics made of failed calls; and, when it
// answers again, the event stream and the page's state come back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";

const BANNER = "Tavolin is not running — reconnecting…";

async function typeInEditor(page, text) {
  await page.locator("#editor-col .cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}

/** Resolves once the page's CheckResponse call has failed for want of an answer. */
function checkFails(page) {
  return page.waitForEvent("requestfailed", (req) => req.url().endsWith("/api/call") && req.postData()?.includes('"CheckResponse"'));
}

test("Tavolin stopped under the page: the banner, muted pills and no false diagnostics", async () => {
  const t = await startTavolin();
  try {
    const { page } = await openPage(t);
    await page.waitForSelector("#listeners .pill.ok");
    await page.locator("#editor-col .ed-save-status").filter({ hasText: /^Live/ }).waitFor();
    assert.equal(await page.locator("#banner").isVisible(), false);

    assert.equal(await t.kill(), 0);
    await page.getByRole("alert").filter({ hasText: BANNER }).waitFor();
    assert.equal(await page.textContent("#banner"), BANNER);
    const dot = await page.$eval("#listeners .pill .dot", (d) => getComputedStyle(d).backgroundColor);
    assert.equal(dot, "rgb(138, 144, 154)", "no green dot for a listener that is gone");

    // Typing checks the text; the failed call marks nothing.
    const failed = checkFails(page);
    await typeInEditor(page, " ");
    await failed;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.equal(await page.locator("#editor-col .cm-lintRange-error").count(), 0);
    assert.doesNotMatch(await page.getAttribute("#editor-col .ed-save-status", "class"), /\berror\b/);
    assert.equal(await page.textContent("#editor-col .ed-save-status"), "Unsaved changes. The last saved version is still serving requests.");
    await screenshot(page, "away-banner");
  } finally {
    await t.stop();
  }
});

test("when Tavolin answers again, the banner goes, events flow again and what changed meanwhile shows", async () => {
  const t = await startTavolin();
  try {
    const { page } = await openPage(t);
    await page.waitForSelector("#listeners .pill.ok");
    await page.locator("#editor-col .ed-save-status").filter({ hasText: /^Live/ }).waitFor();

    // The connection refused: every call and the event stream fail as if nothing listened.
    await page.route("**/api/**", (r) => r.abort("connectionrefused"));
    const failed = checkFails(page);
    await typeInEditor(page, " ");
    await failed;
    await page.locator("#banner").waitFor();
    assert.equal(await page.locator("#editor-col .cm-lintRange-error").count(), 0);
    await t.call("SaveRoute", { name: "Made meanwhile", host: "", method: "", path: "/meanwhile", script: "x", type: "text", status: 200, enabled: true, auth: { type: "" } });

    await page.unroute("**/api/**");
    await page.locator("#banner").waitFor({ state: "hidden" });
    await page.waitForSelector("#listeners .pill.ok .dot");
    await page.getByRole("option", { name: /Made meanwhile/ }).waitFor();
    // The new event stream brings a request made now.
    await fetch(t.httpURL + "/hello/back");
    await page.waitForFunction(() => [...document.querySelectorAll("#log-list .row .text")].some((n) => n.textContent.endsWith("/hello/back")));
  } finally {
    assert.equal(await t.stop(), 0);
  }
});
