// A request that no route answers, against the real program: its entry's
// log lines name the nearest routes and where each missed, and the detail
// pane shows them under "Logs" as it shows a script's lines.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startTavolin, openPage, screenshot } from "./harness.js";

let t, page;

const route = (over) => ({
  id: 0, name: "", host: "", method: "", path: "/", script: "{}", type: "json", status: 200, enabled: true,
  auth: { type: "" }, position: 0, updatedAt: 0, ...over,
});

before(async () => {
  t = await startTavolin();
  // The seeded Hello route stays: the pane must pick the nearest among all.
  await t.call("SaveRoute", route({ name: "Users", method: "GET", path: "/users/:id" }));
  await t.call("SaveRoute", route({ name: "Old user", path: "/users/:id/orders", enabled: false }));
  ({ page } = await openPage(t));
});

after(async () => {
  assert.equal(await t?.stop(), 0);
});

test("the detail pane of a 404 shows why the nearest routes did not match", async () => {
  execFileSync("curl", ["-sS", "-o", "/dev/null", "-H", "Host: shop.lan", t.httpURL + "/users/7/orders"]);
  await page.waitForFunction(() => document.querySelector("#log-list .row .status")?.textContent === "404");
  await page.click("#log-list .row >> nth=0");
  const by = Object.fromEntries(await page.$$eval("#detail section", (ss) =>
    ss.map((s) => [s.querySelector("h4").textContent, s.children[1].innerText])));
  assert.deepEqual(Object.keys(by).slice(0, 2), ["Error", "Logs"]);
  assert.equal(by["Error"], "no route matches");
  assert.equal(by["Logs"], [
    '"Old user" (*/users/:id/orders): the route is disabled',
    '"Users" (GET */users/:id): path has 3 segments, the route wants 2',
    '"Hello" (*/hello/:name): path segment 1 is "users", the route wants "hello"',
  ].join("\n"));
  await screenshot(page, "detail-no-match");
});
