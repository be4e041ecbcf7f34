// The bulk bar, its menu and the bulk dialogs at the two reference widths in both palettes: their layout
// rules are checked, and screenshots are written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const account = (forge, host, login) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [] });
const target = (acc, name, status) => ({ id: `t-${name}`, account: acc, accountLabel: acc, forge: 'gitlab', host: 'gitlab.com', path: `tanuki/${name}`, paused: false, status });
const repos = [
  repoView('kestrel/wingbeat', { meta: { description: 'Flugdaten von Turmfalken' }, targets: [target('gitlab.com:tanuki', 'wingbeat', 'ok')], mirrorStatus: 'ok' }),
  repoView('kestrel/hover', { status: 'outdated', meta: { description: 'Schwebeflug-Regler' } }),
  repoView('tools/fetcher', { meta: { description: 'Holt, was fehlt' }, drive: [{ id: 'x1', account: 'd1', keep: 5, releases: true, paused: false, status: 'pending' }], mirrorStatus: 'pending' }),
  repoView('tools/sorter', { watchOnly: true, status: 'seen' }),
  repoView('tools/counter', { paused: true }),
  repoView('birds/falcon', { status: 'error', remote: { error: 'Nicht gefunden' } }),
  repoView('birds/merlin'),
];

describe('bulk layout', () => {
  const env = useBridge();

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 880]) {
      test(`${theme} at ${width} px`, async () => {
        mkdirSync(shots, { recursive: true });
        await env.bridge.snapshot(snapshotWith({
          theme, keepVersions: 3, mirrorPrivate: true,
          accounts: [account('github', 'github.com', 'octo'), account('gitlab', 'gitlab.com', 'tanuki')],
          driveAccounts: [{ id: 'd1', email: 'ada@example.org', name: 'Ada', photo: null, ownClient: false }],
        }, { repos }));
        const { page, context, errors } = await openPage(env.browser, env.bridge, { width, height: 720, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.selectOption('#sort', 'name');
        for (const id of ['kestrel/wingbeat', 'tools/fetcher', 'birds/merlin']) await page.click(`[data-id="${id}"] .c-title`, { modifiers: ['Control'] });
        await page.waitForSelector('.bulkbar.show');
        // The bar slides in; measured where it comes to rest.
        await page.waitForFunction(() => document.querySelector('.bulkbar').getAnimations().length === 0);
        await page.mouse.move(2, 2);
        const layout = await page.evaluate(() => {
          const box = (el) => el.getBoundingClientRect();
          const bar = box(document.querySelector('.bulkbar'));
          const list = box(document.getElementById('list'));
          const boxes = [...document.querySelectorAll('#list .row .pick')].map((p) => getComputedStyle(p).opacity);
          return {
            centred: Math.abs((bar.left + bar.right) / 2 - (list.left + list.right) / 2) <= 1,
            inside: bar.left >= 0 && bar.right <= window.innerWidth,
            oneLine: bar.height < 60,
            count: document.querySelector('.bulkbar .count').textContent.replace(/\s+/g, ' '),
            boxesShown: boxes.every((o) => o === '1'),
            pageWidth: document.documentElement.scrollWidth,
          };
        });
        assert.deepEqual(layout, { centred: true, inside: true, oneLine: true, count: '3 ausgewählt', boxesShown: true, pageWidth: width });
        await page.screenshot({ path: path.join(shots, `bulk-bar-${theme}-${width}.png`) });

        await page.click('.bulkbar [data-bulk="more"]');
        // Asked for above the button, it opens upwards from the bar and stays inside the window.
        const menu = await page.evaluate(() => {
          const m = document.getElementById('menu').getBoundingClientRect();
          const more = document.querySelector('.bulkbar [data-bulk="more"]').getBoundingClientRect();
          return { upwards: m.bottom <= more.top, inside: m.left >= 0 && m.top >= 0 && m.right <= window.innerWidth, at: [m.top, m.bottom, more.top] };
        });
        assert.equal(menu.upwards && menu.inside, true, JSON.stringify(menu));
        await page.screenshot({ path: path.join(shots, `bulk-menu-${theme}-${width}.png`) });
        await page.keyboard.press('Escape');

        const dialogs = [
          ['target', () => page.click('.bulkbar [data-bulk="target"]')],
          ['drive', () => page.click('.bulkbar [data-bulk="drive"]')],
          ['nolocal', async () => {
            await page.click('.bulkbar [data-bulk="more"]');
            await page.click('#menu button:has-text("Nichts auf diesem PC …")');
            await page.check('.modal [data-bf="delete"]');
          }],
          ['remove', async () => {
            await page.click('.bulkbar [data-bulk="more"]');
            await page.click('#menu button:has-text("Aus Kestrin entfernen …")');
          }],
        ];
        for (const [name, open] of dialogs) {
          await open();
          await page.waitForSelector('#modal-layer:not([hidden]) .modal-foot');
          const fits = await page.evaluate(() => {
            const m = document.getElementById('modal').getBoundingClientRect();
            return m.left >= 0 && m.top >= 0 && m.right <= window.innerWidth && m.bottom <= window.innerHeight;
          });
          assert.equal(fits, true, name);
          // The dialog's layer covers the bar too.
          assert.equal(await page.evaluate(() => {
            const b = document.querySelector('.bulkbar [data-bulk="close"]').getBoundingClientRect();
            return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2).id;
          }), 'modal-layer', name);
          await page.screenshot({ path: path.join(shots, `bulk-${name}-${theme}-${width}.png`) });
          await page.click('.modal [data-close]');
          await page.waitForSelector('#modal-layer', { state: 'hidden' });
        }
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
