// Pass-through and recording in the page, against the real program and an
// upstream of the test's own (python3's http.server on 127.0.0.1): the
// settings dialog's upstream field and record switch, the detail pane's
// "Record as route", and routes that recording makes joining the list.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { startTavolin, openPage, screenshot } from "./harness.js";

const upstreamScript = `
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        out = json.dumps({"from": "upstream", "path": self.path}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("upstream: http://127.0.0.1:%d" % s.server_address[1], flush=True)
s.serve_forever()
`;

let t, page, upstream, upstreamURL, http;

const toastIs = (want) =>
  page.waitForFunction((w) => { const n = document.getElementById("toast"); return !n.hidden && n.textContent === w; }, want);

async function applySettings(fill) {
  await page.click("#settings-btn");
  await page.waitForSelector("#settings-backdrop:not([hidden])");
  await fill();
  await page.click("#settings-apply");
  await toastIs("Listeners restarted");
  // Apply restarts the listeners, on a new port when the address asks for port 0.
  http = "http://" + (await t.call("GetInfo")).status.httpAddr;
}

before(async () => {
  upstream = spawn("python3", ["-u", "-c", upstreamScript], { stdio: ["ignore", "pipe", "inherit"] });
  upstreamURL = await new Promise((resolve, reject) => {
    let out = "";
    upstream.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^upstream: (\S+)$/m);
      if (m) resolve(m[1]);
    });
    upstream.on("exit", (code) => reject(new Error(`upstream exited with ${code}`)));
  });
  t = await startTavolin();
  ({ page } = await openPage(t));
});

after(async () => {
  upstream?.kill();
  assert.equal(await t?.stop(), 0);
});

test("the settings dialog sets the upstream and its record switch", async () => {
  await applySettings(() => page.fill("#settings-upstream", upstreamURL));
  let { settings } = await t.call("GetInfo");
  assert.equal(settings.upstreamUrl, upstreamURL);
  assert.equal(settings.upstreamRecord, false);

  // A URL that is not http(s) is refused in the dialog's error line.
  await page.click("#settings-btn");
  assert.equal(await page.inputValue("#settings-upstream"), upstreamURL);
  assert.equal(await page.isChecked("#settings-upstream-record"), false);
  await page.fill("#settings-upstream", "ftp://127.0.0.1/");
  await page.click("#settings-apply");
  await page.waitForFunction(() => document.getElementById("settings-error").textContent !== "");
  assert.equal(await page.textContent("#settings-error"), 'upstream URL "ftp://127.0.0.1/": want an http:// or https:// URL');
  await screenshot(page, "settings-upstream");
  await page.click("#settings-cancel");
  ({ settings } = await t.call("GetInfo"));
  assert.equal(settings.upstreamUrl, upstreamURL);
});

test("Record as route makes a static route of a passed-through exchange and selects it", async () => {
  const body = execFileSync("curl", ["-sS", http + "/users/7"]).toString();
  assert.equal(body, '{"from": "upstream", "path": "/users/7"}');
  await page.waitForFunction(() => document.querySelector("#log-list .row .tag")?.textContent === "upstream");
  await page.click("#log-list .row >> nth=0");
  await page.click("#detail button.record");
  await toastIs('Recorded as route "GET /users/7"');
  assert.equal(await page.inputValue("#route-name"), "GET /users/7");
  const route = (await t.call("ListRoutes")).find((r) => r.name === "GET /users/7");
  assert.deepEqual(
    { host: route.host, method: route.method, path: route.path, type: route.type, status: route.status, script: route.script },
    { host: "", method: "GET", path: "/users/7", type: "json", status: 200, script: body },
  );
  assert.equal(await page.$eval("#route-list .route-row.selected .route-name", (n) => n.textContent), "GET /users/7");
  await screenshot(page, "detail-recorded-route");
});

test("with the record switch on, passed-through exchanges join the route list", async () => {
  await applySettings(() => page.check("#settings-upstream-record"));
  execFileSync("curl", ["-sS", "-o", "/dev/null", http + "/orders/1"]);
  await page.waitForFunction(() =>
    [...document.querySelectorAll("#route-list .route-name")].some((n) => n.textContent === "GET /orders/1"));
  // The same request again is answered by the recorded route.
  execFileSync("curl", ["-sS", "-o", "/dev/null", http + "/orders/1"]);
  const log = await t.call("GetLog");
  assert.deepEqual(log.slice(-2).map((e) => [e.source, e.routeName]), [["upstream", ""], ["http", "GET /orders/1"]]);
  assert.equal((await t.call("ListRoutes")).filter((r) => r.name === "GET /orders/1").length, 1);
});
