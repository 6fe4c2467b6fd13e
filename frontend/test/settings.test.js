// The settings dialog against the real program in Chromium. Forwarding is
// never switched on for real (it would talk to this machine's router) and
// the CA is never really trusted (it would change the trust store): those
// answers and the "upnp" events are played by the test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { startTavolin, openPage, screenshot, answerCalls } from "./harness.js";

const OK = "rgb(79, 191, 127)";
const WARN = "rgb(224, 176, 74)";

/**
 * Starts the program, opens the page and runs fn. `answers` (op -> {result} |
 * {error}, with an optional {delay} in ms; read at call time, so a test may
 * change it) replaces those operations; `sent` collects their arguments.
 * `events()` gives the text the event stream answers with on each (re)connect.
 */
async function withPage(fn, { setup, answers, events } = {}) {
  const t = await startTavolin();
  try {
    if (setup) await setup(t);
    const opened = await openPage(t);
    const { page } = opened;
    const sent = [];
    if (answers) await answerCalls(page, answers, sent);
    if (events) {
      await page.route("**/api/events", (r) =>
        r.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body: `retry: 150\n${events()}\n` }),
      );
    }
    if (answers || events) await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#listeners .pill").length >= 2);
    await fn({ t, sent, ...opened });
    assert.deepEqual(opened.errors.map(String), []);
  } finally {
    assert.equal(await t.stop(), 0);
  }
}

async function openDialog(page) {
  await page.click("#settings-btn");
  await page.waitForSelector("#settings-backdrop:not([hidden])");
}

const isOpen = (page) => page.$eval("#settings-backdrop", (n) => !n.hidden);
const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const colour = (page, sel) => page.$eval(sel, (n) => getComputedStyle(n).color);
const toastIs = (page, want) => page.waitForFunction((w) => { const t = document.getElementById("toast"); return !t.hidden && t.textContent === w; }, want);

/** What the user sees of the listen address and port fields. */
const fields = (page) =>
  page.evaluate(() => {
    const v = (id) => document.getElementById(id);
    return {
      httpAddr: v("settings-http-addr").value,
      httpsAddr: v("settings-https-addr").value,
      httpPort: v("settings-upnp-http-port").value,
      httpPortDisabled: v("settings-upnp-http-port").disabled,
      httpsPort: v("settings-upnp-https-port").value,
      note: v("settings-addr-note").textContent,
    };
  });

test("ticking forwarding suggests a router port and moves a loopback address to all interfaces", async () => {
  const cases = [
    // [listener, typed address, address afterwards, note]
    ["HTTP", "127.0.0.1:8787", "0.0.0.0:8787", "HTTP listen address changed to 0.0.0.0:8787 so the router can reach it."],
    ["HTTP", "192.168.1.5:8787", "192.168.1.5:8787", ""],
    ["HTTP", "localhost:9000", "0.0.0.0:9000", "HTTP listen address changed to 0.0.0.0:9000 so the router can reach it."],
    ["HTTP", "127.0.0.1", "127.0.0.1", ""],
    ["HTTP", "128.0.0.1:80", "128.0.0.1:80", ""],
    ["HTTPS", "[::1]:8443", "0.0.0.0:8443", "HTTPS listen address changed to 0.0.0.0:8443 so the router can reach it."],
    ["HTTPS", " 127.1.2.3:8443 ", "0.0.0.0:8443", "HTTPS listen address changed to 0.0.0.0:8443 so the router can reach it."],
  ];
  await withPage(async ({ page }) => {
    await openDialog(page);
    assert.deepEqual(
      await page.$$eval("#settings input", (ns) => ns.filter((n) => n.placeholder).map((n) => n.placeholder)),
      ["127.0.0.1:8787 (empty = off)", "127.0.0.1:8443 (empty = off)", "https://api.example.com (empty = off)", "random", "random"],
    );
    for (const [name, typed, after, note] of cases) {
      const id = name.toLowerCase();
      await page.fill(`#settings-${id}-addr`, typed);
      assert.equal(await page.$eval(`#settings-upnp-${id}-port`, (n) => n.disabled), true);
      await page.check(`#settings-upnp-${id}`);
      const port = await page.$eval(`#settings-upnp-${id}-port`, (n) => ({ value: n.value, disabled: n.disabled }));
      assert.equal(port.disabled, false, typed);
      assert.match(port.value, /^\d+$/);
      assert.ok(Number(port.value) >= 20000 && Number(port.value) <= 60999, port.value);
      assert.equal(await page.inputValue(`#settings-${id}-addr`), after, typed);
      assert.equal(await text(page, "#settings-addr-note"), note, typed);
      // Unticking keeps both.
      await page.uncheck(`#settings-upnp-${id}`);
      assert.equal(await page.inputValue(`#settings-upnp-${id}-port`), port.value);
      assert.equal(await page.inputValue(`#settings-${id}-addr`), after);
      // Cancel drops every edit: the next opening starts from the saved settings.
      await page.click("#settings-cancel");
      assert.equal(await isOpen(page), false);
      await openDialog(page);
      const f = await fields(page);
      assert.deepEqual([f.httpPort, f.httpsPort, f.httpsAddr, f.note, f.httpPortDisabled], ["", "", "", "", true]);
      assert.match(f.httpAddr, /^127\.0\.0\.1:\d+$/);
    }
    assert.equal(await colour(page, "#settings-addr-note"), WARN);
    // Escape closes too; a click on the backdrop does not.
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(page), true);
    await page.keyboard.press("Escape");
    assert.equal(await isOpen(page), false);
  });
});

