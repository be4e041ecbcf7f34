// The smallest window users keep, 900 × 600, in both languages: the narrow layout keeps its labels, the
// drawer and the menus stay between the title bar and the status bar, long names and lines stay readable.
// Screenshots go to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const W = 900;
const H = 600;
const G = 1024 ** 3;
const hour = 3600e3;
const ago = (h) => new Date(Date.now() - h * hour).toISOString();
const account = (forge, host, login) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [] });
const GH = account('github', 'github.com', 'octo');
const GL = account('gitlab', 'gitlab.com', 'tanuki');
const FULL = { id: 'g1', email: 'full@example.org', name: null, photo: null, ownClient: false, quotaUsage: 99 * G, quotaLimit: 100 * G, quotaTrash: 0 };
const target = (path, extra) => ({ id: path, account: GL.id, accountLabel: 'tanuki · GitLab', host: 'gitlab.com', path, paused: false, status: 'ok', ...extra });

const LONG = 'ein-sehr-langer-repository-name-der-in-keiner-zeile-platz-hat';
const repos = [
  repoView(`kestrel-werkstatt/${LONG}`, { status: 'error', remote: { error: 'Repository nicht gefunden (HTTP 404)', checkedAt: ago(1) } }),
  repoView('octo/mirrored', { mirrorStatus: 'error', targets: [target('tanuki/mirrored', { status: 'error', statusText: 'Zugriff verweigert' })] }),
  repoView('octo/held', { mirrorStatus: 'attention', targets: [target('tanuki/held', { status: 'attention', attention: 'diverged' })] }),
  ...['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta'].map((n) => repoView(`octo/${n}`, { remote: { checkedAt: ago(2) } })),
];
const LOG = [{ time: ago(0.1), level: 'error', repo: 'octo/mirrored', message: `Push abgelehnt: ${'refs/heads/ein-zweig-mit-sehr-langem-namen/'.repeat(6)}ende` }];

// Rectangles of what the narrow layout must keep in place.
const measure = (page) =>
  page.evaluate(() => {
    const box = (el) => (el ? el.getBoundingClientRect().toJSON() : null);
    const shown = (s) => {
      const el = document.querySelector(s);
      return !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
    };
    const owner = document.querySelector('.row .title-line .owner');
    return {
      sortLabel: shown('.sort-label'),
      heroSecond: shown('#hero-secondary'),
      sideways: document.documentElement.scrollWidth > window.innerWidth,
      ownerWhole: owner.scrollWidth <= owner.clientWidth,
      nameCut: (() => {
        const n = document.querySelector('.row .title-line .name');
        return n.scrollWidth > n.clientWidth;
      })(),
      lineTip: document.querySelector('.row .title-line').title,
      status: box(document.getElementById('statusbar')),
    };
  });

describe('the narrow window', () => {
  const env = useBridge();

  for (const [lang, locale] of [['de', 'de-DE'], ['en', 'en-GB']]) {
    test(`at ${W} × ${H} in ${lang}`, async () => {
      mkdirSync(shots, { recursive: true });
      const shot = (name) => page.screenshot({ path: path.join(shots, `narrow-${name}-${lang}.png`) });
      await env.bridge.reset();
      await env.bridge.snapshot(snapshotWith({ keepVersions: 5, autoCheck: true, intervalHours: 24, lastFullCheck: ago(0.3), accounts: [GH, GL], driveAccounts: [FULL] },
        { repos, nextCheckAt: new Date(Date.now() + 3 * hour).toISOString() }));
      await env.bridge.script('get_logs', { value: LOG });
      const { page, context, errors } = await openPage(env.browser, env.bridge, { width: W, height: H, locale, reducedMotion: 'reduce' });
      await page.evaluate(() => document.fonts.ready);
      await page.waitForSelector(`[data-id="octo/theta"]`);

      const m = await measure(page);
      assert.equal(m.sortLabel, true, 'the sort keeps its label');
      assert.equal(m.heroSecond, true, 'the hero keeps its second button');
      assert.equal(m.sideways, false);
      assert.equal(m.ownerWhole, true, 'the owner stays whole');
      assert.equal(m.nameCut, true, 'the name takes the ellipsis');
      assert.equal(m.lineTip, `kestrel-werkstatt/${LONG}`);
      assert.equal(m.status.bottom, H);
      await shot('main');

      // Row menus open inside the content area, from a row at the top as from one at the bottom. The row is
      // scrolled there first: a scroll closes an open menu.
      const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      for (const [id, block] of [['octo/mirrored', 'start'], ['octo/gamma', 'end']]) {
        await page.$eval(`[data-id="${id}"]`, (el, block) => el.scrollIntoView({ block }), block);
        await frames();
        await page.click(`[data-id="${id}"] [data-act="more"]`);
        await page.waitForSelector('#menu:not([hidden])');
        // Where the menu is drawn: Chromium can answer a position read in the opening task before the
        // placement has taken effect.
        await frames();
        const menu = await page.evaluate(() => {
          const box = document.getElementById('menu').getBoundingClientRect();
          return { top: box.top, bottom: box.bottom };
        });
        assert.ok(menu.top >= 46 + 8, `${id}: the menu's top ${menu.top} is over the title bar`);
        assert.ok(menu.bottom <= H - 30 - 8, `${id}: the menu's bottom ${menu.bottom} is over the status bar`);
        await shot(`menu-${block}`);
        await page.keyboard.press('Escape');
      }

      // The drawer ends at the status bar, which stays in sight.
      await page.click('[data-id="octo/mirrored"] .c-title');
      await page.waitForSelector('#drawer.open');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('drawer')).transform === 'none');
      const drawer = await page.evaluate(() => document.getElementById('drawer').getBoundingClientRect().toJSON());
      assert.equal(drawer.bottom, H - 30);
      assert.equal(await page.evaluate(() => document.elementFromPoint(20, 600 - 15).closest('#statusbar') !== null), true);
      await shot('drawer');
      await page.keyboard.press('Escape');

      // A long line of the activity wraps instead of scrolling sideways.
      await page.click('#btn-activity');
      await page.waitForSelector('#modal .log-item');
      const log = await page.evaluate(() => {
        const list = document.querySelector('#modal .log-list');
        return { sideways: list.scrollWidth > list.clientWidth, lines: Math.round(document.querySelector('#modal .log-item .msg').getBoundingClientRect().height / 16) };
      });
      assert.equal(log.sideways, false);
      assert.ok(log.lines > 1, 'the long line wraps');
      await shot('activity');
      await page.keyboard.press('Escape');

      // The rule dialog: a placeholder too long for its field ends in an ellipsis.
      await page.evaluate(() => window.__page.openRuleDialog());
      await page.waitForSelector('#modal [data-rf="ns"]');
      assert.equal(await page.$eval('#modal [data-rf="ns"]', (f) => getComputedStyle(f).textOverflow), 'ellipsis');
      await shot('rule');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#modal .settings-nav');
      await page.keyboard.press('Escape');

      // The bulk Drive dialog with the nearly full Drive chosen, and the own server's missing address.
      await page.keyboard.press('Control+a');
      await page.click('.bulkbar [data-bulk="drive"]');
      await page.waitForSelector('#modal [data-drive-note]:visible');
      await shot('bulk-drive');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await page.evaluate(() => window.__page.openSettings('github'));
      await page.click('#modal [data-accsel="own"]');
      await page.click('#modal [data-acc="connect"]');
      await page.waitForSelector('#modal [data-acc-hint]');
      await page.$eval('#modal [data-acc-hint]', (el) => el.scrollIntoView({ block: 'center' }));
      await shot('own-server');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
