// The real window: GTK and WebKitGTK under a private Xvfb show the packed
// page; a screenshot of the whole screen lands in build/screenshots/window.png.
// Skipped, with the reason, where Xvfb, xwd or ImageMagick is missing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { binary, screenshots } from "./harness.js";

const has = (tool) => {
  try {
    execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
// Debian's ImageMagick 6 by its own name first: a "convert" earlier on PATH
// may be something else.
const convert = has("convert-im6.q16") ? "convert-im6.q16" : "convert";
const missing = ["Xvfb", "xwd", convert].filter((t) => !has(t));

// Xvfb picks a free display itself and writes its number to a pipe.
function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1400x860x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 10000);
    x.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve({ proc: x, display: ":" + out.trim() });
      }
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("the window shows the page under Xvfb", { skip: missing.length ? `missing: ${missing.join(", ")}` : false }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "tavolin-window-"));
  const x = await startXvfb();
  const app = spawn(binary, [], {
    env: { ...process.env, DISPLAY: x.display, TAVOLIN_DB: path.join(dir, "t.db"), WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  app.stdout.on("data", (d) => (out += d));
  try {
    for (let i = 0; i < 100 && !out.includes("(window)"); i++) await sleep(100);
    assert.match(out, /Tavolin .* \(window\)/);
    // The page draws within a few seconds of the window's start; take the
    // screen once it is more than a blank background.
    mkdirSync(screenshots, { recursive: true });
    const png = path.join(screenshots, "window.png");
    let colours = 0;
    for (let i = 0; i < 20 && colours < 50; i++) {
      await sleep(500);
      const xwd = execFileSync("xwd", ["-root", "-silent", "-display", x.display], { maxBuffer: 64 << 20 });
      execFileSync(convert, ["xwd:-", png], { input: xwd });
      colours = Number(execFileSync(convert, [png, "-format", "%k", "info:"], { encoding: "utf8" }));
    }
    assert.ok(colours >= 50, `the screen stayed nearly blank (${colours} colours)`);
    assert.ok(statSync(png).size > 10000);
  } finally {
    const exited = new Promise((r) => app.on("exit", r));
    app.kill("SIGTERM");
    assert.equal(await exited, 0);
    x.proc.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
