// The drawer and the releases dialog at the two reference widths in both palettes: their layout rules are
// checked, and screenshots are written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const hour = 3600e3;
const ago = (h) => new Date(Date.now() - h * hour).toISOString();
const ver = (i, h, sha) => ({ fileName: `v${i}.zip`, sha, created: ago(h), size: 4_200_000 });

const longName = 'a-really-long-repository-name-that-does-not-fit-into-the-drawer-head';
const drawerRepo = repoView(`kestrel-organisation-with-a-long-name/${longName}`, {
  status: 'outdated', branch: 'release/2026-spring', effectiveBranch: 'release/2026-spring', news: true, seenAt: ago(50),
  compareUrl: 'https://github.com/x/compare',
  meta: { description: 'Sammelt Flugdaten von Turmfalken und legt sie als Zeitreihen ab.', language: 'Rust', stars: 12345, archived: true },
  remote: { sha: 'a1b2c3d4e5', checkedAt: ago(0.5), commit: { message: 'Zeitreihen schneller schreiben', author: 'Ada', date: ago(3) } },
  ai: { title: 'Werkzeug für Flugdaten', category: 'Bibliothek', tags: ['daten', 'vögel'], summary: 'Liest Sensordaten und schreibt sie in Zeitreihen.', model: 'm', sha: 'a1b2c3d', analyzedAt: ago(30) },
  versions: [ver(0, 2, 'a1b2c3d'), ver(1, 50, '9f8e7d6'), ver(2, 120, '0c0ffee')], localSize: 12_600_000,
  rel: {
    notify: true, backup: true, keep: 3, kinds: 'pre', filter: 'linux, *.deb', news: true, error: null, lastCheck: ago(1),
    latest: { tag: 'v2.1.0-rc.1', name: 'Frühjahr 2026 (Vorabversion)', kind: 'pre', published: ago(20) },
    saved: [
      { tag: 'v2.0.0', name: 'Winter 2025 mit einem sehr langen Namen, der gekürzt wird', kind: 'stable', published: ago(400), files: 4, bytes: 48_000_000 },
      { tag: 'v1.9.9', name: 'v1.9.9', kind: 'stable', published: ago(900), files: 0, bytes: 2048 },
    ],
    savedBytes: 48_002_048,
  },
});
const releases = [
  { tag: 'v2.1.0-rc.1', name: 'Frühjahr 2026 (Vorabversion)', kind: 'pre', published: ago(20), saved: false,
    body: 'Neu in dieser Version:\n- schnelleres Schreiben\n- weniger Speicher\n\nBekannt: der Export nach CSV ist noch langsam.',
    assets: ['kestrel-2.1.0-linux-x86_64.tar.gz', 'kestrel_2.1.0_amd64.deb', 'kestrel-2.1.0-windows-x64-with-a-long-file-name.zip', 'kestrel.sha256'].map((name, i) => ({ name, size: 1_000_000 * (i + 1) })) },
  { tag: 'v2.0.0', name: 'Winter 2025', kind: 'stable', published: ago(400), saved: true, body: '', assets: [{ name: 'kestrel-2.0.0.deb', size: 9_000_000 }] },
];

describe('drawer layout', () => {
  const env = useBridge();

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 880]) {
      test(`${theme} at ${width} px`, async () => {
        mkdirSync(shots, { recursive: true });
        await env.bridge.snapshot(snapshotWith({ theme, keepVersions: 5, aiApiKey: '********', aiModels: [{ id: 'm', displayName: 'Claude Test' }] },
          { repos: [drawerRepo, repoView('tools/fetcher')] }));
        await env.bridge.script('list_releases', { value: releases });
        await env.bridge.script('mark_releases_seen', { value: null });
        const { page, context, errors } = await openPage(env.browser, env.bridge, { width, height: 760, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.evaluate((id) => window.__page.openDrawer(id), drawerRepo.id);
        await page.waitForSelector('#drawer.open');
        await page.waitForTimeout(100);
        const layout = await page.evaluate(() => {
          const cut = (el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis';
          const d = document.getElementById('drawer');
          const keys = [...d.querySelectorAll('.kv .k')].map((k) => Math.round(k.getBoundingClientRect().left));
          const values = [...d.querySelectorAll('.kv .v')].map((v) => Math.round(v.getBoundingClientRect().left));
          const seg = d.querySelector('.d-releases .seg-inline').getBoundingClientRect();
          const body = d.querySelector('.drawer-body');
          return {
            nameCut: cut(d.querySelector('.drawer-head h2')),
            savedNameCut: cut(d.querySelector('.rel-saved .rs-name')),
            keysAligned: new Set(keys).size === 1 && new Set(values).size === 1,
            segmentInside: seg.right <= body.getBoundingClientRect().right,
            pageWidth: document.documentElement.scrollWidth,
            bodyOverflow: body.scrollWidth > body.clientWidth,
          };
        });
        assert.deepEqual(layout, { nameCut: true, savedNameCut: true, keysAligned: true, segmentInside: true, pageWidth: width, bodyOverflow: false });
        await page.screenshot({ path: path.join(shots, `drawer-${theme}-${width}.png`) });
        await page.$eval('#drawer .drawer-body', (b) => { b.scrollTop = b.scrollHeight; });
        await page.screenshot({ path: path.join(shots, `drawer-end-${theme}-${width}.png`) });

        await page.click('#drawer [data-ract="view"]');
        await page.waitForSelector('#modal .rl-asset');
        const dialog = await page.evaluate(() => {
          const lefts = [...document.querySelectorAll('#modal .rl-asset .btn')].map((b) => Math.round(b.getBoundingClientRect().left));
          const notes = document.querySelector('#modal .rl-notes');
          return { oneColumn: lefts.length > 1 && new Set(lefts).size === 1, noteLines: Math.round(notes.getBoundingClientRect().height / (parseFloat(getComputedStyle(notes).fontSize) * 1.2)) };
        });
        assert.equal(dialog.oneColumn, true);
        assert.ok(dialog.noteLines >= 5, `the notes keep their line breaks (${dialog.noteLines} lines)`);
        await page.screenshot({ path: path.join(shots, `releases-${theme}-${width}.png`) });
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
