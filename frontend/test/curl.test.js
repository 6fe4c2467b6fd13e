// A pasted curl command line in the composer: the shell-words reading and
// the options it understands, checked directly on a table of command lines;
// then in the page, pasting into the URL field and through "Paste curl",
// and sending what was filled in.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { startTavolin, openPage, screenshot } from "./harness.js";
import { parseCurl } from "../src/curl_parse.js";

const basic = (userPass) => "Authorization: Basic " + Buffer.from(userPass, "utf8").toString("base64");
const form = "Content-Type: application/x-www-form-urlencoded";
const fileNote = (opt, name) =>
  `${opt} @${name}: the page cannot read local files; paste the content of ${name} into the body instead`;

// [name, command line, method, url, headers, body, notes]
const cases = [
  ["single and double quotes, escapes inside them",
    String.raw`curl -X put 'http://localhost:8787/a b?x=1' -H "X-Q: \"quoted\" \$HOME \d" -H 'X-It: it'\''s' --data-raw 'a&b'`,
    "PUT", "http://localhost:8787/a b?x=1", ['X-Q: "quoted" $HOME \\d', "X-It: it's", form], "a&b", []],
  ["backslashes outside quotes, line continuations with LF and CRLF",
    "curl http://h/x\\ y \\\r\n  -H A:\\ 1 \\\n  -H 'B: 2'",
    "GET", "http://h/x y", ["A: 1", "B: 2"], "", []],
  ["--data-binary @file is not sent but named",
    "curl --data-binary @payload.bin http://h/up -H 'Content-Type: application/octet-stream'",
    "POST", "http://h/up", ["Content-Type: application/octet-stream"], "", [fileNote("--data-binary", "payload.bin")]],
  ["-d @file and --json @file likewise, with the data that can be sent",
    "curl -d @form.txt -d a=1 h/x",
    "POST", "h/x", [form], "a=1", [fileNote("-d", "form.txt")]],
  ["several -H (one name twice) and -d joined with &",
    "curl -H 'A: 1' -H 'A: 2' -H 'Empty;' -d a=1 --data b=2 h/x",
    "POST", "h/x", ["A: 1", "A: 2", "Empty:", form], "a=1&b=2", []],
  ["-u to a Basic Authorization header, UTF-8, colon in the password",
    "curl -u 'zoë:p:w' http://h/",
    "GET", "http://h/", [basic("zoë:p:w")], "", []],
  ["-u without a password",
    "curl --user ana http://h/",
    "GET", "http://h/", [basic("ana:")], "", ["-u ana: no password given (curl would ask for it); sent without one"]],
  ["--json sets both JSON headers unless given",
    `curl --json '{"a":1}' -H 'accept: text/plain' http://h/j`,
    "POST", "http://h/j", ["accept: text/plain", "Content-Type: application/json"], '{"a":1}', []],
  ["-G puts the data into the query",
    "curl -G -d q=1 --data-urlencode 'name=a b&c' 'http://h/s?x=0#frag'",
    "GET", "http://h/s?x=0&q=1&name=a%20b%26c", [], "", []],
  ["-I, -A, -e and --url",
    "curl -I -A 'agent/1' -e 'http://ref/;auto' --url=http://h/p",
    "HEAD", "http://h/p", ["User-Agent: agent/1", "Referer: http://ref/"], "", []],
  ["option clusters, options with values, unknown options noted",
    "curl -sSLX DELETE --frobnicate -o out.txt -m 5 http://h/d -F a=1 --compressed",
    "DELETE", "http://h/d", [], "", ["--frobnicate is ignored", "-F: multipart form fields are not filled in"]],
  ["$'...' quoting as browsers copy it",
    String.raw`curl 'http://h/' -H $'X-Tab: a\tb' --data-raw $'{"t":"it\'s\n\x41\u00e9"}'`,
    "POST", "http://h/", ["X-Tab: a\tb", form], '{"t":"it\'s\nAé"}', []],
  ["a second URL is left out",
    "curl http://h/1 http://h/2",
    "GET", "http://h/1", [], "", ["only the first URL is used; http://h/2 left out"]],
];

test("parseCurl reads a table of command lines", () => {
  for (const [name, line, method, url, headers, body, notes] of cases) {
    assert.deepEqual(parseCurl(line), { method, url, headers, body, notes }, name);
  }
});

