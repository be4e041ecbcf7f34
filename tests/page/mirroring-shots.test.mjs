// The mirroring section and its dialogs at the two reference widths in both palettes: nothing grows wider
// than the drawer, the alert's buttons wrap inside their box, refs are monospace; screenshots are written to
// $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const G = 1024 ** 3;
const ago = (h) => new Date(Date.now() - h * 3600e3).toISOString();
const hist = [{ at: ago(1), ok: false, text: 'Jemand hat direkt in der Sicherung geändert' }, { at: ago(30), ok: true, text: '3 Refs geschrieben' }];

const GL = { id: 'gitlab.com:tanuki', forge: 'gitlab', host: 'gitlab.com', login: 'tanuki', name: null, avatarUrl: null, addedAt: ago(900), missingScopes: [] };
const GH = { id: 'github.com:kestrel-backups', forge: 'github', host: 'github.com', login: 'kestrel-backups', name: null, avatarUrl: null, addedAt: ago(900), missingScopes: [] };
const repo = repoView('kestrel-organisation-with-a-long-name/flugdaten-sammler-mit-langem-namen', {
  mirrorStatus: 'attention',
  external: true,
  mirror: {
    lastRun: ago(2), localSize: 48_000_000, sourceStatus: 'rewound',
    sourceText: 'Der Zweig main zeigt auf einen Stand, der 14 Commits älter ist als der zuletzt gesicherte.',
    lostRefs: ['refs/heads/main', 'refs/heads/feature/very-long-branch-name-for-the-layout', 'refs/tags/v2.0.0', 'refs/heads/a', 'refs/heads/b', 'refs/heads/c', 'refs/heads/d', 'refs/heads/e', 'refs/heads/f'],
  },
  targets: [
    { id: 't1', account: GL.id, accountLabel: 'tanuki · GitLab', forge: 'gitlab', host: 'gitlab.com', path: 'kestrel-backups-group/flugdaten-sammler-mit-langem-namen',
      webUrl: 'https://gitlab.com/kestrel-backups-group/flugdaten-sammler-mit-langem-namen', paused: false, status: 'attention', statusText: null,
      attention: 'diverged', attentionRefs: ['refs/heads/main', 'refs/heads/feature/very-long-branch-name-for-the-layout', 'refs/tags/v1', 'refs/tags/v2', 'refs/tags/v3', 'refs/tags/v4', 'refs/tags/v5'],
      lastOk: ago(40), lastTry: ago(1), wikiNote: null, history: hist, releases: 0 },
    { id: 't2', account: GH.id, accountLabel: 'kestrel-backups · GitHub', forge: 'github', host: 'github.com', path: 'kestrel-backups/flugdaten',
      webUrl: 'https://github.com/kestrel-backups/flugdaten', paused: false, status: 'ok', statusText: null, attention: null, attentionRefs: [],
      lastOk: ago(2), lastTry: ago(2), wikiNote: 'Wiki ist auf dem Zielkonto ausgeschaltet – Kestrin sichert es nicht.', history: hist, releases: 0 },
  ],
  drive: [
    { id: 'g1', account: 'google:d1', email: 'ada.lovelace-with-a-long-address@example.org', keep: 10, releases: true, paused: false, status: 'ok', statusText: null,
      lastOk: ago(3), lastTry: ago(3), bundles: 4, bytes: 160_000_000, webUrl: 'https://drive.google.com/drive/folders/f1', history: hist,
      quotaLimit: 15 * G, quotaUsage: 14.3 * G, quotaTrash: 0.4 * G },
  ],
  localCopy: true,
});

describe('mirroring layout', () => {
  const env = useBridge();

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 880]) {
      test(`${theme} at ${width} px`, async () => {
        mkdirSync(shots, { recursive: true });
        await env.bridge.snapshot(snapshotWith({ theme, accounts: [GL, GH], driveAccounts: [], mirrorPrivate: true, rescueDays: 90 }, { repos: [repo, repoView('tools/fetcher')] }));
        const { page, context, errors } = await openPage(env.browser, env.bridge, { width, height: 900, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.evaluate((id) => window.__page.openDrawer(id), repo.id);
        // In place once its right edge meets the window's.
        await page.waitForFunction((w) => {
          const d = document.querySelector('#drawer.open');
          return !!d && Math.round(d.getBoundingClientRect().right) === w;
        }, width, { timeout: 15000 });
        await page.$eval('#drawer .d-mirror', (s) => s.scrollIntoView({ block: 'start' }));
        const layout = await page.evaluate(() => {
          const body = document.querySelector('#drawer .drawer-body');
          const edge = body.getBoundingClientRect().right + 0.5;
          const sec = document.querySelector('#drawer .d-mirror');
          const wider = [...sec.querySelectorAll('*')].filter((el) => el.getBoundingClientRect().right > edge).map((el) => el.className || el.tagName);
          const box = sec.querySelector('.stopbox').getBoundingClientRect();
          const btns = [...sec.querySelectorAll('.stopbox .stop-btns .btn')].map((b) => b.getBoundingClientRect());
          const bare = (f) => f.replace(/["'\s]/g, '');
          const monoFamily = bare(getComputedStyle(document.documentElement).getPropertyValue('--mono'));
          const mono = (sel) => bare(getComputedStyle(sec.querySelector(sel)).fontFamily) === monoFamily;
          return {
            wider,
            buttonsInside: btns.every((b) => b.right <= box.right + 0.5 && b.left >= box.left - 0.5),
            refsMono: mono('.stopbox .refs') && mono('.mt-attn .refs'),
            nearlyFull: !!sec.querySelector('[data-did="g1"] .note.warn'),
            keepChip: sec.querySelector('[data-did="g1"] .chip.gd').textContent,
            bodyOverflow: body.scrollWidth > body.clientWidth,
            pageWidth: document.documentElement.scrollWidth,
          };
        });
        assert.deepEqual(layout, { wider: [], buttonsInside: true, refsMono: true, nearlyFull: true, keepChip: '10', bodyOverflow: false, pageWidth: width });
        await page.screenshot({ path: path.join(shots, `mirroring-${theme}-${width}.png`) });
        await page.$eval('#drawer [data-did="g1"]', (el) => el.scrollIntoView({ block: 'center' }));
        await page.screenshot({ path: path.join(shots, `mirroring-drive-${theme}-${width}.png`) });

        await page.click('#drawer [data-mact="add"]');
        await page.waitForSelector('#modal [data-af="account"]');
        // Fields and their paste buttons stay inside the dialog.
        assert.equal(await page.evaluate(() => {
          const right = document.querySelector('#modal .modal-body').getBoundingClientRect().right + 0.5;
          return [...document.querySelectorAll('#modal .modal-body *')].every((el) => el.getBoundingClientRect().right <= right);
        }), true);
        await page.screenshot({ path: path.join(shots, `mirroring-add-${theme}-${width}.png`) });
        await page.evaluate(() => window.__page.closeModal());

        await page.click('#drawer [data-tid="t1"] [data-mact="overwrite"]');
        await page.waitForSelector('#modal [data-checked]');
        assert.equal(await page.isDisabled('#modal [data-ok]'), true);
        await page.screenshot({ path: path.join(shots, `mirroring-overwrite-${theme}-${width}.png`) });
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
