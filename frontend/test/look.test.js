// How the page looks and reads: the dark and the light palette, the layout
// at 800, 1000 and 1400 px, the Ctrl key names, and the keyboard on the log
// list and the splitters.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startTavolin, openPage, screenshot } from "./harness.js";

const palette = ["background", "panel", "panel-2", "editor", "border", "text", "muted", "accent", "ok", "warn", "error"];
const dark = ["#18191c", "#1f2125", "#26292e", "#282c34", "#33363c", "#d7dae0", "#8a909a", "#5b9cf5", "#4fbf7f", "#e0b04a", "#e5636a"];

const colours = (page) =>
  page.evaluate((names) => {
    const css = getComputedStyle(document.documentElement);
    return names.map((n) => css.getPropertyValue("--" + n).trim());
  }, palette);

test("the dark palette is as specified; a light desktop gets the light palette of the same names", async () => {
  const t = await startTavolin();
  try {
    await t.call("SaveRoute", { name: "Orders", host: "shop.lan", method: "get", path: "/orders", script: "[]", type: "json", status: 200, enabled: true, auth: { type: "bearer", token: "t" } });
    for (const scheme of ["dark", "light"]) {
      const { page, browser } = await openPage(t, { colorScheme: scheme });
      await page.waitForSelector("#route-list .route-row");
      await page.locator("#editor-col .ed-save-status").filter({ hasText: /^Live/ }).waitFor();
      const got = await colours(page);
      const body = await page.$eval("body", (b) => getComputedStyle(b).backgroundColor);
      const editorBg = await page.$eval("#editor-col .cm-editor", (e) => getComputedStyle(e).backgroundColor);
      if (scheme === "dark") {
        assert.deepEqual(got, dark);
        assert.equal(body, "rgb(24, 25, 28)");
        assert.equal(editorBg, "rgb(40, 44, 52)"); // One Dark
      } else {
        assert.equal(got.length, dark.length);
        assert.ok(got.every((c, i) => c !== "" && c !== dark[i]), JSON.stringify(got));
        const [r, g, b] = body.match(/\d+/g).map(Number);
        assert.ok(r > 200 && g > 200 && b > 200, body);
        const [er] = editorBg.match(/\d+/g).map(Number);
        assert.ok(er > 200, editorBg);
      }
      await screenshot(page, `main-window-${scheme}`);
      await browser.close();
    }
  } finally {
    await t.stop();
  }
});

test("from 800 px up every field fits what it holds and the detail header wraps instead of cutting", async () => {
  const t = await startTavolin();
  try {
    await t.call("SaveRoute", { name: "Users", host: "api.shop.lan", method: "GET, POST", path: "/v1/users/:id/orders/:order", script: "export default () => 'ok'", type: "", status: 0, enabled: true, auth: { type: "" } });
    await fetch(`${t.httpURL}/a/rather/long/path/that/goes/on/and/on?with=a&query=string&that=is&long=too`);
    for (const width of [800, 1000, 1400]) {
      const { page, browser } = await openPage(t, { width, height: 760 });
      await page.getByRole("option", { name: /Users/ }).click();
      await page.waitForFunction(() => document.querySelector("#route-name").value === "Users");
      await page.click("#log-list .row");
      await page.waitForSelector("#detail .head");
      const m = await page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const rect = (n) => n.getBoundingClientRect();
        const method = q("#editor-col .w-method input");
        const select = q("#editor-col .ed-response select");
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = getComputedStyle(select).font;
        const optionText = select.selectedOptions[0].textContent;
        const line = rect(q("#detail .head .line"));
        const buttons = [...document.querySelectorAll("#detail .head button")].map(rect);
        const overlaps = buttons.some((b) => b.left < line.right && b.right > line.left && b.top < line.bottom && b.bottom > line.top);
        const pane = rect(q("#requests-pane"));
        return {
          methodFits: method.scrollWidth <= method.clientWidth,
          selectRoom: select.clientWidth - 31 - ctx.measureText(optionText).width,
          url: rect(q("#composer input.url")).width,
          overlaps,
          lineInPane: line.right <= pane.right + 0.5,
          lineText: q("#detail .head .line").textContent,
          editor: rect(q("#editor-col")).width,
        };
      });
      assert.equal(m.methodFits, true, `${width}: the method "GET, POST" shows whole`);
      assert.ok(m.selectRoom >= 0, `${width}: "Script (JavaScript)" fits its select (${m.selectRoom})`);
      assert.ok(m.url >= 160, `${width}: the URL field is ${m.url} px`);
      assert.equal(m.overlaps, false, `${width}: the buttons do not cover the request line`);
      assert.equal(m.lineInPane, true);
      assert.match(m.lineText, /query=string&that=is&long=too$/);
      assert.ok(m.editor >= 300);
      await screenshot(page, `layout-${width}`);
      await browser.close();
    }
  } finally {
    await t.stop();
  }
});

