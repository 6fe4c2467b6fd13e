// The route editor against the real program: edits, the check and its
// markers, saving, auth marks, delete and the state panel.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";

const UNSAVED = "Unsaved changes. The last saved version is still serving requests.";

function route(fields) {
  return {
    id: 0, name: "", host: "", method: "", path: "/", script: "", type: "", status: 0, enabled: true,
    auth: { type: "" }, position: 0, updatedAt: 0, ...fields,
  };
}

/**
 * Starts the program, stores `routes` after the seeded "Hello", opens the
 * page and runs fn with the page, the program and the stored routes (Hello first).
 */
async function withEditor(fn, { routes = [], before, width = 1400, clock = false } = {}) {
  const t = await startTavolin();
  try {
    for (const r of routes) await t.call("SaveRoute", route(r));
    if (before) await before(t);
    const stored = await t.call("ListRoutes");
    const { page, errors } = await openPage(t, { width });
    // On Playwright's clock a test can stop the page's time and step it.
    if (clock) {
      await page.clock.install();
      await page.reload();
    }
    await page.locator("#route-name").waitFor();
    await fn({ page, t, routes: stored });
    assert.deepEqual(errors.map(String), []);
  } finally {
    await t.stop();
  }
}

/** Selects a route the way a user does: its row in the route list (when the list is there). */
async function selectRoute(page, r) {
  await page.locator("#routes-pane").getByText(r.name, { exact: true }).first().click();
  await page.waitForFunction((name) => document.querySelector("#route-name")?.value === name, r.name);
}

const statusLine = (page) => page.locator("#editor-col .ed-save-status");
const docText = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#editor-col .cm-content .cm-line")].map((l) => l.textContent).join("\n"));