test("Apply sends the fields as a Settings record: automatic flags, kept ports, the default timeout", async () => {
  const applied = {
    settings: { httpAddr: "0.0.0.0:8787", httpsAddr: "", timeoutMs: 10000, upnpHttp: true, upnpHttpPort: 31000, upnpHttpPortAuto: true, upnpHttps: true, upnpHttpsPort: 8443, upnpHttpsPortAuto: false },
    status: { httpAddr: "0.0.0.0:8787", httpsAddr: "", httpError: "", httpsError: "" },
    upnp: { state: "discovering", gateway: "", externalIp: "", error: "", warning: "", forwards: [] },
    dbPath: "/tmp/somewhere/tavolin.db",
  };
  await withPage(
    async ({ page, sent }) => {
      await openDialog(page);
      // A saved port the user typed earlier stays when the box is ticked, with its flag.
      assert.equal(await page.inputValue("#settings-upnp-https-port"), "8443");
      await page.check("#settings-upnp-https");
      assert.equal(await page.inputValue("#settings-upnp-https-port"), "8443");
      // A port typed and then emptied goes as 0 with the automatic flag.
      await page.check("#settings-upnp-http");
      await page.fill("#settings-upnp-http-port", "40000");
      await page.fill("#settings-upnp-http-port", "");
      await page.fill("#settings-timeout", "");
      await page.click("#settings-apply");
      await toastIs(page, "Listeners restarted");
      assert.equal(await isOpen(page), false);
      const record = sent.find((s) => s.op === "ApplySettings").args[0];
      assert.deepEqual(record, {
        httpAddr: "0.0.0.0:" + record.httpAddr.split(":")[1],
        httpsAddr: "",
        timeoutMs: 10000,
        upnpHttp: true,
        upnpHttpPort: 0,
        upnpHttpPortAuto: true,
        upnpHttps: true,
        upnpHttpsPort: 8443,
        upnpHttpsPortAuto: false,
        upstreamUrl: "",
        upstreamRecord: false,
        cors: false,
      });
      // The returned Info is the page's now: pills and the next opening follow it.
      assert.deepEqual(
        await page.$$eval("#listeners .pill", (ps) => ps.map((p) => p.textContent)),
        ["http://localhost:8787", "HTTPS off", "Port forward: looking for router…"],
      );
      assert.match(await text(page, "#log-list"), /http:\/\/localhost:8787/);
      await openDialog(page);
      assert.equal(await page.inputValue("#settings-upnp-http-port"), "31000");
      assert.equal(await text(page, "#settings-db-path"), "/tmp/somewhere/tavolin.db");
      assert.equal(await text(page, "#settings-forwarding"), "Looking for a router (PCP, NAT-PMP, UPnP)…");
    },
    {
      // Forwarding off, with a router port for HTTPS the user chose.
      setup: (t) => t.call("ApplySettings", { httpAddr: "127.0.0.1:0", httpsAddr: "", timeoutMs: 10000, upnpHttpsPort: 8443, upnpHttpsPortAuto: false }),
      answers: { ApplySettings: { result: applied }, GetCAState: { result: { trusted: false, canInstall: true, error: "" } } },
    },
  );
});

test("an out-of-range router port is refused and nothing changes", async () => {
  await withPage(async ({ t, page }) => {
    const before = (await t.call("GetInfo")).settings;
    await openDialog(page);
    await page.check("#settings-upnp-http");
    await page.fill("#settings-upnp-http-port", "70000");
    // Unticked again, so that nothing would forward even if it were applied.
    await page.uncheck("#settings-upnp-http");
    await page.fill("#settings-timeout", "2500");
    await page.click("#settings-apply");
    await page.waitForFunction(() => document.getElementById("settings-error").textContent !== "");
    assert.equal(await text(page, "#settings-error"), "router port 70000 is out of range (1-65535, or empty for a random one)");
    assert.equal(await colour(page, "#settings-error"), "rgb(229, 99, 106)");
    assert.equal(await isOpen(page), true);
    assert.equal(await page.inputValue("#settings-upnp-http-port"), "70000");
    assert.equal(await page.inputValue("#settings-timeout"), "2500");
    assert.deepEqual((await t.call("GetInfo")).settings, before);
  });
});

