// Measures how the page copes with a flood of requests: runs wrk against the
// program's HTTP listener (loopback) while the page records its longest gap
// between animation frames and its long tasks, and while a "user" types into
// the route editor. Prints the figures; the tests do not run it.
//   TAVOLIN_BUILD=build node bench/page_under_load.mjs [seconds]
import { execFile } from "node:child_process";
import { startTavolin, openPage } from "../frontend/test/harness.js";

const seconds = Number(process.argv[2] ?? 10);
const t = await startTavolin();
try {
  const { page } = await openPage(t);
  await page.waitForLoadState("networkidle");
  await page.evaluate(() => {
    const m = (globalThis.__measure = { maxGap: 0, frames: 0, longTasks: 0, longest: 0, events: 0 });
    let last = performance.now();
    const loop = (now) => {
      if (m.running) {
        m.maxGap = Math.max(m.maxGap, now - last);
        m.frames++;
      }
      last = now;
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    new PerformanceObserver((list) => {
      if (!m.running) return;
      for (const e of list.getEntries()) {
        m.longTasks++;
        m.longest = Math.max(m.longest, e.duration);
      }
    }).observe({ type: "longtask", buffered: false });
  });
  await page.evaluate(() => (globalThis.__measure.running = true));
  const wrk = new Promise((resolve, reject) =>
    execFile("wrk", ["-t2", "-c32", `-d${seconds}s`, t.httpURL + "/hello/x"], (err, out) => (err ? reject(err) : resolve(out))));
  // Typing in the editor while the log fills: the time each key takes.
  let worstKey = 0;
  const keys = [];
  await page.click("#editor-col .cm-content");
  await page.keyboard.press("Control+End");
  const started = Date.now();
  while (Date.now() - started < (seconds - 1) * 1000) {
    for (const ch of "\n// typing while requests arrive") {
      const t0 = Date.now();
      await page.keyboard.type(ch === "\n" ? "" : ch);
      if (ch === "\n") await page.keyboard.press("Enter");
      const dt = Date.now() - t0;
      keys.push(dt);
      worstKey = Math.max(worstKey, dt);
    }
  }
  const out = await wrk;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  const m = await page.evaluate(() => ({ ...globalThis.__measure, rows: document.querySelectorAll("#log-list .row").length,
    nodes: document.querySelectorAll("#log-list *").length }));
  const rps = out.match(/Requests\/sec:\s+([\d.]+)/)?.[1];
  console.log(out.trim());
  console.log(`req/s ${rps}; frames ${m.frames} in ${seconds}s; max frame gap ${m.maxGap.toFixed(1)} ms; ` +
    `long tasks ${m.longTasks} (longest ${m.longest.toFixed(1)} ms); rows in the list ${m.rows} (${m.nodes} nodes); ` +
    `key presses ${keys.length}, median ${keys.sort((a, b) => a - b)[keys.length >> 1]} ms, slowest ${worstKey} ms`);
} finally {
  await t.stop();
}
