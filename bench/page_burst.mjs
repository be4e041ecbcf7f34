// The page under a run over many repositories: 2,000 rows, then 10,000 "repo-progress" events pushed through
// the page bridge as fast as it sends them. Prints the frame times while the burst is taken in and the
// longest main-thread pause, against a baseline of the same page standing idle for as long. Then picking on
// the same list: Ctrl+A, a Shift range over 1,000 rows and Escape, each with its longest pause against the
// still page's frame (the goal: at most two of them).
//
//   KESTRIN_BUILD_DIR=build node bench/page_burst.mjs [repositories] [events]
import { snapshotWith } from '../tests/page/harness.mjs';
import { collect, line, openList, record } from './page_frames.mjs';

const repos = Number(process.argv[2] || 2000);
const count = Number(process.argv[3] || 10000);

const id = (i) => `o${i % 40}/repo${i}`;

function snapshot() {
  const list = Array.from({ length: repos }, (_, i) => ({
    id: id(i), owner: `o${i % 40}`, name: `repo${i}`, host: 'github.com', key: `github.com:${id(i)}`,
    status: 'current', news: false, activity: { kind: 'idle' }, versions: [], localSize: 0, meta: {},
    effectiveBranch: 'main', addedAt: '2026-01-01T00:00:00Z', htmlUrl: `https://github.com/${id(i)}`,
  }));
  return snapshotWith({ keepVersions: 3 }, { repos: list });
}

const { bridge, page, stop } = await openList(snapshot(), repos);
try {

  const events = [];
  for (let i = 0; i < count; i += 1) {
    events.push({ event: 'repo-progress',
      payload: { id: id(i % repos), activity: { kind: 'downloading', received: i, total: count, speed: 1000 } } });
  }
  events.push({ event: 'repo-progress', payload: { id: id(0), activity: { kind: 'idle' } } });

  // The baseline: the same list standing still, once the first drawing has settled.
  await page.waitForTimeout(3000);
  await record(page);
  await page.waitForTimeout(2000);
  const idle = await collect(page);

  const t0 = Date.now();
  await record(page);
  await bridge.events(events);
  await page.waitForFunction((i) => window.__page.state.repos.get(i).activity.kind === 'idle', id(0), { timeout: 120000 });
  const burstMs = Date.now() - t0;
  const burst = await collect(page);

  console.log(`${repos} repositories, ${count} progress events, taken in within ${burstMs} ms`);
  console.log(line('idle', idle));
  console.log(line('burst', burst));
  console.log(`ratio     median frame ${(burst.median / idle.median).toFixed(2)}×, p95 ${(burst.p95 / idle.p95).toFixed(2)}×`);

  // Picking on the still list: the run is over and every repository idle again. Each step is recorded from
  // just before the input until two frames after the selection shows it.
  const idleAgain = Array.from({ length: repos }, (_, i) => ({ event: 'repo-progress', payload: { id: id(i), activity: { kind: 'idle' } } }));
  await bridge.events(idleAgain);
  await page.waitForFunction(() => [...window.__page.state.repos.values()].every((r) => r.activity.kind === 'idle'), null, { timeout: 120000 });
  await page.waitForTimeout(2000);
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const pickedCount = (n) => page.waitForFunction((k) => window.__page.state.picked.size === k, n, { timeout: 60000 });
  async function step(name, act, want) {
    await settle();
    await page.waitForTimeout(500);
    await record(page);
    await act();
    await pickedCount(want);
    await settle();
    const s = await collect(page);
    console.log(`${line(name, s)}  ${(s.longest / idle.median).toFixed(2)} still frames`);
  }
  await page.mouse.click(5, 300);
  await step('Ctrl+A', () => page.keyboard.press('Control+A'), repos);
  await step('Escape', () => page.keyboard.press('Escape'), 0);
  const span = Math.min(1000, repos);
  await page.click('#list .row:nth-child(1) .c-title', { modifiers: ['Control'] });
  await pickedCount(1);
  await page.mouse.move(5, 300);
  // The scroll draws the rows it brings near (and their avatars fail to load offline) before the step.
  await page.$eval(`#list .row:nth-child(${span})`, (row) => row.scrollIntoView({ block: 'center' }));
  await page.waitForTimeout(1500);
  // Raw input at a place measured beforehand: a locator's click would hit-test the page inside the step.
  const at = await page.$eval(`#list .row:nth-child(${span}) .c-title`, (el) => {
    const b = el.getBoundingClientRect();
    return { x: b.left + 10, y: b.top + b.height / 2 };
  });
  await page.mouse.move(at.x, at.y);
  await step(`Shift ${span}`, async () => {
    await page.keyboard.down('Shift');
    await page.mouse.click(at.x, at.y);
    await page.keyboard.up('Shift');
  }, span);
  await step('Escape', () => page.keyboard.press('Escape'), 0);
} finally {
  await stop();
}
