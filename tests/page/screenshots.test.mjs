// Layout at the three reference widths in both palettes: the breakpoints are checked, and screenshots are
// written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, snapshotWith, startBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';

// Sample repositories as the core reports them, so the screenshots show the hero, rows, chips, pills and slots.
const hour = 3600e3;
const ago = (h) => new Date(Date.now() - h * hour).toISOString();
const ver = (i, h) => ({ fileName: `v${i}.zip`, sha: ['a1b2c3d', '9f8e7d6', '0c0ffee'][i % 3], created: ago(h), size: 4_200_000 });
const base = (id, extra) => {
  const [owner, name] = id.split('/');
  return {
    id, owner, name, host: 'github.com', key: `github.com:${id}`, branch: null, effectiveBranch: 'main',
    addedAt: ago(300), status: 'current', news: false, seenAt: null, watchOnly: false, paused: false, noLocal: false,
    htmlUrl: `https://github.com/${id}`, compareUrl: null, activity: { kind: 'idle' }, remote: { checkedAt: ago(0.1) },
    meta: {}, ai: null, analyzing: false, versions: [], localSize: 0, mirrorStatus: null, ...extra,
  };
};
const sample = [
  base('kestrel/wingbeat', { versions: [ver(0, 2), ver(1, 50), ver(2, 120)], localSize: 13_000_000, ai: { title: 'Ein Werkzeug für Flugdaten', category: 'Bibliothek', tags: [] } }),
  base('octo-org/a-rather-long-repository-name-that-must-shorten', { host: 'gitlab.com', branch: 'dev', status: 'new', news: true, seenAt: ago(80), compareUrl: 'https://gitlab.com/x', versions: [ver(1, 72)], localSize: 1_300_000_000, meta: { description: 'Ein Projekt mit einer längeren Beschreibung, die abgeschnitten wird' } }),
  base('someone/broken', { status: 'error', remote: { error: 'Repository nicht gefunden (HTTP 404)' }, meta: { isPrivate: true } }),
  base('tools/fetcher', { versions: [ver(2, 26)], localSize: 88_000, paused: true, meta: { archived: true, description: 'Holt Dateien ab' } }),
  base('watch/only', { watchOnly: true, remote: { checkedAt: ago(5), commit: { message: 'Fix the build', date: ago(6) } } }),
];
const running = (repos) =>
  repos.map((r, i) => (i === 3 ? { ...r, activity: { kind: 'downloading', received: 4_200_000, total: 10_000_000, speed: 1_100_000 } } : i === 0 ? { ...r, activity: { kind: 'queued' } } : r));

describe('layout', () => {
  let bridge, browser;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    bridge = await startBridge();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    bridge?.stop();
  });

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 1000, 880]) {
      test(`${theme} at ${width} px`, async () => {
        await bridge.reset();
        await bridge.snapshot(snapshotWith({ theme, keepVersions: 5, autoCheck: true, intervalHours: 24, lastFullCheck: ago(0.2) }, { repos: sample, nextCheckAt: new Date(Date.now() + 3 * hour + 60e3).toISOString() }));
        const { page, context, errors } = await openPage(browser, bridge, { width, height: 720, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        const shown = await page.evaluate(() => {
          const vis = (s) => getComputedStyle(document.querySelector(s)).display !== 'none';
          return {
            versions: vis('.row .c-versions'),
            versionsHead: vis('#colhead .c-versions'),
            local: vis('.row .c-local'),
            secondary: vis('#hero-secondary'),
            sortLabel: vis('.sort-label'),
          };
        });
        assert.equal(shown.versions, width > 1040);
        assert.equal(shown.versionsHead, width > 1040);
        assert.equal(shown.local, width > 900);
        // The narrow layout drops columns, not labels.
        assert.equal(shown.secondary, true);
        assert.equal(shown.sortLabel, true);
        // The page itself never scrolls sideways.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        await page.screenshot({ path: path.join(shots, `main-${theme}-${width}.png`) });
        if (width === 1120) {
          await page.evaluate((repos) => {
            const st = window.__page.state;
            window.__page.applySnapshot({ ...st, repos, run: { running: true, total: 5, done: 2, trigger: 'manual', cancelling: false } });
          }, running(sample));
          // The hero's box fades between colours: let it arrive.
          await page.waitForTimeout(400);
          await page.screenshot({ path: path.join(shots, `run-${theme}-${width}.png`) });
          await page.evaluate((repos) => window.__page.applySnapshot({ ...window.__page.state, repos, run: { running: false, total: 0, done: 0 } }), sample);
          await page.click('[data-id="kestrel/wingbeat"] [data-act="more"]');
          await page.evaluate(() => {
            window.__page.toast('2 Repositories gesichert', 'success');
            window.__page.toast('1 mit Fehler', 'warn', { label: 'Anzeigen', run() {} });
          });
          await page.screenshot({ path: path.join(shots, `menu-${theme}-${width}.png`) });
          await page.evaluate(() => {
            window.__page.hideMenu();
            window.__page.confirmRemove('kestrel/wingbeat');
          });
          await page.screenshot({ path: path.join(shots, `dialog-${theme}-${width}.png`) });
          await page.evaluate(() => {
            window.__page.closeModal();
            document.querySelectorAll('.toast').forEach((t) => t.remove());
            window.__page.applySnapshot({ ...window.__page.state, settings: { ...window.__page.state.settings, backupDir: null }, repos: [] });
          });
          // Even reduced, the status bar's change of visibility is a transition: wait for it to end.
          await page.waitForFunction(() => getComputedStyle(document.getElementById('sb-folder')).visibility === 'hidden', null, { timeout: 5000 });
          await page.screenshot({ path: path.join(shots, `first-start-${theme}.png`) });
        }
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
