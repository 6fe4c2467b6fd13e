// The frame of the page: start-up, the route list, "+ New", the listener
// pills, Import/Export, the toast and the resizable layout, driven through
// the real program and Chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync } from "node:fs";
import path from "node:path";
import { startTavolin, openPage, screenshot, answerCalls } from "./harness.js";

/**
 * Starts the program, lets `setup(t)` store routes, then opens the page and
 * waits for start-up. With `clock`, the page runs on Playwright's clock, so
 * that a test can stop time (stopClock) and move it on by exact steps.
 */
async function withPage(fn, { setup, size, routeEvents, clock } = {}) {
  const t = await startTavolin();
  try {
    if (setup) await setup(t);
    const opened = await openPage(t, size);
    if (clock) await opened.page.clock.install();
    if (routeEvents) await opened.page.route("**/api/events", routeEvents);
    if (routeEvents || clock) await opened.page.reload();
    await opened.page.waitForSelector("#route-list .route-row, #topbar .pill");
    await opened.page.waitForFunction(() => document.querySelectorAll("#listeners .pill").length >= 2);
    await fn({ t, ...opened });
    assert.deepEqual(opened.errors.map(String), []);
  } finally {
    assert.equal(await t.stop(), 0);
  }
}

const route = (fields) => ({ name: "", host: "", method: "", path: "/", script: "", type: "", status: 0, enabled: true, auth: { type: "" }, ...fields });

/** What each row shows: name, dirty mark, signature, badges with their tooltips, classes. */
function rows(page) {
  return page.$$eval("#route-list .route-row", (list) =>
    list.map((r) => ({
      id: Number(r.dataset.routeId),
      name: r.querySelector(".route-name").textContent,
      sig: r.querySelector(".route-sig").textContent,
      badges: [...r.querySelectorAll(".badge")].map((b) => `${b.textContent}|${b.title}`),
      selected: r.classList.contains("selected"),
      disabled: r.classList.contains("disabled"),
    })),
  );
}

/** Stops the page's clock; from here on only runFor moves its time. */
async function stopClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

const box = (page, sel) => page.$eval(sel, (n) => n.getBoundingClientRect().toJSON());
const toastText = (page) => page.$eval("#toast", (n) => (n.hidden ? null : n.textContent));
const storedLayout = (page) => page.evaluate(() => localStorage.getItem("tavolin.layout"));

test("start-up lists and selects the seeded route; the HTTP pill copies its URL", async () => {
  await withPage(async ({ t, page }) => {
    await stopClock(page);
    const list = await rows(page);
    assert.equal(list.length, 1);
    assert.equal(list[0].name, "Hello");
    assert.equal(list[0].selected, true);

    const pills = await page.$$eval("#listeners .pill", (ps) => ps.map((p) => ({ text: p.textContent, title: p.title, cls: p.className })));
    assert.equal(pills[0].text, t.httpURL);
    assert.equal(pills[0].title, "Local HTTP listener · click to copy");
    assert.match(pills[0].cls, /\bok\b/);
    assert.equal(pills[1].text, "HTTPS off");
    assert.match(pills[1].cls, /\boff\b/);

    await page.click("#listeners .pill.ok");
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await toastText(page), "Copied " + t.httpURL);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), t.httpURL);

    // The plain toast goes after 2.2 s.
    await page.clock.runFor(2199);
    assert.equal(await toastText(page), "Copied " + t.httpURL);
    await page.clock.runFor(1);
    assert.equal(await toastText(page), null);
  }, { clock: true });
});

test("route rows show names, signatures, badges and the disabled state", async () => {
  const cases = [
    [route({ path: "/x" }), { name: "Untitled", sig: "*/x", badges: [] }],
    [route({ name: "Shop", method: "get", host: "shop.lan", path: "/x" }), { name: "Shop", sig: "GET shop.lan/x", badges: [] }],
    [route({ name: "Any", method: "*", host: "*", path: "/any" }), { name: "Any", sig: "*/any", badges: [] }],
    [
      route({ name: "Users", method: "get,post", host: "*.shop.lan", path: "/users/:id", type: "json", script: "{}", auth: { type: "basic", username: "u", password: "p" } }),
      { name: "Users", sig: "GET,POST *.shop.lan/users/:id", badges: ["json|Returns a static json response", "basic|Requires basic auth"] },
    ],
    [route({ name: "Key", path: "/k", auth: { type: "apikey", header: "X-API-Key", value: "v" } }), { name: "Key", sig: "*/k", badges: ["api key|Requires api key auth"] }],
    [route({ name: "Off", path: "/off", type: "text", script: "x", enabled: false }), { name: "Off", sig: "*/off", badges: ["text|Returns a static text response"], disabled: true }],
  ];
  await withPage(
    async ({ page }) => {
      const list = await rows(page);
      assert.equal(list.length, cases.length + 1);
      cases.forEach(([, want], i) => {
        const got = list[i + 1];
        assert.deepEqual({ name: got.name, sig: got.sig, badges: got.badges, disabled: got.disabled }, { disabled: false, ...want });
      });
      // The dot of a disabled route is muted; a live one's (Hello's) is green.
      const dots = await page.$$eval("#route-list .route-row > .dot", (ds) => ds.map((d) => getComputedStyle(d).backgroundColor));
      assert.equal(dots[0], "rgb(79, 191, 127)");
      assert.equal(dots[cases.length], "rgb(138, 144, 154)");

      // A click selects exactly that row.
      await page.click(`#route-list .route-row[data-route-id="${list[2].id}"]`);
      assert.deepEqual((await rows(page)).map((r) => r.selected), list.map((_, i) => i === 2));
      await screenshot(page, "main-window");
    },
    {
      setup: async (t) => {
        for (const [r] of cases) await t.call("SaveRoute", r);
      },
    },
  );
});

