// The accounts tab and the owner import at the two reference widths in both palettes: their layout rules are
// checked, and screenshots are written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, useBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';
const G = 1024 ** 3;
const acc = (forge, host, login, extra = {}) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: `https://avatars.example.org/${login}.png`, addedAt: '2026-01-01T00:00:00Z', missingScopes: [], ...extra });
const accounts = [
  acc('github', 'github.com', 'ada-lovelace-mit-langem-namen', { name: 'Ada Lovelace von der Analytischen Maschine' }),
  acc('gitlab', 'gitlab.com', 'tanuki', { missingScopes: ['write_repository', 'api'] }),
];
const rule = (id, extra) => ({ id, sourceAccount: accounts[0].id, targetAccount: accounts[1].id, targetNamespace: null, includeOrgs: false, includeForks: false, includeArchived: true, zip: false, lastScan: new Date(Date.now() - 2 * 3600e3).toISOString(), ...extra });
const entries = Array.from({ length: 30 }, (_, i) => ({
  name: i === 3 ? 'ein-sehr-langer-repository-name-der-nicht-in-eine-zeile-passt' : `werkzeug-${i}`,
  fullName: `${i % 5 === 0 ? 'kestrel-team' : 'ada-lovelace-mit-langem-namen'}/werkzeug-${i}`,
  description: i % 2 ? 'Sammelt Flugdaten von Turmfalken und legt sie als Zeitreihen ab.' : null,
  stars: i * 137, language: ['Rust', 'C++', null][i % 3], fork: false, archived: i % 7 === 0, private: i % 4 === 0,
}));

describe('accounts layout', () => {
  const env = useBridge();

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 880]) {
      test(`${theme} at ${width}`, async () => {
        mkdirSync(shots, { recursive: true });
        await env.bridge.snapshot(snapshotWith({
          theme, accounts, rules: [rule('r1'), rule('r2', { targetNamespace: 'sicherungen', includeOrgs: true, zip: true })],
          githubAutoImport: true, githubToken: '••••', githubUser: { login: accounts[0].login, name: null, avatarUrl: null },
          driveAccounts: [{ id: 'd1', email: 'ada@example.org', name: 'Ada', photo: null, ownClient: false, quotaUsage: 96 * G, quotaLimit: 100 * G, quotaTrash: 3 * G }],
        }));
        await env.bridge.script('google_info', { value: { builtin: true, ownId: null, ownComplete: false } });
        await env.bridge.script('list_my_repos', { value: entries });
        const { page, context, errors } = await openPage(env.browser, env.bridge, { width, height: 760, colorScheme: theme, reducedMotion: 'reduce' });
        await page.evaluate(() => document.fonts.ready);
        await page.evaluate(() => window.__page.openSettings('github'));
        await page.waitForSelector('.settings-page[data-page="github"] [data-drive="d1"]');
        // Letters stand where the pictures could not load; chips never run into the row's buttons.
        const rows = await page.$$eval('.settings-page .acc-row', (list) => list.map((r) => {
          const chips = [...r.querySelectorAll('.chip')].map((c) => c.getBoundingClientRect().right);
          const btns = r.querySelector('.s-btns, .icon-btn').getBoundingClientRect().left;
          return { letter: r.querySelector('.avatar').textContent.trim(), chipsRight: Math.max(...chips), btns };
        }));
        for (const r of rows) {
          assert.match(r.letter, /^[A-Z]$/);
          assert.ok(r.chipsRight <= r.btns, `chips end at ${r.chipsRight}, buttons start at ${r.btns}`);
        }
        await page.screenshot({ path: path.join(shots, `accounts-${theme}-${width}.png`) });
        await page.evaluate(() => { document.querySelector('.settings-page').scrollTop = 1e6; });
        await page.screenshot({ path: path.join(shots, `accounts-${theme}-${width}-end.png`) });

        await page.evaluate(() => { window.__page.openMyRepos(); });
        await page.waitForSelector('.owner-item');
        const imp = await page.evaluate(() => {
          const list = document.querySelector('.owner-list');
          const foot = document.querySelector('.imp-foot').getBoundingClientRect();
          return { scrolls: list.scrollHeight > list.clientHeight, footBottom: foot.bottom, height: window.innerHeight };
        });
        assert.ok(imp.scrolls, 'the list scrolls inside the dialog');
        assert.ok(imp.footBottom <= imp.height, 'the foot stays in view');
        await page.screenshot({ path: path.join(shots, `owner-import-${theme}-${width}.png`) });
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
