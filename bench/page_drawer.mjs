// The detail drawer over a long list: 2,000 rows, the drawer's repository with 100 versions, 30 saved
// releases, 20 mirror targets (12 history entries each) and 5 Drive targets ("plain" leaves the targets out,
// for the figures of the drawer without them). Measures the still page, opening the drawer (the click to the end of its slide-in), and 10,000
// "repo-progress" events of other repositories with the drawer closed and open; each the median of three runs.
// Goals: opening's longest task within 3 frames of the still page; the burst with the drawer open within
// 1.25 × the burst with it closed.
//
//   KESTRIN_BUILD_DIR=build node bench/page_drawer.mjs [repositories] [events] [plain]
import { repoView, snapshotWith } from '../tests/page/harness.mjs';
import { collect, line, openList, record } from './page_frames.mjs';

const repos = Number(process.argv[2] || 2000);
const count = Number(process.argv[3] || 10000);
const plain = process.argv[4] === 'plain';
const runs = 3;

const id = (i) => `o${i % 40}/repo${i}`;
const day = (i) => new Date(Date.UTC(2026, 0, 1) + i * 86400e3).toISOString();

function snapshot() {
  const list = Array.from({ length: repos }, (_, i) => repoView(id(i)));
  list[0] = repoView(id(0), {
    remote: { sha: 'abcdef1234', checkedAt: day(200), commit: { message: 'Stand', author: 'A', date: day(199) } },
    versions: Array.from({ length: 100 }, (_, v) => ({ fileName: `v${v}.zip`, sha: `s${v}`, created: day(200 - v), size: 4096 })),
    localSize: 409600,
    rel: {
      notify: true, backup: true, keep: 30, kinds: 'all', filter: '', news: false, error: null, lastCheck: day(200),
      latest: { tag: 'v30', name: 'Version 30', kind: 'stable', published: day(200) },
      saved: Array.from({ length: 30 }, (_, k) => ({ tag: `v${30 - k}`, name: `Version ${30 - k}`, kind: 'stable', published: day(200 - k), files: 3, bytes: 30000 })),
      savedBytes: 900000,
    },
    ...(plain ? {} : backups()),
  });
  return snapshotWith({ keepVersions: 100 }, { repos: list });
}

// 20 mirror targets, one of them waiting for a decision, and 5 Drive targets, each with its history.
function backups() {
  const history = (k) => Array.from({ length: 12 }, (_, h) => ({ at: day(200 - h), ok: h % 5 !== 0, text: `Lauf ${k}.${h}: 3 Refs geschrieben` }));
  const targets = Array.from({ length: 20 }, (_, k) => ({
    id: `t${k}`, account: `gitlab.com:acc${k % 4}`, accountLabel: `acc${k % 4} · GitLab`, forge: 'gitlab', host: 'gitlab.com',
    path: `backup${k}/repo0`, webUrl: `https://gitlab.com/backup${k}/repo0`, paused: k === 7, status: k === 3 ? 'attention' : 'ok',
    statusText: k === 5 ? 'Zugriff verweigert' : null, attention: k === 3 ? 'diverged' : null,
    attentionRefs: k === 3 ? ['refs/heads/main', 'refs/heads/dev'] : [], lastOk: day(199), lastTry: day(200), wikiNote: null,
    history: history(k), releases: 0,
  }));
  const drive = Array.from({ length: 5 }, (_, k) => ({
    id: `g${k}`, account: `google:d${k}`, email: `d${k}@example.org`, keep: 5, releases: k % 2 === 0, paused: false, status: 'ok',
    statusText: null, lastOk: day(199), lastTry: day(200), bundles: 4, bytes: 4 << 20, webUrl: `https://drive.google.com/drive/folders/f${k}`,
    history: history(k), quotaLimit: 100 * 2 ** 30, quotaUsage: (k === 2 ? 95 : 40) * 2 ** 30, quotaTrash: 0,
  }));
  return { targets, drive, mirrorStatus: 'attention', mirror: { lastRun: day(200), localSize: 1 << 24, sourceStatus: null, sourceText: null, lostRefs: [] }, localCopy: true };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const medianOf = (samples) => Object.fromEntries(Object.keys(samples[0]).map((k) => [k, median(samples.map((s) => s[k]))]));

const { bridge, page, stop } = await openList(snapshot(), repos);
try {
  await page.waitForTimeout(3000);

  let serial = 0;
  // One burst of progress events for every repository but the drawer's, ending with a marker the page shows.
  async function burst() {
    serial += 1;
    const events = [];
    for (let i = 0; i < count; i += 1) {
      const r = 1 + (i % (repos - 1));
      events.push({ event: 'repo-progress', payload: { id: id(r), activity: { kind: 'downloading', received: i, total: count, speed: 1000 } } });
    }
    events.push({ event: 'repo-progress', payload: { id: id(1), activity: { kind: 'idle', serial } } });
    await record(page);
    await bridge.events(events);
    await page.waitForFunction((s) => window.__page.state.repos.get(window.__id1).activity.serial === s, serial, { timeout: 120000 });
    return collect(page);
  }
  await page.evaluate((i) => { window.__id1 = i; }, id(1));

  const still = [];
  const opening = [];
  const closed = [];
  const open = [];
  for (let run = 0; run < runs; run += 1) {
    await record(page);
    await page.waitForTimeout(2000);
    still.push(await collect(page));

    await record(page);
    const slid = page.evaluate(() => new Promise((done) => {
      document.getElementById('drawer').addEventListener('transitionend', () => done(), { once: true });
    }));
    await page.click(`[data-id="${id(0)}"] .c-title`);
    await slid;
    opening.push(await collect(page));

    await page.keyboard.press('Escape');
    await page.waitForTimeout(500);
    closed.push(await burst());

    await page.evaluate((i) => window.__page.openDrawer(i), id(0));
    await page.waitForTimeout(800);
    open.push(await burst());
    await page.keyboard.press('Escape');
    await page.waitForTimeout(500);
  }

  const s = medianOf(still);
  const o = medianOf(opening);
  const c = medianOf(closed);
  const b = medianOf(open);
  const extra = plain ? '' : ', 20 mirror and 5 Drive targets';
  console.log(`${repos} repositories, drawer with 100 versions, 30 saved releases${extra}, ${count} progress events; median of ${runs} runs`);
  console.log(line('still', s));
  console.log(line('opening', o));
  console.log(line('closed', c));
  console.log(line('open', b));
  console.log(`ratio     opening longest task ${(o.longest / s.median).toFixed(2)} frames of the still page (goal ≤ 3)`);
  console.log(`ratio     burst open / closed: median frame ${(b.median / c.median).toFixed(2)}×, worst ${(b.worst / c.worst).toFixed(2)}×, longest ${(b.longest / c.longest).toFixed(2)}× (goal ≤ 1.25)`);
} finally {
  await stop();
}
