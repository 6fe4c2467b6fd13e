// The routes pane against the real program: a keystroke patches one row,
// the filter box, rows whose names look alike, the error dot of a saved
// script that does not compile, and what a disabled row says.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";

const route = (fields) => ({ name: "", host: "", method: "", path: "/", script: "", type: "text", status: 200, enabled: true, auth: { type: "" }, ...fields });

/** Starts the program, stores `routes` after "Hello", opens the page and waits for the list. */
async function withRoutes(routes, fn, { size } = {}) {
  const t = await startTavolin();
  try {
    for (const r of routes) await t.call("SaveRoute", route(r));
    const { page, errors } = await openPage(t, size);
    await page.waitForFunction((n) => document.querySelectorAll("#route-list .route-row").length === n, routes.length + 1);
    await page.locator("#route-name").waitFor();
    await fn({ t, page });
    assert.deepEqual(errors.map(String), []);
  } finally {
    await t.stop();
  }
}

const many = Array.from({ length: 36 }, (_, i) => ({ name: `Route ${i + 1}`, path: `/r/${i + 1}`, script: `body ${i + 1}` }));

/** Starts recording the route list's DOM mutations; take() returns those since the last take. */
async function watchList(page) {
  await page.evaluate(() => {
    const list = document.getElementById("route-list");
    const seen = [];
    const rowOf = (n) => (n.nodeType === 1 ? n : n.parentElement)?.closest?.(".route-row")?.dataset.routeId ?? "list";
    const observer = new MutationObserver((records) => {
      for (const r of records) seen.push({ type: r.type, row: rowOf(r.target), attr: r.attributeName });
    });
    observer.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
    globalThis.__listMutations = () => {
      for (const r of observer.takeRecords()) seen.push({ type: r.type, row: rowOf(r.target), attr: r.attributeName });
      return seen.splice(0);
    };
  });
  return () => page.evaluate(() => globalThis.__listMutations());
}

test("a keystroke in the editor or the Name field patches the selected row only", async () => {
  await withRoutes(many, async ({ page }) => {
    const selected = await page.$eval("#route-list .route-row.selected", (r) => r.dataset.routeId);
    const take = await watchList(page);
    await page.locator("#editor-col .cm-content").click();
    await page.keyboard.press("Control+End");
    await take();

    // The first key marks the row unsaved: one change, in that row.
    await page.keyboard.type("x");
    const first = await take();
    assert.ok(first.length >= 1 && first.length <= 2, JSON.stringify(first));
    assert.ok(first.every((m) => m.row === selected), JSON.stringify(first));
    // Further keys change nothing the list shows: no mutation at all.
    for (const ch of "yz;") {
      await page.keyboard.type(ch);
      assert.deepEqual(await take(), [], `key ${ch}`);
    }
    assert.match(await page.$eval("#route-list .route-row.selected", (r) => r.textContent), /●/);

    // A key in the Name field changes the name's text in that row, nothing else.
    await page.locator("#route-name").click();
    await page.keyboard.press("End");
    for (const ch of "ab") {
      await page.keyboard.type(ch);
      const m = await take();
      assert.ok(m.length >= 1 && m.length <= 3, JSON.stringify(m));
      // The text, and the name's tooltip that holds it whole.
      assert.ok(m.every((x) => x.row === selected && (x.type !== "attributes" || x.attr === "title")), JSON.stringify(m));
    }
    assert.equal(await page.$eval("#route-list .route-row.selected .route-name", (n) => n.textContent), "Helloab");
  });
});

test("the filter box keeps the rows that match, keeps the selection, and Escape clears it", async () => {
  const routes = [
    ...many.slice(0, 30),
    { name: "List orders", method: "GET", host: "shop.lan", path: "/orders" },
    { name: "Create order", method: "POST", host: "shop.lan", path: "/orders" },
    { name: "Stock", method: "GET", host: "warehouse.lan", path: "/stock/:sku" },
  ];
  await withRoutes(routes, async ({ page }) => {
    const visible = () => page.$$eval("#route-list .route-row:not([hidden]) .route-name", (ns) => ns.map((n) => n.textContent));
    const filter = page.getByRole("searchbox", { name: "Filter routes" });
    await filter.fill("order");
    assert.deepEqual(await visible(), ["List orders", "Create order"]);
    await filter.fill("post shop");
    assert.deepEqual(await visible(), ["Create order"]);
    await filter.fill("warehouse");
    assert.deepEqual(await visible(), ["Stock"]);
    await filter.fill("/stock");
    assert.deepEqual(await visible(), ["Stock"]);
    await filter.fill("shop");
    await screenshot(page, "route-filter");
    // Hello stays selected and shown while it is filtered out.
    assert.equal(await page.$eval("#route-list .route-row.selected .route-name", (n) => n.textContent), "Hello");
    assert.equal(await page.inputValue("#route-name"), "Hello");
    // The arrow keys walk the rows that show.
    await page.click("#route-list .route-row:not([hidden]) >> nth=0");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#route-name"), "Create order");
    await filter.press("Escape");
    assert.equal(await filter.inputValue(), "");
    assert.equal((await visible()).length, routes.length + 1);
    assert.equal(await page.inputValue("#route-name"), "Create order");
  });
});