test("a route name with markup is shown as text", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  let dialogs = 0;
  await withPage(
    async ({ page }) => {
      page.on("dialog", (d) => {
        dialogs++;
        d.dismiss();
      });
      const list = await rows(page);
      assert.equal(list[1].name, evil);
      assert.equal(await page.$$eval("#route-list img, #topbar img", (n) => n.length), 0);
      await page.click(`#route-list .route-row[data-route-id="${list[1].id}"]`);
      await page.waitForFunction((name) => document.getElementById("route-name").value === name, evil);
      assert.equal(await page.$$eval("#route-list img, #editor-col .ed-band img", (n) => n.length), 0);
      assert.equal(dialogs, 0);
    },
    { setup: (t) => t.call("SaveRoute", route({ name: evil, path: "/evil" })) },
  );
});

test("+ New stores a route, lists it and selects it", async () => {
  await withPage(async ({ t, page }) => {
    await page.click("#new-route");
    await page.waitForFunction(() => document.querySelectorAll("#route-list .route-row").length === 2);
    const list = await rows(page);
    assert.deepEqual(
      list.map((r) => [r.name, r.selected]),
      [
        ["Hello", false],
        ["New route", true],
      ],
    );
    assert.equal(list[1].sig, "*/new");
    assert.equal((await t.call("ListRoutes")).length, 2);
    // The Name field takes the focus with its whole text selected.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "route-name");
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]),
      [0, "New route".length],
    );
  });
});

test("a listener that failed to bind shows its error without the listen prefix", async () => {
  await withPage(
    async ({ page, t }) => {
      const pill = await page.$eval("#listeners .pill", (p) => ({ text: p.textContent, title: p.title, cls: p.className }));
      const taken = new URL(t.pageURL).host;
      assert.match(pill.cls, /\berror\b/);
      assert.match(pill.title, new RegExp(`^listen tcp ${taken.replace(/\./g, "\\.")}: `));
      assert.equal(pill.text, `HTTP ${taken}: ${pill.title.slice(`listen tcp ${taken}: `.length)}`);
      assert.doesNotMatch(pill.text, /listen tcp/);
    },
    // The page's own bridge holds this port, so the HTTP listener cannot bind it.
    { setup: (t) => t.call("ApplySettings", { httpAddr: new URL(t.pageURL).host, timeoutMs: 10000 }) },
  );
});

test("forwarding status from the upnp event becomes pills", async () => {
  const status = {
    state: "partial",
    gateway: "Router (NAT-PMP)",
    externalIp: "203.0.113.7",
    error: "",
    warning: "the router reports a private external address",
    forwards: [
      { name: "HTTP", scheme: "http", externalPort: 8787, internalPort: 8787, internalIp: "192.168.1.20", url: "http://203.0.113.7:8787", active: true, error: "" },
      { name: "HTTPS", scheme: "https", externalPort: 8443, internalPort: 8443, internalIp: "192.168.1.20", url: "", active: false, error: "port is taken" },
    ],
  };
  // The event stream is answered by the test; the stream ends and the page
  // reconnects soon, so the status also arrives after start-up has the info.
  const body = `retry: 200\ndata: ${JSON.stringify([{ event: "upnp", data: status }])}\n\n`;
  await withPage(
    async ({ page }) => {
      await page.waitForFunction(() => document.querySelectorAll("#listeners .pill").length === 4);
      const pills = await page.$$eval("#listeners .pill", (ps) => ps.slice(2).map((p) => ({ text: p.textContent, title: p.title, cls: p.className.replace("pill ", "") })));
      assert.deepEqual(pills, [
        {
          text: "publichttp://203.0.113.7:8787",
          title: "HTTP listener, forwarded by Router (NAT-PMP) to 192.168.1.20:8787\n⚠ the router reports a private external address · click to copy",
          cls: "warn",
        },
        { text: "Port forward HTTPS: port is taken", title: "port is taken", cls: "error" },
      ]);
      await page.click("#listeners .pill.warn");
      await page.waitForFunction(() => !document.getElementById("toast").hidden);
      assert.equal(await toastText(page), "Copied http://203.0.113.7:8787");
    },
    {
      routeEvents: (r) => r.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body }),
    },
  );
});