test("parseCurl refuses what is not a curl command line it can read", () => {
  const cases = [
    ["curl 'http://h/", "cannot read the curl command: unterminated single quote"],
    ['curl "http://h/', "cannot read the curl command: unterminated double quote"],
    ["curl $'http://h/", "cannot read the curl command: unterminated $' quote"],
    ["wget http://h/", "not a curl command line (it must start with curl)"],
    ["", "not a curl command line (it must start with curl)"],
    ["curl -s -H 'A: 1'", "no URL in the curl command line"],
  ];
  for (const [line, error] of cases) assert.deepEqual(parseCurl(line), { error }, line);
});

describe("a curl command line in the composer", () => {
  let t, page;
  before(async () => {
    t = await startTavolin();
    ({ page } = await openPage(t));
    await page.locator("#composer input.url").waitFor();
    await page.waitForFunction(() => document.querySelector("#composer input.url").value !== "");
  });
  after(async () => {
    assert.equal(await t?.stop(), 0);
  });

  const fields = () =>
    page.evaluate(() => {
      const q = (s) => document.querySelector("#composer " + s);
      return {
        method: q("select.method").value,
        url: q("input.url").value,
        headers: q("textarea.headers").value,
        body: q("textarea.body").value,
        open: q("details.extra").open,
      };
    });

  test("pasted into the URL field, it fills the composer, and Send sends it", async () => {
    const line = String.raw`curl -X PATCH 'http://localhost/hello/it'\''s' \
  -H 'Content-Type: application/json' -H "X-Note: \"two\" words" \
  -u ana:pw --data-raw '{"a": [1, 2]}'`;
    await page.evaluate((text) => navigator.clipboard.writeText(text), line);
    await page.locator("#composer input.url").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Control+v");
    await page.waitForFunction(() => document.querySelector("#composer select.method").value === "PATCH");
    assert.deepEqual(await fields(), {
      method: "PATCH",
      url: "http://localhost/hello/it's",
      headers: ["Content-Type: application/json", 'X-Note: "two" words', basic("ana:pw")].join("\n"),
      body: '{"a": [1, 2]}',
      open: true,
    });
    await page.locator("#composer .curl-notes").waitFor({ state: "hidden" });
    await screenshot(page, "composer-curl");

    await page.locator("#composer button.send").click();
    await page.waitForFunction(() => document.querySelector("#log-list .row.selected .tag")?.textContent === "composer");
    const entry = (await t.call("GetLog")).at(-1);
    assert.equal(entry.method, "PATCH");
    assert.equal(entry.url, "/hello/it's");
    assert.deepEqual(entry.reqHeaders, {
      "Content-Type": ["application/json"], "X-Note": ['"two" words'], Authorization: [basic("ana:pw").slice(15)],
    });
    assert.equal(entry.reqBody, '{"a": [1, 2]}');
    assert.equal(entry.status, 200);
  });

  test("Paste curl with --data-binary @file says why the body is empty; a line that does not read changes nothing", async () => {
    await page.getByRole("button", { name: "Paste curl" }).click();
    const text = page.locator("#composer .curl-text");
    await text.fill("curl 'http://localhost/up' -H 'X-A: 1' --data-binary @photo.jpg --frobnicate");
    await page.locator("#composer .curl-panel").getByRole("button", { name: "Fill" }).click();
    await page.locator("#composer .curl-panel").waitFor({ state: "hidden" });
    assert.deepEqual(await fields(), {
      method: "POST", url: "http://localhost/up", headers: "X-A: 1", body: "", open: true,
    });
    const notes = page.locator("#composer .curl-notes .curl-note");
    assert.deepEqual(await notes.allTextContents(), [fileNote("--data-binary", "photo.jpg"), "--frobnicate is ignored"]);
    await screenshot(page, "composer-curl-file");

    await page.getByRole("button", { name: "Paste curl" }).click();
    await text.fill("curl -H 'X-B: 2' 'http://localhost/oops");
    await text.press("Control+Enter");
    const error = page.locator("#composer .curl-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "cannot read the curl command: unterminated single quote");
    assert.equal((await fields()).url, "http://localhost/up", "nothing changed");
    await text.press("Escape");
    await page.locator("#composer .curl-panel").waitFor({ state: "hidden" });
  });
});