test("a taken HTTP address shows in the error line and the pill; an HTTPS address starts HTTPS", async () => {
  await withPage(async ({ t, page }) => {
    const taken = new URL(t.pageURL).host; // the page's own bridge holds it
    await openDialog(page);
    await page.fill("#settings-http-addr", taken);
    await page.click("#settings-apply");
    await page.waitForFunction(() => document.getElementById("settings-error").textContent !== "");
    const status = (await t.call("GetInfo")).status;
    assert.notEqual(status.httpError, "");
    assert.equal(await text(page, "#settings-error"), "HTTP: " + status.httpError);
    assert.equal(await isOpen(page), true);
    const pill = await page.$eval("#listeners .pill", (p) => ({ text: p.textContent, cls: p.className }));
    assert.match(pill.cls, /\berror\b/);
    assert.ok(pill.text.startsWith(`HTTP ${taken}: `), pill.text);

    // Both listeners failing: one line each.
    await page.fill("#settings-https-addr", taken);
    await page.click("#settings-apply");
    await page.waitForFunction(() => document.getElementById("settings-error").textContent.includes("\n"));
    const both = (await t.call("GetInfo")).status;
    assert.equal(await text(page, "#settings-error"), `HTTP: ${both.httpError}\nHTTPS: ${both.httpsError}`);
    assert.equal(await page.$eval("#settings-error", (n) => n.getBoundingClientRect().height > 20), true);

    await page.fill("#settings-http-addr", "127.0.0.1:0");
    await page.fill("#settings-https-addr", "127.0.0.1:0");
    await page.click("#settings-apply");
    await toastIs(page, "Listeners restarted");
    assert.equal(await isOpen(page), false);
    const running = (await t.call("GetInfo")).status;
    assert.match(running.httpsAddr, /^127\.0\.0\.1:\d+$/);
    assert.deepEqual(
      await page.$$eval("#listeners .pill", (ps) => ps.map((p) => p.textContent)),
      ["http://" + running.httpAddr, "https://" + running.httpsAddr],
    );
    // The log's empty line names the new address.
    assert.match(await text(page, "#log-list"), new RegExp(`http://${running.httpAddr.replace(/\./g, "\\.")}`));
    // The error line of the last opening is gone on the next.
    await openDialog(page);
    assert.equal(await text(page, "#settings-error"), "");
  });
});

test("the forwarding status follows the upnp events, open or closed", async () => {
  const partial = {
    state: "partial",
    gateway: "Router (NAT-PMP)",
    externalIp: "203.0.113.7",
    error: "",
    warning: "the router reports a private external address",
    forwards: [
      { name: "HTTP", scheme: "http", externalPort: 31000, internalPort: 8787, internalIp: "192.168.1.20", url: "http://203.0.113.7:31000", active: true, error: "" },
      { name: "HTTPS", scheme: "https", externalPort: 8443, internalPort: 8443, internalIp: "192.168.1.20", url: "", active: false, error: "port is taken" },
    ],
  };
  const noUrl = {
    state: "error",
    gateway: "",
    externalIp: "",
    error: "no router answered",
    warning: "",
    forwards: [{ name: "HTTP", scheme: "http", externalPort: 31000, internalPort: 8787, internalIp: "192.168.1.20", url: "", active: true, error: "" }],
  };
  let status = null;
  const lines = (page) => page.$$eval("#settings-forwarding > *", (ns) => ns.map((n) => [n.textContent, getComputedStyle(n).color]));
  await withPage(
    async ({ page }) => {
      await openDialog(page);
      assert.equal(await text(page, "#settings-forwarding"), "Not forwarding.");
      status = partial;
      await page.waitForFunction(() => document.getElementById("settings-forwarding").children.length === 4);
      assert.deepEqual(await lines(page), [
        ["Router: Router (NAT-PMP) · external address 203.0.113.7", "rgb(138, 144, 154)"],
        ["✓ HTTP: http://203.0.113.7:31000 → 192.168.1.20:8787", OK],
        ["✗ HTTPS (port 8443): port is taken", "rgb(229, 99, 106)"],
        ["⚠ the router reports a private external address", WARN],
      ]);
      await screenshot(page, "settings");

      await page.click("#settings-cancel");
      status = noUrl;
      await page.waitForFunction(() => document.getElementById("settings-forwarding").textContent.startsWith("no router"));
      assert.deepEqual(await lines(page), [
        ["no router answered", "rgb(229, 99, 106)"],
        ["✓ HTTP: port 31000 → 192.168.1.20:8787", OK],
      ]);
      status = { state: "off", gateway: "", externalIp: "", error: "", warning: "", forwards: [] };
      await page.waitForFunction(() => document.getElementById("settings-forwarding").textContent === "Not forwarding.");
    },
    {
      answers: { GetCAState: { result: { trusted: false, canInstall: true, error: "" } } },
      events: () => (status ? `data: ${JSON.stringify([{ event: "upnp", data: status }])}\n` : ""),
    },
  );
});

