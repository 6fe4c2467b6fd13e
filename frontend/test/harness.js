// Starts the real program headless on a temporary database and opens its
// page in Debian's Chromium through playwright-core:
//   const t = await startTavolin();       // t.pageURL, t.httpURL, t.call(op, ...args)
//   const { page } = await openPage(t);   // the page, loaded
//   ...
//   await t.stop();
// Traffic stays on loopback: the page's bridge and the HTTP listener bind
// 127.0.0.1 on free ports.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
const buildDir = path.resolve(root, process.env.TAVOLIN_BUILD ?? "build");
export const binary = path.join(buildDir, "tavolin");
export const screenshots = path.join(buildDir, "screenshots");

/** Chromium from PATH (never a downloaded browser); null when there is none. */
export function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim() || null;
    } catch {
      // not this name
    }
  }
  return null;
}

/**
 * Starts build/tavolin --headless (and `args`); resolves once its page and
 * HTTP listener are up.
 */
export async function startTavolin({ env = {}, args = [] } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "tavolin-page-"));
  // Without a session bus the CA key stays in a file under the temporary
  // data directory instead of the user's keyring.
  const base = { ...process.env };
  delete base.DBUS_SESSION_BUS_ADDRESS;
  delete base.XDG_RUNTIME_DIR;
  const proc = spawn(binary, ["--headless", ...args], {
    env: { ...base, TAVOLIN_DB: path.join(dir, "tavolin.db"), TAVOLIN_BRIDGE_ADDR: "127.0.0.1:0", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const pageURL = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no page line; stdout: ${out} stderr: ${err}`)), 15000);
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^page: (http:\/\/\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on("exit", (code) => reject(new Error(`tavolin exited with ${code}: ${err}`)));
  });
  const call = async (op, ...args) => {
    const res = await fetch(new URL("api/call", pageURL), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ op, args }),
    });
    const body = await res.json();
    if (!body.ok) throw new Error(body.error);
    return body.result;
  };
  // A listener of its own: the default 8787 may be another test's.
  await call("ApplySettings", { httpAddr: "127.0.0.1:0", timeoutMs: 10000 });
  const info = await call("GetInfo");
  const httpURL = "http://" + info.status.httpAddr;
  let browser = null;
  return {
    dir,
    pageURL,
    httpURL,
    call,
    stdout: () => out,
    stderr: () => err,
    set browser(b) {
      browser = b;
    },
    /** Stops the program and leaves the browser open, as when Tavolin quits under an open page. */
    async kill() {
      if (proc.exitCode !== null) return proc.exitCode;
      const exited = new Promise((resolve) => proc.on("exit", resolve));
      proc.kill("SIGTERM");
      await exited;
      return proc.exitCode;
    },
    async stop() {
      if (browser) await browser.close().catch(() => {});
      if (proc.exitCode === null) {
        const exited = new Promise((resolve) => proc.on("exit", resolve));
        proc.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
      return proc.exitCode;
    },
  };
}

/**
 * A Chromium page on the program's page, loaded, with clipboard access, in
 * the dark colour scheme unless `colorScheme` says "light".
 */
export async function openPage(t, { width = 1400, height = 860, colorScheme = "dark" } = {}) {
  const executablePath = findChromium();
  if (!executablePath) throw new Error("chromium is not installed (scripts/install-deps.sh installs it)");
  const browser = await chromium.launch({
    executablePath,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  t.browser = browser;
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(t.pageURL).origin });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(t.pageURL);
  return { browser, context, page, errors };
}

/**
 * Answers the page's calls of the operations in `answers` (op -> {result} |
 * {error}, with an optional {delay} in ms; read at call time, so a test may
 * change it); the other calls go to the program. `sent` collects the
 * answered calls' arguments.
 */
export async function answerCalls(page, answers, sent = []) {
  await page.route("**/api/call", async (r) => {
    const { op, args } = JSON.parse(r.request().postData() ?? "{}");
    const a = answers[op];
    if (!a) return r.continue();
    sent.push({ op, args });
    if (a.delay) await new Promise((res) => setTimeout(res, a.delay));
    const body = "error" in a ? { ok: false, error: a.error } : { ok: true, result: a.result };
    return r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
}

/** Saves a screenshot as build/screenshots/<name>.png. */
export async function screenshot(page, name) {
  if (!existsSync(screenshots)) mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, `${name}.png`) });
}
