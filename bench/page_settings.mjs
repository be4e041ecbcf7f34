// The settings dialog over a long list: 2,000 rows. Measures the still page, opening the dialog, each tab
// change and one switch change (the click to the redrawn dialog, the answer being the whole snapshot), each the
// median of three runs, and for the switch the answer's size and the time spent parsing it and redrawing the
// list. Goals, as the longest task in frames of the still page: opening and tab changes ≤ 2, the switch ≤ 6.
//
//   KESTRIN_BUILD_DIR=build node bench/page_settings.mjs [repositories]
import { snapshotWith, repoView } from '../tests/page/harness.mjs';
import { collect, line, openList, record } from './page_frames.mjs';

const repos = Number(process.argv[2] || 2000);
const runs = 3;
const TABS = ['schedule', 'storage', 'mirror', 'ai', 'about', 'general'];

const id = (i) => `o${i % 40}/repo${i}`;
const snapshot = (notifications) =>
  snapshotWith({ notifications, autoCheck: true, intervalHours: 24, keepVersions: 3, parallelDownloads: 2, closeToTray: true, autostart: false, autoDownload: true, checkOnStartup: false },
    { repos: Array.from({ length: repos }, (_, i) => repoView(id(i))) });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const medianOf = (samples) => Object.fromEntries(Object.keys(samples[0]).map((k) => [k, median(samples.map((s) => s[k]))]));
const twoFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

const { bridge, page, stop } = await openList(snapshot(true), repos);
try {
  await page.waitForTimeout(3000);
  const still = [];
  const opening = [];
  const tabs = Object.fromEntries(TABS.map((t) => [t, []]));
  const change = [];
  let on = true;
  for (let run = 0; run < runs; run += 1) {
    await record(page);
    await page.waitForTimeout(2000);
    still.push(await collect(page));

    await record(page);
    await page.click('#btn-settings');
    await page.waitForSelector('#modal .settings-page[data-page="general"]');
    await twoFrames(page);
    opening.push(await collect(page));

    for (const tab of TABS) {
      await record(page);
      await page.click(`#modal [data-tab="${tab}"]`);
      await page.waitForSelector(`#modal .settings-page[data-page="${tab}"]`);
      await twoFrames(page);
      tabs[tab].push(await collect(page));
    }

    on = !on;
    await bridge.script('save_settings', { value: snapshot(on) });
    await record(page);
    await page.click('#modal .switch:has(input[data-key="notifications"])');
    await page.waitForFunction((want) => {
      const el = document.querySelector('#modal input[data-key="notifications"]');
      return window.__page.state.settings.notifications === want && el && el.checked === want;
    }, on);
    await twoFrames(page);
    change.push(await collect(page));
    await page.keyboard.press('Escape');
    await page.waitForTimeout(500);
  }

  // The answer of a switch change: its size, and what parsing it and drawing the list from it cost the page.
  const answer = JSON.stringify(snapshot(on));
  const cost = await page.evaluate((text) => {
    const t0 = performance.now();
    const snap = JSON.parse(text);
    const t1 = performance.now();
    window.__page.applySnapshot(snap);
    document.body.offsetHeight;
    const t2 = performance.now();
    return { parse: t1 - t0, redraw: t2 - t1 };
  }, answer);

  const s = medianOf(still);
  const o = medianOf(opening);
  const c = medianOf(change);
  console.log(`${repos} repositories; median of ${runs} runs`);
  console.log(line('still', s));
  console.log(line('opening', o));
  for (const tab of TABS) console.log(line(`→ ${tab}`, medianOf(tabs[tab])));
  console.log(line('switch', c));
  console.log(`switch answer ${(answer.length / 1024).toFixed(0)} KB, parsed in ${cost.parse.toFixed(1)} ms, list redrawn in ${cost.redraw.toFixed(1)} ms`);
  const frames = (x) => (x.longest / s.median).toFixed(2);
  const worstTab = Math.max(...TABS.map((tab) => medianOf(tabs[tab]).longest));
  console.log(`ratio     opening longest task ${frames(o)} frames of the still page (goal ≤ 2)`);
  console.log(`ratio     tab change longest task ${(worstTab / s.median).toFixed(2)} frames at worst (goal ≤ 2)`);
  console.log(`ratio     switch change longest task ${frames(c)} frames (goal ≤ 6)`);
} finally {
  await stop();
}