test("Export downloads the routes; Import reads a picked file and counts its routes", async () => {
  await withPage(async ({ t, page }) => {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-btn")]);
    assert.equal(download.suggestedFilename(), "tavolin-routes.json");
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await toastText(page), "Exported to tavolin-routes.json");
    const file = path.join(t.dir, "export.json");
    await download.saveAs(file);
    const doc = JSON.parse(readFileSync(file, "utf8"));

    const importFile = async (name, text) => {
      const p = path.join(t.dir, name);
      writeFileSync(p, text);
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-btn")]);
      await chooser.setFiles(p);
    };
    const expectToast = async (text, isError) => {
      await page.waitForFunction((want) => document.getElementById("toast").textContent === want, text);
      assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), isError);
    };

    await importFile("one.json", readFileSync(file, "utf8"));
    await expectToast("Imported 1 route", false);
    doc.routes = [doc.routes[0], doc.routes[0], doc.routes[0]].map((r, i) => ({ ...r, name: `Copy ${i}` }));
    await importFile("three.json", JSON.stringify(doc));
    await expectToast("Imported 3 routes", false);
    const names = (await rows(page)).map((r) => r.name);
    assert.deepEqual(names, ["Hello", "Hello", "Copy 0", "Copy 1", "Copy 2"]);
    // The selection stays on the first route.
    assert.equal((await rows(page))[0].selected, true);

    await importFile("bad.json", "[1]");
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("not a Tavolin export: "));
    assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), true);
    assert.equal((await rows(page)).length, 5);
  });
});

test("the left splitter stops at the editor's minimum; double-click restores the default", async () => {
  await withPage(async ({ page }) => {
    assert.equal((await box(page, "#routes-pane")).width, 250);
    const rightBefore = (await box(page, "#requests-pane")).width;
    assert.equal(rightBefore, 1400 * 0.4);
    assert.equal(await page.$eval("#split-left", (n) => n.title), "Drag to resize · double-click to reset");

    const bar = await box(page, "#split-left");
    const y = bar.y + 200;
    await page.mouse.move(bar.x + 2, y);
    await page.mouse.down();
    await page.mouse.move(bar.x + 200, y, { steps: 4 });
    // While dragging: accent splitter, resize cursor over the whole page.
    assert.equal(await page.$eval("#split-left", (n) => getComputedStyle(n).backgroundColor), "rgb(91, 156, 245)");
    assert.equal(await page.$eval("#editor-col", (n) => getComputedStyle(n).cursor), "col-resize");
    await page.mouse.move(1300, y, { steps: 6 });
    await page.mouse.up();

    assert.equal((await box(page, "#editor-col")).width, 300);
    assert.equal((await box(page, "#requests-pane")).width, rightBefore);
    assert.equal((await box(page, "#routes-pane")).width, 1400 - rightBefore - 300 - 10);
    assert.equal(JSON.parse(await storedLayout(page)).left, 1400 - rightBefore - 300 - 10);
    assert.equal(await page.$eval("#editor-col", (n) => getComputedStyle(n).cursor), "auto");

    // The hit area reaches 3 px beyond the bar itself.
    const moved = await box(page, "#split-left");
    await page.mouse.dblclick(moved.x - 2, moved.y + 100);
    assert.equal((await box(page, "#routes-pane")).width, 250);
    assert.equal("left" in JSON.parse(await storedLayout(page)), false);
  });
});

test("the log splitter's height survives a reload; bad stored layout is ignored", async () => {
  await withPage(async ({ page }) => {
    const bar = await box(page, "#split-log");
    const list = await box(page, "#log-list");
    await page.mouse.move(bar.x + 50, bar.y + 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + 50, list.y + 120, { steps: 5 });
    await page.mouse.up();
    assert.equal((await box(page, "#log-list")).height, 120);
    assert.equal(JSON.parse(await storedLayout(page)).log, 120);

    await page.reload();
    await page.waitForSelector("#route-list .route-row");
    assert.equal((await box(page, "#log-list")).height, 120);

    await page.evaluate(() => localStorage.setItem("tavolin.layout", "{not json"));
    await page.reload();
    await page.waitForSelector("#route-list .route-row");
    assert.equal((await box(page, "#routes-pane")).width, 250);
    assert.equal((await box(page, "#requests-pane")).width, 560);
  });
});

