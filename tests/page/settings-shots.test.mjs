// Each settings tab at the window's usual size and at its least height in both palettes: the layout rules are
// checked, and screenshots are written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const TABS = ['general', 'schedule', 'storage', 'mirror', 'ai', 'about'];
const models = [
  { id: 'claude-test-large', displayName: 'Claude Test Large', efforts: ['low', 'medium', 'high', 'xhigh', 'max'], structuredOutputs: true },
  { id: 'claude-test-small', displayName: 'Claude Test Small', efforts: ['low'], structuredOutputs: true },
];

describe('settings layout', () => {
  const env = useBridge();

  for (const theme of ['light', 'dark']) {
    for (const [width, height] of [[1120, 760], [880, 540]]) {
      test(`${theme} at ${width} × ${height}`, async () => {
        mkdirSync(shots, { recursive: true });
        await env.bridge.snapshot(snapshotWith({
          theme, autoCheck: true, intervalHours: 24, autoDownload: true, keepVersions: 5, parallelDownloads: 3, notifications: true,
          closeToTray: true, aiApiKey: '********', aiModels: models, aiModel: 'claude-test-large', aiEffort: 'medium', aiAuto: true,
          mirrorPrune: false, mirrorPrivate: true, shrinkGuardPercent: 50, rescueDays: 90, parallelMirrors: 2,
          mirrorParts: { releases: true, wiki: false, lfs: true, meta: true },
          backupDir: '/home/ada/Sicherungen/Kestrin-Backups-mit-einem-recht-langen-Ordnernamen',
        }, { repos: [repoView('tools/fetcher'), repoView('tools/parser')], nextCheckAt: new Date(Date.now() + 3 * 3600e3).toISOString() }));
        const { page, context, errors } = await openPage(env.browser, env.bridge, { width, height, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.click('#btn-settings');
        for (const tab of TABS) {
          await page.click(`#modal [data-tab="${tab}"]`);
          await page.waitForSelector(`#modal .settings-page[data-page="${tab}"]`);
          const layout = await page.evaluate(() => {
            const m = document.getElementById('modal');
            const pageEl = m.querySelector('.settings-page');
            const box = (el) => el.getBoundingClientRect();
            const main = box(pageEl);
            // Every control of a row ends at the row's right padding; titles and descriptions stay left of it.
            const withControl = (row) => row.lastElementChild && !row.lastElementChild.classList.contains('s-text') && !row.classList.contains('stack');
            const rows = [...pageEl.querySelectorAll('.setting')].filter(withControl).map((row) => {
              const control = row.lastElementChild;
              const r = box(row);
              const c = box(control);
              const text = row.querySelector('.s-text');
              return {
                right: Math.round(r.right - c.right),
                overlap: !!text && text !== control && box(text).right > c.left + 0.5,
                cut: [...row.querySelectorAll('.s-t, .s-d')].some((el) => el.scrollWidth > el.clientWidth + 1),
              };
            });
            return {
              active: [...m.querySelectorAll('.settings-nav button.active')].map((b) => b.dataset.tab),
              inside: box(m).bottom <= window.innerHeight && box(m).top >= 0,
              scrolls: getComputedStyle(pageEl).overflowY === 'auto',
              overflowX: pageEl.scrollWidth > pageEl.clientWidth,
              closeFixed: box(m.querySelector('.settings-close')).bottom <= main.top,
              rows,
            };
          });
          assert.deepEqual(layout.active, [tab]);
          assert.ok(layout.inside, `${tab}: the dialog fits the window`);
          assert.ok(layout.scrolls && !layout.overflowX, `${tab}: the page scrolls up and down only`);
          assert.ok(layout.closeFixed, `${tab}: the close button stays above the page`);
          for (const [i, r] of layout.rows.entries()) {
            assert.ok(!r.overlap && !r.cut, `${tab} row ${i}: text beside the control, wrapped`);
            if (r.right !== 0) assert.equal(r.right, 14, `${tab} row ${i}: control at the right`);
          }
          await page.screenshot({ path: path.join(shots, `settings-${tab}-${theme}-${width}x${height}.png`) });
        }
        // At the least height the page area scrolls inside the dialog.
        if (height === 540) {
          await page.click('#modal [data-tab="mirror"]');
          assert.ok(await page.$eval('#modal .settings-page', (p) => p.scrollHeight > p.clientHeight));
        }
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
