// Frame times and long tasks of a page, measured inside it, for the page benchmarks, and the page itself with
// a long list loaded.
import { launch, openPage, startBridge } from '../tests/page/harness.mjs';

// Starts recording frame intervals and long tasks in the page.
export const record = (page) =>
  page.evaluate(() => {
    const r = { frames: [], longest: 0, longTasks: 0, last: performance.now() };
    window.__rec = r;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        r.longTasks += 1;
        r.longest = Math.max(r.longest, e.duration);
      }
    }).observe({ type: 'longtask' });
    const tick = (now) => {
      r.frames.push(now - r.last);
      r.last = now;
      if (!r.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

export const collect = (page) =>
  page.evaluate(() => {
    const r = window.__rec;
    r.stop = true;
    const f = r.frames.slice(1).sort((a, b) => a - b);
    const q = (p) => (f.length ? f[Math.min(f.length - 1, Math.floor(p * f.length))] : 0);
    return { frames: f.length, median: q(0.5), p95: q(0.95), worst: f.length ? f[f.length - 1] : 0,
      longest: Math.max(r.longest, f.length ? f[f.length - 1] : 0), longTasks: r.longTasks };
  });

export const line = (name, s) =>
  `${name.padEnd(9)} frames ${String(s.frames).padStart(5)}  median ${s.median.toFixed(1).padStart(6)} ms  ` +
  `p95 ${s.p95.toFixed(1).padStart(6)} ms  worst frame ${s.worst.toFixed(1).padStart(6)} ms  ` +
  `longest pause ${s.longest.toFixed(1).padStart(6)} ms  long tasks ${s.longTasks}`;


// The page through the bridge with `snap` drawn: once all `rows` rows are in the list.
export async function openList(snap, rows) {
  const bridge = await startBridge();
  const browser = await launch();
  const stop = async () => {
    await browser.close();
    bridge.stop();
  };
  try {
    await bridge.snapshot(snap);
    const { page } = await openPage(browser, bridge, { readyTimeout: 60000 });
    await page.waitForFunction((n) => document.querySelectorAll('#list .row').length === n, rows);
    return { bridge, page, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
