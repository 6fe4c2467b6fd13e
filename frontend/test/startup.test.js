// The page loads against the real program and asks for what it shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage } from "./harness.js";

test("the page loads without script errors and lists the seeded route", async () => {
  const t = await startTavolin();
  try {
    const { page, errors } = await openPage(t);
    assert.equal(await page.title(), "Tavolin");
    const routes = await t.call("ListRoutes");
    assert.equal(routes[0].name, "Hello");
    await page.waitForLoadState("networkidle");
    assert.deepEqual(errors.map(String), []);
  } finally {
    assert.equal(await t.stop(), 0);
  }
});