test("rows whose names look alike when cut show their paths, with the name in the tooltip", async () => {
  const long = "Imported from the staging server: list the orders of";
  const routes = [
    { name: `${long} a customer`, path: "/customers/:id/orders" },
    { name: `${long} a supplier`, path: "/suppliers/:id/orders" },
    { name: "Short", path: "/short" },
  ];
  await withRoutes(routes, async ({ page }) => {
    await page.waitForSelector("#route-list .route-row.alike");
    const shown = await page.$$eval("#route-list .route-row", (rows) =>
      rows.map((r) => {
        const name = r.querySelector(".route-name");
        const path = r.querySelector(".route-path-name");
        const visible = getComputedStyle(name).display !== "none" ? name : path;
        return { text: visible.textContent, title: visible.title };
      }));
    assert.deepEqual(shown, [
      { text: "Hello", title: "Hello" },
      { text: "/customers/:id/orders", title: routes[0].name },
      { text: "/suppliers/:id/orders", title: routes[1].name },
      { text: "Short", title: "Short" },
    ]);
  });
});

test("a saved script that does not compile gets the error dot and tooltip; saving one warns that requests get a 500", async () => {
  const broken = "export default (req, ctx) => {\n  return {\n}}}\n";
  await withRoutes([{ name: "Broken", path: "/broken", type: "", script: broken }], async ({ t, page }) => {
    const dot = (name) => page.$eval(`#route-list .route-row:has(.route-name:text-is("${name}")) > .dot`, (d) => getComputedStyle(d).backgroundColor);
    const row = page.locator("#route-list .route-row", { hasText: "Broken" });
    await page.waitForSelector("#route-list .route-row.broken");
    assert.equal(await dot("Broken"), "rgb(229, 99, 106)");
    assert.equal(await dot("Hello"), "rgb(79, 191, 127)");
    const problem = await t.call("CheckResponse", "", broken);
    assert.equal(await row.getAttribute("title"),
      `The saved script does not compile, so requests get a 500. Line ${problem.line}: ${problem.message}`);
    assert.match(await page.getByRole("option", { name: /Broken/ }).textContent(), /does not compile/);
    await screenshot(page, "route-error-dot");

    // Breaking Hello and saving it: saved, a warning, and the row turns red.
    const hello = page.locator("#route-list .route-row", { hasText: "Hello" });
    await page.locator("#editor-col .cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("}}");
    await page.keyboard.press("Control+s");
    const toast = page.locator("#toast.warn");
    await toast.waitFor();
    assert.equal(await toast.textContent(), "Saved, but the script has an error: it does not compile, so requests now get a 500");
    await page.waitForFunction(() => document.querySelector("#route-list .route-row.selected")?.classList.contains("broken"));
    const res = await fetch(t.httpURL + "/hello/x");
    assert.equal(res.status, 500);

    // Mended and saved: the dot is green again and the tooltip gone.
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Control+s");
    await page.waitForFunction(() => !document.querySelector("#route-list .route-row.selected").classList.contains("broken"));
    assert.equal(await hello.getAttribute("title"), null);
    assert.equal(await dot("Hello"), "rgb(79, 191, 127)");
  });
});

test("a disabled route's row is an option that says 'disabled' instead of being marked unavailable", async () => {
  await withRoutes([{ name: "Off", path: "/off", enabled: false }], async ({ page }) => {
    const off = page.getByRole("option", { name: /^Off\W+disabled\b/ });
    assert.equal(await off.count(), 1);
    assert.equal(await off.getAttribute("aria-disabled"), null);
    assert.equal(await page.locator("#route-list [aria-disabled]").count(), 0);
    await off.click();
    assert.equal(await page.inputValue("#route-name"), "Off");
    assert.equal(await off.getAttribute("aria-selected"), "true");
  });
});