async function typeAtEnd(page, text, delay = 0) {
  await page.locator("#editor-col .cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text, { delay });
}

/** Counts the page's CheckResponse calls from now on. */
function countChecks(page) {
  const seen = [];
  page.on("request", (req) => {
    if (!req.url().endsWith("/api/call")) return;
    const body = JSON.parse(req.postData() ?? "{}");
    if (body.op === "CheckResponse") seen.push({ at: Date.now(), args: body.args });
  });
  return seen;
}

const toast = (page) => page.locator("#toast");

describe("route editor", { concurrency: 4 }, () => {
  test("typing marks the route unsaved at once and checks the text once, 350 ms after the last key", async () => {
    await withEditor(async ({ page }) => {
      await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
      const checks = countChecks(page);
      // The page's clock stands still but for the steps below.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.locator("#editor-col .cm-content").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("@");
      assert.equal(await statusLine(page).textContent(), UNSAVED);
      assert.match(await statusLine(page).getAttribute("class"), /\bwarn\b/);
      const row = page.locator("#routes-pane").getByText("Hello", { exact: true });
      if ((await row.count()) > 0) assert.match(await page.locator("#routes-pane").innerText(), /Hello\s*●/);

      // Keys 150 ms apart keep postponing the check.
      assert.equal(checks.length, 0, "no check while typing");
      for (let i = 0; i < 4; i++) {
        await page.clock.runFor(150);
        await page.keyboard.press("@");
      }
      await page.clock.runFor(349);
      assert.equal(checks.length, 0, "no check before 350 ms without a key");
      const requested = page.waitForRequest((req) => req.url().endsWith("/api/call") && req.postData()?.includes('"CheckResponse"'));
      await page.clock.runFor(1);
      await requested;
      await page.locator("#editor-col .cm-lintRange-error").first().waitFor();
      await page.clock.runFor(2000);
      assert.equal(checks.length, 1, "one check after typing stops");
      assert.equal(checks[0].args[0], "");
      assert.match(checks[0].args[1], /@@@@@$/);
      assert.match(await statusLine(page).textContent(), /^Line \d+: /);
    }, { clock: true });
  });

  test("a syntax error on line 3 is marked on line 3 from its column and named in the status line", async () => {
    const script = "export default (req, ctx) => {\n  const a = 1\n  return a +* 2\n}\n";
    await withEditor(
      async ({ page, t, routes }) => {
        const problem = await t.call("CheckResponse", "", script);
        assert.equal(problem.line, 3);
        await selectRoute(page, routes[1]);
        const status = statusLine(page).filter({ hasText: /^Line / });
        await status.waitFor();
        assert.equal(await status.textContent(), `Line 3: ${problem.message}`);
        assert.match(await status.getAttribute("class"), /\berror\b/);
        const marked = page.locator("#editor-col .cm-line").nth(2).locator(".cm-lintRange-error");
        assert.equal(await marked.count(), 1);
        const line3 = script.split("\n")[2];
        assert.equal(await marked.textContent(), line3.slice(problem.column - 1) || line3.slice(-1));
        assert.equal(await page.locator("#editor-col .cm-gutter-lint .cm-lint-marker-error").count(), 1);
        await marked.hover();
        await page.locator(".cm-tooltip-lint").waitFor();
        await screenshot(page, "editor-diagnostic");
      },
      { routes: [{ name: "Broken", path: "/broken", script }] },
    );
  });

  test("static bodies: the marker covers what the problem's position names", async () => {
    const cases = [
      // name, type, body, the marked text on the problem's line (null: no marker)
      ["Xml", "xml", "<a>\n  <b></c>\n</a>", "  <b></c>"], // column 0: the whole line
      ["Json", "json", '{"a": 1,\n "b": }', null], // from the reported column to the line's end
      ["Blank", "json", "  \n  ", null],
    ];
    await withEditor(
      async ({ page, t, routes }) => {
        for (const [name, type, body, whole] of cases) {
          const r = routes.find((x) => x.name === name);
          await selectRoute(page, r);
          const problem = await t.call("CheckResponse", type, body);
          const marks = page.locator("#editor-col .cm-lintRange-error");
          if (!problem) {
            await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
            assert.equal(await marks.count(), 0, name);
            continue;
          }
          await statusLine(page).filter({ hasText: `Line ${problem.line}: ${problem.message}` }).waitFor();
          const line = body.split("\n")[problem.line - 1];
          const expected = whole ?? (line.slice(Math.max(problem.column - 1, 0)) || line.slice(-1));
          const marked = page.locator("#editor-col .cm-line").nth(problem.line - 1).locator(".cm-lintRange-error");
          assert.equal(await marked.textContent(), expected, name);
        }
      },
      { routes: cases.map(([name, type, script]) => ({ name, type, script, path: "/" + name.toLowerCase() })) },
    );
  });

  test("switching to another route and back keeps the edit, and undo still reaches it", async () => {
    await withEditor(
      async ({ page, routes }) => {
        const [hello, other] = routes;
        const before = await docText(page);
        await typeAtEnd(page, "// mine");
        await selectRoute(page, other);
        assert.equal(await docText(page), "plain");
        await selectRoute(page, hello);
        assert.equal(await docText(page), before + "// mine");
        assert.equal(await statusLine(page).textContent(), UNSAVED);
        await page.locator("#editor-col .cm-content").click();
        await page.keyboard.press("Control+z");
        assert.equal(await docText(page), before);
        await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
      },
      { routes: [{ name: "Other", path: "/other", type: "text", script: "plain" }] },
    );
  });

  test("switching the response from script to JSON shows status 200 and checks the same text as JSON", async () => {
    await withEditor(async ({ page }) => {
      const before = await docText(page);
      const content = page.locator("#editor-col .cm-content");
      assert.equal(await content.getAttribute("data-language"), "javascript");
      assert.equal(await page.locator("#editor-col .w-status").isVisible(), false);
      await page.locator("#editor-col .ed-response select").selectOption("json");
      assert.equal(await page.locator("#editor-col .w-status input").inputValue(), "200");
      assert.equal(await content.getAttribute("data-language"), "json");
      assert.equal(await page.getByText("Every request gets the text below as is.").isVisible(), true);
      assert.equal(await page.getByRole("button", { name: "Reset to default" }).isVisible(), false);
      await statusLine(page).filter({ hasText: /invalid JSON: / }).waitFor({ timeout: 2000 });
      assert.equal(await docText(page), before);
      assert.equal(await page.locator("#editor-col .cm-lintRange-error").count() > 0, true);
    });
  });

  test("saving a JSON route with status 1000 stores it and marks the status", async () => {
    await withEditor(
      async ({ page, t, routes }) => {
        await selectRoute(page, routes[1]);
        const status = page.locator("#editor-col .w-status input");
        await status.fill("1000");
        await page.getByRole("button", { name: "Save", exact: true }).click();
        await statusLine(page).filter({ hasText: "invalid status 1000 (want 100-999)" }).waitFor();
        assert.match(await statusLine(page).getAttribute("class"), /\berror\b/);
        assert.match(await status.getAttribute("class"), /\binvalid\b/);
        assert.equal(await page.locator("#editor-col .cm-lintRange-error").count(), 0);
        await toast(page).filter({ hasText: "Saved, but the response has an error" }).waitFor();
        const saved = (await t.call("ListRoutes")).find((r) => r.id === routes[1].id);
        assert.equal(saved.status, 1000);
        // The next check that finds nothing takes the border away.
        await status.fill("201");
        await statusLine(page).filter({ hasText: UNSAVED }).waitFor();
        await page.waitForFunction(() => !document.querySelector("#editor-col .w-status input").classList.contains("invalid"));
      },
      { routes: [{ name: "Data", path: "/data", type: "json", status: 200, script: '{"a": 1}' }] },
    );
  });

  test("saving with the path users shows /users and leaves the route clean; Mod-Enter without a request says so", async () => {
    await withEditor(async ({ page, t }) => {
      await page.locator("#editor-col .w-path input").fill("users");
      assert.equal(await statusLine(page).textContent(), UNSAVED);
      await page.locator("#editor-col .cm-content").click();
      await page.keyboard.press("Control+Enter");
      await toast(page).filter({ hasText: "Saved. No request for this route to replay yet." }).waitFor();
      assert.equal(await page.locator("#editor-col .w-path input").inputValue(), "/users");
      await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
      assert.equal((await t.call("ListRoutes"))[0].path, "/users");
    });
  });

  test("Mod-Enter saves and replays the newest request of the route", async (tc) => {
    await withEditor(
      async ({ page, t }) => {
        if ((await page.locator("#composer > *").count()) === 0) {
          tc.skip("replaying belongs to the requests column, which this page lacks");
          return;
        }
        await typeAtEnd(page, "// replayed");
        await page.keyboard.press("Control+Enter");
        await statusLine(page).filter({ hasText: /^Live · saved / }).waitFor();
        // The replay's entry comes to the page with its event, selected.
        await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "replay");
        const replays = (await t.call("GetLog")).filter((e) => e.source === "replay");
        assert.deepEqual(replays.map((e) => e.url), ["/hello/b"]);
        assert.match((await t.call("ListRoutes"))[0].script, /\/\/ replayed$/);
      },
      {
        before: async (t) => {
          for (const name of ["a", "b"]) assert.equal((await fetch(`${t.httpURL}/hello/${name}`)).status, 200);
          await t.call("SendRequest", { method: "GET", url: "http://other.lan/nothing", headers: "", body: "" });
        },
      },
    );
  });

  test("auth: missing fields are marked with a warning; API key fills its header name; OAuth is not offered", async () => {
    await withEditor(async ({ page }) => {
      const auth = page.locator("#editor-col .ed-auth select");
      const warning = page.getByText("Not configured: requests get a 500");
      assert.equal(await page.getByText("Every request gets through.").isVisible(), true);
      assert.equal(await warning.isVisible(), false);
      assert.equal(await auth.locator("option[value=oauth2]").isDisabled(), true);

      await auth.selectOption("basic");
      const user = page.getByLabel("Username", { exact: true });
      const pass = page.getByLabel("Password", { exact: true });
      assert.equal(await warning.isVisible(), true);
      assert.equal(await warning.getAttribute("title"), "Until this is filled in, every request to this route gets a 500");
      for (const input of [user, pass]) {
        assert.match(await input.getAttribute("class"), /\bmissing\b/);
        assert.equal(await input.getAttribute("placeholder"), "not configured");
      }
      await user.fill("ann");
      assert.equal(await warning.isVisible(), false);
      assert.doesNotMatch(await pass.getAttribute("class"), /\bmissing\b/);
      assert.equal(await pass.getAttribute("placeholder"), null);
      assert.equal(await statusLine(page).textContent(), UNSAVED);

      await auth.selectOption("apikey");
      assert.equal(await page.getByLabel("Header", { exact: true }).inputValue(), "X-API-Key");
      assert.equal(await page.getByLabel("Username", { exact: true }).count(), 0);
      assert.equal(await warning.isVisible(), true, "the value is still missing");
      await page.getByLabel("Value", { exact: true }).fill("   ");
      assert.equal(await warning.isVisible(), true, "white space is no value");
      await page.getByLabel("Value", { exact: true }).fill("k1");
      assert.equal(await warning.isVisible(), false);
    });
  });

  test("Delete needs a second click within 3 s, then selects the first remaining route", async () => {
    await withEditor(
      async ({ page, t, routes }) => {
        await selectRoute(page, routes[1]);
        const del = page.locator("#editor-col .ed-statusbar button.danger");
        // Time stands still but for the steps the test makes.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await del.click();
        assert.equal(await del.textContent(), "Click again to delete");
        assert.match(await del.getAttribute("class"), /\barmed\b/);
        await page.clock.runFor(2999);
        assert.equal(await del.textContent(), "Click again to delete");
        await page.clock.runFor(1);
        assert.equal(await del.textContent(), "Delete");
        assert.doesNotMatch(await del.getAttribute("class"), /\barmed\b/);
        assert.equal((await t.call("ListRoutes")).length, 2, "disarmed, nothing deleted");
        await page.clock.resume();

        await del.click();
        await del.click();
        await page.waitForFunction(() => document.querySelector("#route-name").value === "Hello");
        assert.deepEqual((await t.call("ListRoutes")).map((r) => r.name), ["Hello"]);
        assert.equal(await del.textContent(), "Delete");
      },
      { routes: [{ name: "Doomed", path: "/doomed", type: "text", script: "bye" }], clock: true },
    );
  });

  test("Reset to default replaces the script in one step that Mod-Z undoes", async () => {
    await withEditor(async ({ page, t }) => {
      await typeAtEnd(page, "// extra");
      const edited = await docText(page);
      await page.getByRole("button", { name: "Reset to default" }).click();
      await toast(page).filter({ hasText: "Script reset to the default. Ctrl-Z undoes it." }).waitFor();
      const def = await t.call("DefaultScript");
      assert.equal(await docText(page), def);
      await page.keyboard.press("Control+z"); // the editor has the focus
      assert.equal(await docText(page), edited);
    });
  });

  test("the state panel shows the route's ctx.kv, and Clear empties it", async () => {
    await withEditor(
      async ({ page }) => {
        const body = page.locator("#editor-col .ed-kv");
        assert.equal(await body.isVisible(), false, "closed at first");
        await page.getByText("ctx.kv for this route").click();
        await body.filter({ hasText: "visits: 1" }).waitFor();
        await page.locator("#editor-col .ed-state").getByRole("button", { name: "Clear" }).click();
        await body.filter({ hasText: "(empty)" }).waitFor();
        assert.equal(await body.isVisible(), true, "the buttons do not close the panel");
      },
      {
        before: async (t) => {
          const res = await fetch(t.httpURL + "/hello/kim");
          assert.equal(res.status, 200);
        },
      },
    );
  });

  test("the state panel edits values as JSON, adds and removes keys, for the route and for ctx.shared", async () => {
    const reader = "export default (req, ctx) => ({ json: { mode: ctx.shared.get('mode', null) } })";
    await withEditor(
      async ({ page, t, routes }) => {
        const hello = routes[0];
        const panel = page.locator("#editor-col .ed-state");
        const own = panel.locator(".ed-kv");
        const rowOf = (list, key) => list.locator(`.ed-kv-row[data-key="${key}"]`);
        const kvText = (list) =>
          list.evaluate((l) => [...l.querySelectorAll(".ed-kv-row")].map((r) =>
            r.querySelector(".ed-kv-key").textContent + ": " + r.querySelector(".ed-kv-value").textContent));
        await page.getByText("ctx.kv for this route").click();
        await own.filter({ hasText: "visits: 1" }).waitFor();

        // Edit in place; the script sees the new value at its next run.
        await rowOf(own, "visits").locator(".ed-kv-value").click();
        const input = rowOf(own, "visits").locator("textarea");
        assert.equal(await input.inputValue(), "1");
        await input.fill("41");
        await input.press("Enter");
        await rowOf(own, "visits").locator(".ed-kv-value").filter({ hasText: "41" }).waitFor();
        const res = await fetch(t.httpURL + "/hello/kim");
        assert.equal((await res.json()).visits, 42);
        await rowOf(own, "visits").locator(".ed-kv-value").filter({ hasText: "42" }).waitFor(); // the request event

        // Text that is not JSON is refused inline; the stored value stays.
        await rowOf(own, "visits").getByRole("button", { name: "Edit visits" }).click();
        await input.fill('{"n": 42,\n oops}');
        await input.press("Enter");
        const rowError = rowOf(own, "visits").locator(".ed-kv-error");
        await rowError.waitFor();
        assert.equal(await rowError.textContent(), "value is not JSON: syntax error at line 2 column 2");
        assert.equal(await input.isVisible(), true, "the text stays for mending");
        assert.deepEqual(await t.call("GetKV", hello.id), { visits: "42" });
        await screenshot(page, "state-panel-invalid");
        await input.press("Escape");
        assert.deepEqual(await kvText(own), ["visits: 42"]);

        // Add: a new key; an existing one and a bad value are refused inline.
        const add = async (section, key, value) => {
          await section.locator(".ed-kv-add .ed-kv-new-key").first().fill(key);
          await section.locator(".ed-kv-add .ed-kv-new-value").first().fill(value);
          await section.locator(".ed-kv-add").getByRole("button", { name: "Add" }).first().click();
        };
        const body = panel.locator(".ed-state-body");
        const ownError = body.locator(":scope > .ed-kv-error");
        await add(body, "greeting", ' "hi" ');
        await rowOf(own, "greeting").waitFor();
        assert.deepEqual(await kvText(own), ['greeting: "hi"', "visits: 42"]);
        await add(body, "visits", "0");
        assert.equal(await ownError.textContent(), '"visits" is already set: edit its value above');
        await add(body, "", "1");
        await ownError.filter({ hasText: "key is empty" }).waitFor();
        await add(body, "list", "[1, 2");
        await ownError.filter({ hasText: /^value is not JSON: / }).waitFor();
        assert.deepEqual(await t.call("GetKV", hello.id), { greeting: '"hi"', visits: "42" });

        // Remove.
        await rowOf(own, "greeting").hover();
        await rowOf(own, "greeting").getByRole("button", { name: "Remove greeting" }).click();
        await rowOf(own, "greeting").waitFor({ state: "detached" });
        assert.equal(await ownError.isVisible(), false, "a good change clears the old error");
        assert.deepEqual(await t.call("GetKV", hello.id), { visits: "42" });

        // The shared scope, which every route's script sees.
        const sharedSection = panel.locator(".ed-shared");
        const shared = sharedSection.locator(".ed-kv-shared");
        await sharedSection.locator("summary").click();
        await shared.filter({ hasText: "(empty)" }).waitFor();
        await add(sharedSection, "mode", '{"dark": true}');
        await rowOf(shared, "mode").waitFor();
        assert.deepEqual(await t.call("GetSharedKV"), { mode: '{"dark": true}' });
        assert.deepEqual(await (await fetch(t.httpURL + "/read-mode")).json(), { mode: { dark: true } });
        await rowOf(shared, "mode").locator(".ed-kv-value").click();
        await rowOf(shared, "mode").locator("textarea").fill("dark");
        await rowOf(shared, "mode").getByRole("button", { name: "Save" }).click();
        await rowOf(shared, "mode").locator(".ed-kv-error").filter({ hasText: /^value is not JSON: / }).waitFor();
        await rowOf(shared, "mode").locator("textarea").fill('"light"');
        await rowOf(shared, "mode").getByRole("button", { name: "Save" }).click();
        await rowOf(shared, "mode").locator(".ed-kv-value").filter({ hasText: '"light"' }).waitFor();
        await screenshot(page, "state-panel-shared");
        assert.deepEqual(await (await fetch(t.httpURL + "/read-mode")).json(), { mode: "light" });
        await rowOf(shared, "mode").hover();
        await rowOf(shared, "mode").getByRole("button", { name: "Remove mode" }).click();
        await shared.filter({ hasText: "(empty)" }).waitFor();
        assert.deepEqual(await t.call("GetSharedKV"), {});
        assert.deepEqual(await t.call("GetKV", hello.id), { visits: "42" }, "the route's own state is apart");
      },
      {
        routes: [{ name: "Reader", path: "/read-mode", script: reader }],
        before: async (t) => {
          const res = await fetch(t.httpURL + "/hello/kim");
          assert.equal(res.status, 200);
        },
      },
    );
  });

  test("the shortcut hint hides while the editor column is narrower than 620 px", async () => {
    const seen = new Set();
    for (const width of [1800, 560]) {
      await withEditor(async ({ page }) => {
        const col = await page.locator("#editor-col").evaluate((e) => e.getBoundingClientRect().width);
        const shown = await page.getByText("Ctrl-S save · Ctrl-Enter save & replay last request").isVisible();
        assert.equal(shown, col >= 620, `column ${col} px wide`);
        seen.add(shown);
      }, { width });
    }
    assert.equal(seen.size, 2, "both a wide and a narrow column");
  });
});