test("the CA line: trusting waits for the system, then shows the state; export saves the certificate", async () => {
  const answers = { GetCAState: { result: { trusted: false, canInstall: true, error: "" } } };
  const caLine = (page) =>
    page.evaluate(() => {
      const s = document.getElementById("settings-ca-state");
      const b = document.getElementById("settings-trust-ca");
      return { text: s.textContent, colour: getComputedStyle(s).color, button: !b.hidden, label: b.textContent, disabled: b.disabled };
    });
  const reopen = async (page) => {
    await page.keyboard.press("Escape");
    await openDialog(page);
    await page.waitForFunction(() => document.getElementById("settings-ca-state").textContent !== "");
  };
  await withPage(
    async ({ t, page }) => {
      await openDialog(page);
      await page.waitForFunction(() => document.getElementById("settings-ca-state").textContent !== "");
      assert.deepEqual(await caLine(page), { text: "Not trusted yet", colour: WARN, button: true, label: "Trust CA certificate", disabled: false });
      assert.equal(await page.getAttribute("#settings-trust-ca", "title"), "Adds the Tavolin CA to your trusted roots; your system asks you to confirm");

      // Refused: an error toast, the button usable again.
      answers.InstallCA = { error: "trusting the CA failed: the user cancelled", delay: 300 };
      await page.click("#settings-trust-ca");
      assert.deepEqual(await caLine(page), { text: "Not trusted yet", colour: WARN, button: true, label: "Waiting for confirmation…", disabled: true });
      await toastIs(page, "trusting the CA failed: the user cancelled");
      assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), true);
      assert.deepEqual(await caLine(page), { text: "Not trusted yet", colour: WARN, button: true, label: "Trust CA certificate", disabled: false });

      // Written but not in effect yet.
      answers.InstallCA = { result: { trusted: false, canInstall: true, error: "" } };
      await page.click("#settings-trust-ca");
      await toastIs(page, "CA added, but the system does not trust it yet");
      assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), true);

      // Confirmed.
      answers.InstallCA = { result: { trusted: true, canInstall: true, error: "" }, delay: 200 };
      await page.click("#settings-trust-ca");
      await toastIs(page, "CA certificate trusted");
      assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), false);
      assert.deepEqual(await caLine(page), { text: "✓ Trusted by this computer", colour: OK, button: false, label: "Trust CA certificate", disabled: false });

      // The state is asked for on every opening.
      answers.GetCAState = { result: { trusted: true, canInstall: true, error: "" } };
      await reopen(page);
      assert.deepEqual(await caLine(page), { text: "✓ Trusted by this computer", colour: OK, button: false, label: "Trust CA certificate", disabled: false });
      answers.GetCAState = { result: { trusted: false, canInstall: true, error: "creating the CA key in the keychain: access denied" } };
      await reopen(page);
      assert.deepEqual((await caLine(page)).text, "creating the CA key in the keychain: access denied");
      assert.equal((await caLine(page)).colour, WARN);
      assert.equal((await caLine(page)).button, false);
      assert.equal(answers.InstallCA.result.trusted, true); // no real InstallCA was ever made

      // Export goes to the real program: the certificate, and never its key.
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#settings-export-ca")]);
      await toastIs(page, "Saved " + download.suggestedFilename());
      const file = path.join(t.dir, "ca.pem");
      await download.saveAs(file);
      const pem = readFileSync(file, "utf8");
      assert.match(pem, /^-----BEGIN CERTIFICATE-----\n/);
      assert.doesNotMatch(pem, /PRIVATE KEY/);
      answers.ExportCA = { error: "the CA is not available" };
      await page.click("#settings-export-ca");
      await toastIs(page, "the CA is not available");
      assert.equal(await page.$eval("#toast", (n) => n.classList.contains("error")), true);
      assert.equal(await text(page, "#settings-db-path"), path.join(t.dir, "tavolin.db"));
    },
    { answers },
  );
});