test("a window narrower than the minimum widths keeps every pane at its minimum", async () => {
  await withPage(
    async ({ page }) => {
      const widths = [];
      for (const sel of ["#routes-pane", "#editor-col", "#requests-pane"]) widths.push((await box(page, sel)).width);
      assert.deepEqual(widths, [160, 300, 280]);
    },
    { size: { width: 600, height: 600 } },
  );
});

test("a second toast replaces the first and gets its own full time", async () => {
  await withPage(async ({ t, page }) => {
    await stopClock(page);
    await page.click("#export-btn");
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Exported"));
    await page.clock.runFor(1500);
    await page.click("#listeners .pill.ok");
    await page.waitForFunction((want) => document.getElementById("toast").textContent === want, "Copied " + t.httpURL);
    // 1.5 s + 1.5 s is past the first toast's time, not the second's.
    await page.clock.runFor(1500);
    assert.equal(await toastText(page), "Copied " + t.httpURL);
    await page.clock.runFor(699);
    assert.equal(await toastText(page), "Copied " + t.httpURL);
    await page.clock.runFor(1);
    assert.equal(await toastText(page), null);
  }, { clock: true });
});

test("save keys suppress the browser's default, except Mod-Enter in the composer; arrows walk the list", async () => {
  await withPage(
    async ({ page }) => {
      await page.evaluate(() => {
        window.__keys = [];
        window.addEventListener("keydown", (e) => e.key !== "Control" && window.__keys.push(`${e.key}:${e.defaultPrevented}`));
      });
      await page.keyboard.press("Control+s");
      await page.keyboard.press("Control+Enter");
      await page.keyboard.press("Escape");
      assert.deepEqual(await page.evaluate(() => window.__keys), ["s:true", "Enter:true", "Escape:false"]);
      // Within the composer Mod-Enter is not a save key: its default stays.
      const kept = await page.$eval("#composer", (c) =>
        c.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true })),
      );
      assert.equal(kept, true);

      await page.focus("#route-list .route-row.selected");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowUp");
      assert.deepEqual((await rows(page)).map((r) => r.selected), [false, true, false]);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains("selected")), true);
    },
    {
      setup: async (t) => {
        await t.call("SaveRoute", route({ name: "B", path: "/b" }));
        await t.call("SaveRoute", route({ name: "C", path: "/c" }));
      },
    },
  );
});

/** Answers the named operations from `answers`, then reloads the page. */
function fakeCalls(answers) {
  return async (page) => {
    await answerCalls(page, answers);
    await page.reload();
  };
}

test("listener addresses on all interfaces show as localhost and name the real address", async () => {
  const info = {
    settings: { httpAddr: "0.0.0.0:8787", httpsAddr: "[::]:8443", timeoutMs: 10000 },
    status: { httpAddr: "0.0.0.0:8787", httpsAddr: "[::]:8443", httpError: "", httpsError: "" },
    upnp: { state: "discovering", gateway: "", externalIp: "", error: "", warning: "", forwards: [] },
    dbPath: "/tmp/t.db",
  };
  const t = await startTavolin();
  try {
    const { page, errors } = await openPage(t);
    await fakeCalls({ GetInfo: { result: info } })(page);
    await page.waitForFunction(() => document.querySelectorAll("#listeners .pill").length === 3);
    const pills = await page.$$eval("#listeners .pill", (ps) => ps.map((p) => [p.textContent, p.title, p.className]));
    assert.deepEqual(pills, [
      ["http://localhost:8787", "Local HTTP listener (listening on 0.0.0.0:8787: all interfaces) · click to copy", "pill ok"],
      ["https://localhost:8443", "Local HTTPS listener (listening on [::]:8443: all interfaces) · click to copy", "pill ok"],
      ["Port forward: looking for router…", "", "pill pending"],
    ]);
    await page.click("#listeners .pill >> nth=1");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Copied https://localhost:8443");
    assert.deepEqual(errors.map(String), []);
  } finally {
    assert.equal(await t.stop(), 0);
  }
});

test("a failing start-up step stops there with an error toast; a failing + New leaves the list alone", async () => {
  const t = await startTavolin();
  try {
    const { page } = await openPage(t);
    await fakeCalls({ ListRoutes: { error: "database is locked" }, NewRoute: { error: "disk I/O error" } })(page);
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Startup failed"));
    assert.equal(await toastText(page), "Startup failed: database is locked");
    assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), true);
    // It got as far as the listener area.
    assert.equal(await page.$eval("#listeners .pill", (p) => p.textContent), t.httpURL);
    assert.equal((await rows(page)).length, 0);

    await page.click("#new-route");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "disk I/O error");
    assert.equal((await rows(page)).length, 0);
  } finally {
    assert.equal(await t.stop(), 0);
  }
});