test("the texts name Ctrl, the save key on Linux, and no ⌘ is left", async () => {
  const t = await startTavolin();
  try {
    const { page } = await openPage(t, { width: 1600 });
    await page.locator("#route-name").waitFor();
    await page.click("#new-route");
    await page.waitForFunction(() => document.querySelector("#route-name").value === "New route");
    const doc = await page.evaluate(() => [...document.querySelectorAll("#editor-col .cm-line")].map((l) => l.textContent).join("\n"));
    assert.match(doc, /^\/\/ Saving \(Ctrl-S\) makes the new version live immediately\.$/m);
    assert.equal(await page.locator("#editor-col .ed-hint").textContent(), "Ctrl-S save · Ctrl-Enter save & replay last request");
    assert.equal(await page.getByRole("button", { name: "Reset to default" }).getAttribute("title"),
      "Replace the script with the default one, which lists the req and ctx API. Ctrl-Z undoes it.");
    await page.getByRole("button", { name: "Reset to default" }).click();
    await page.locator("#toast").filter({ hasText: "Script reset to the default. Ctrl-Z undoes it." }).waitFor();
    const all = await page.evaluate(() => document.body.innerText + [...document.querySelectorAll("[title]")].map((n) => n.title).join("\n"));
    assert.equal(all.includes("⌘"), false);
  } finally {
    await t.stop();
  }
});

test("the log list is a list box the arrow keys walk; the splitters are separators the keyboard moves", async () => {
  const t = await startTavolin();
  try {
    const { page } = await openPage(t);
    await page.locator("#route-name").waitFor();
    for (const name of ["one", "two", "three"]) execFileSync("curl", ["-sS", "-o", "/dev/null", `${t.httpURL}/hello/${name}`]);
    const log = page.getByRole("listbox", { name: "Requests" });
    await log.getByRole("option").nth(2).waitFor();
    await log.getByRole("option", { name: /\/hello\/three/ }).click();
    await page.keyboard.press("ArrowDown");
    const selected = log.getByRole("option", { selected: true });
    assert.match(await selected.textContent(), /\/hello\/two/);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-selected")), "true");
    assert.match(await page.textContent("#detail .head .line"), /\/hello\/two$/);
    await page.keyboard.press("End");
    assert.match(await selected.textContent(), /\/hello\/one/);
    await page.keyboard.press("Home");
    assert.match(await selected.textContent(), /\/hello\/three/);

    const left = page.getByRole("separator", { name: "Resize the routes pane" });
    assert.equal(await left.getAttribute("aria-valuenow"), "250");
    assert.equal(await left.getAttribute("aria-orientation"), "vertical");
    await left.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+ArrowRight");
    assert.equal(await left.getAttribute("aria-valuenow"), "310");
    assert.equal(await page.$eval("#routes-pane", (n) => n.getBoundingClientRect().width), 310);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("tavolin.layout"))).left, 310);
    const logBar = page.getByRole("separator", { name: "Resize the request log" });
    assert.equal(await logBar.getAttribute("aria-orientation"), "horizontal");
    const before = Number(await logBar.getAttribute("aria-valuenow"));
    await logBar.focus();
    await page.keyboard.press("ArrowUp");
    assert.equal(Number(await logBar.getAttribute("aria-valuenow")), before - 10);
    const right = page.getByRole("separator", { name: "Resize the requests pane" });
    assert.equal(await right.getAttribute("aria-valuenow"), "560");
  } finally {
    await t.stop();
  }
});
