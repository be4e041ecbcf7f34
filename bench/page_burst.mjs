// The page under a run over many repositories: 2,000 rows, then 10,000 "repo-progress" events pushed through
// the page bridge as fast as it sends them. Prints the frame times while the burst is taken in and the
// longest main-thread pause, against a baseline of the same page standing idle for as long.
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
} finally {
  await stop();
}
