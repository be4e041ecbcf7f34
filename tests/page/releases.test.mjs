// Releases: the watch settings saved from the drawer, the releases dialog with its order, filter and notes,
// the release page link per forge, and the whole road through the real core to files on disk.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, repoView as view, snapshotWith, waitFor, useBridge } from './harness.mjs';

const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const watch = (extra = {}) => ({ notify: true, backup: true, keep: 3, kinds: 'stable', filter: '', latest: null, news: false, saved: [], savedBytes: 0, error: null, lastCheck: null, ...extra });
const asset = (name, size = 2048) => ({ name, size });
const entry = (tag, kind, published, extra = {}) => ({ tag, name: '', body: '', kind, assets: [], published, saved: false, ...extra });

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

describe('release section', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  test('saveRel sends the whole record, with defaults for a view without a release watch', async () => {
    await env.bridge.snapshot(snapshotWith({}, { repos: [view('a/alpha'), view('b/beta', { rel: watch({ keep: 5, kinds: 'pre', filter: 'x' }) })] }));
    await env.bridge.script('set_release_watch', { value: null });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => {
      const st = window.__page.state;
      window.__page.saveRel(st.repos.get('a/alpha'), { notify: true });
      window.__page.saveRel(st.repos.get('b/beta'), { keep: 10 });
    });
    await waitFor(async () => (await cmds(env.bridge, 'set_release_watch')).length === 2);
    // Two calls in flight at once reach the bridge in either order.
    const sent = (await cmds(env.bridge, 'set_release_watch')).sort((x, y) => x.id.localeCompare(y.id));
    assert.deepEqual(sent, [
      { id: 'a/alpha', settings: { notify: true, backup: false, keep: 3, kinds: 'stable', filter: '' } },
      { id: 'b/beta', settings: { notify: true, backup: true, keep: 10, kinds: 'pre', filter: 'x' } },
    ]);
    await context.close();
  });

  test('the section: switches set back on failure, segments save, "Jetzt sichern" shows its step and takes it back', async () => {
    const r = view('a/alpha', { rel: watch({ saved: [{ tag: 'v2', name: 'Zwei', kind: 'stable', published: null, files: 3, bytes: 3000 }, { tag: 'v1', name: 'v1', kind: 'pre', published: null, files: 0, bytes: 10 }], savedBytes: 3010 }) });
    await env.bridge.snapshot(snapshotWith({}, { repos: [r] }));
    await env.bridge.script('set_release_watch', { error: 'Bitte zuerst einen Sicherungsordner festlegen (Einstellungen → Speicher).' });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    assert.equal(await page.textContent('#drawer .d-releases .aside'), '2 gesichert · 3 KB');
    assert.deepEqual(await page.$$eval('#drawer .rel-saved', (rows) => rows.map((x) => x.innerText.replace(/\s+/g, ' ').trim())),
      ['v2 Zwei Stabil 3 Dateien · 3 KB', 'v1 Vorab nur Notizen · 10 B']);
    const backup = '#drawer input[data-ract="backup"]';
    assert.equal(await page.isChecked(backup), true);
    await page.click('#drawer .setting:has([data-ract="backup"]) .switch');
    await page.waitForSelector('.toast.error');
    await waitFor(async () => page.isChecked(backup));
    assert.equal((await cmds(env.bridge, 'set_release_watch'))[0].settings.backup, false);

    await env.bridge.script('set_release_watch', { value: null });
    await page.click('#drawer [data-ract="kinds"][data-v="all"]');
    await page.click('#drawer [data-ract="keep"][data-v="10"]');
    await waitFor(async () => (await cmds(env.bridge, 'set_release_watch')).length === 3);
    const sent = (await cmds(env.bridge, 'set_release_watch')).slice(1).map((c) => [c.settings.kinds, c.settings.keep]);
    assert.deepEqual(sent, [['all', 3], ['stable', 10]]);

    // A release check shows its step on the button; the row's pill says "Releases"; a refusal takes it back.
    await env.bridge.script('release_now', { error: 'Läuft gerade schon.' });
    await page.click('#drawer [data-ract="now"]');
    await page.waitForSelector('.toast.error:has-text("Läuft gerade schon.")');
    await waitFor(async () => (await page.evaluate(() => window.__page.state.repos.get('a/alpha').activity.kind)) === 'idle');
    assert.equal(await page.isDisabled('#drawer [data-ract="now"]'), false);
    await env.bridge.event('repo-progress', { id: 'a/alpha', activity: { kind: 'mirroring', step: 'Release v3: app.deb' } });
    await page.waitForSelector('#drawer [data-ract="now"]:has-text("Release v3: app.deb")');
    assert.equal(await page.textContent('[data-id="a/alpha"] .pill'), 'Releases');
    await env.bridge.event('repo-progress', { id: 'a/alpha', activity: { kind: 'mirroring', step: 'Hole Stand' } });
    await page.waitForSelector('[data-id="a/alpha"] .pill:has-text("Spiegelt")');
    assert.equal(await page.textContent('#drawer [data-ract="now"]'), 'Jetzt sichern');
    assert.equal(await page.isDisabled('#drawer [data-ract="now"]'), true);
    await context.close();
  });
});

describe('releases dialog', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  const nine = [
    asset('tool-1.0.tar.gz'), asset('tool-1.0.sha256'), asset('tool-windows-x64.zip'), asset('tool-1.0-LINUX-x86_64.tar.gz'),
    asset('tool.sbom.json'), asset('tool_1.0_amd64.DEB'), asset('tool-macos.dmg'), asset('tool.exe'), asset('tool-src.zip'),
  ];
  const body = 'Erste Zeile\nZweite Zeile\n' + 'x'.repeat(276 - 24) + 'ab😀cd' + 'y'.repeat(30);
  const list = [
    entry('v2.0', 'stable', '2026-03-01T10:00:00Z', { name: 'Version 2', body, assets: nine }),
    entry('nightly-7', 'nightly', '2026-03-03T10:00:00Z', { assets: [asset('n.deb')] }),
    entry('v1.9', 'stable', '2026-02-01T10:00:00Z', { saved: true }),
  ];
  const saved = [
    { tag: 'v1.9', name: 'v1.9', kind: 'stable', published: '2026-02-01T10:00:00Z', files: 4, bytes: 10 },
    { tag: 'v1.0', name: 'Alt', kind: 'stable', published: '2025-06-01T10:00:00Z', files: 2, bytes: 10 },
  ];

  test('order, filter, notes, files and the release only this PC holds', async () => {
    await env.bridge.snapshot(snapshotWith({}, { repos: [view('a/alpha', { rel: watch({ news: true, latest: { tag: 'nightly-7', name: '', kind: 'nightly', published: null }, saved }) })] }));
    await env.bridge.script('list_releases', { value: list });
    await env.bridge.script('mark_releases_seen', { value: null });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.click('[data-id="a/alpha"] .chip.relnew');
    await page.waitForSelector('#modal .rl-entry');
    assert.deepEqual(await cmds(env.bridge, 'mark_releases_seen'), [{ id: 'a/alpha' }]);
    assert.equal(await page.textContent('#modal h3'), 'Releases · a/alpha');
    const entries = () => page.$$eval('#modal .rl-entry', (els) => els.map((e) => ({
      head: [...e.querySelectorAll('.rl-head .rl-name, .rl-head .chip')].map((x) => x.textContent),
      meta: e.querySelector('.rl-meta').textContent.split(' · ').at(-1),
      open: e.classList.contains('open'),
    })));
    const got = await entries();
    assert.deepEqual(got.map((e) => e.head), [
      ['nightly-7', 'nightly-7', 'Nightly', 'Neueste'],
      ['Version 2', 'v2.0', 'Stabil'],
      ['v1.9', 'v1.9', 'Stabil', 'Gesichert'],
      ['Alt', 'v1.0', 'Stabil', 'Nur noch auf diesem PC', 'Gesichert'],
    ]);
    assert.deepEqual(got.map((e) => [e.meta, e.open]), [['1 Datei', true], ['9 Dateien', false], ['0 Dateien', false], ['2 Dateien', false]]);
    const kinds = await page.$$eval('#modal .rl-kinds button', (bs) => bs.map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(kinds, [['Alle4', false], ['Stabil3', false], ['Vorab0', true], ['Nightly1', false]]);

    // The second entry opened: Linux files first, checksums last, six shown, then all nine.
    await page.click('#modal .rl-entry:nth-child(2) .rl-head');
    const files = () => page.$$eval('#modal .rl-entry:nth-child(2) .rl-file', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await files(), ['tool-1.0-LINUX-x86_64.tar.gz', 'tool_1.0_amd64.DEB', 'tool-1.0.tar.gz', 'tool-windows-x64.zip', 'tool-macos.dmg', 'tool.exe']);
    await page.click('#modal .rl-more:has-text("Alle 9 Dateien zeigen")');
    assert.deepEqual((await files()).slice(6), ['tool-src.zip', 'tool-1.0.sha256', 'tool.sbom.json']);
    // Plain text notes: line breaks kept, 280 code points, the emoji whole, then " …".
    const notes = await page.$eval('#modal .rl-entry:nth-child(2) .rl-notes', (p) => ({ text: p.textContent, lines: p.getClientRects().length, html: p.innerHTML }));
    assert.equal(notes.text, Array.from(body).slice(0, 280).join('') + ' …');
    assert.ok(notes.text.endsWith('ab😀 …'), notes.text.slice(-10));
    assert.ok(notes.text.startsWith('Erste Zeile\nZweite Zeile\n'));
    assert.equal(await page.$eval('#modal .rl-entry:nth-child(2) .rl-notes', (p) => getComputedStyle(p).whiteSpace), 'pre-line');
    const localOnly = await page.evaluate(() => {
      document.querySelector('#modal .rl-entry:nth-child(4) .rl-head').click();
      return document.querySelector('#modal .rl-entry:nth-child(4) .rl-body').textContent;
    });
    assert.match(localOnly, /Gesicherten Ordner öffnen.*Dieses Release gibt es am Arbeitsort nicht mehr/);

    // Nightly only: no "Neueste"; the choice outlives the dialog and the page.
    await page.click('#modal .rl-kinds [data-rl-kind="nightly"]');
    assert.deepEqual((await entries()).map((e) => e.head), [['nightly-7', 'nightly-7', 'Nightly']]);
    await page.keyboard.press('Escape');
    await page.reload();
    await waitFor(() => page.evaluate(() => !!window.__page && window.__page.state.repos.has('a/alpha')));
    await page.evaluate(() => window.__page.openReleases('a/alpha'));
    await page.waitForSelector('#modal .rl-entry');
    assert.equal(await page.getAttribute('#modal .rl-kinds [data-rl-kind="nightly"]', 'class'), 'active');
    assert.equal(await page.locator('#modal .rl-entry').count(), 1);
    await page.click('#modal .rl-kinds [data-rl-kind="all"]');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed list shows in the dialog; a late answer draws nothing into another dialog', async () => {
    await env.bridge.snapshot(snapshotWith({}, { repos: [view('a/alpha')] }));
    await env.bridge.script('list_releases', { error: 'Keine Verbindung zu GitHub.' });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => window.__page.openReleases('a/alpha'));
    await page.waitForSelector('#modal .errbox');
    assert.equal(await page.textContent('#modal .errbox'), 'Keine Verbindung zu GitHub.');
    assert.equal(await page.locator('.toast').count(), 0);
    await page.evaluate(() => {
      window.__page.openReleases('a/alpha');
      window.__page.modal({ html: '<div class="modal-body">anderer Dialog</div>' });
    });
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#modal'), 'anderer Dialog');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // host, web address → the release page the core is asked to open
  const sites = [
    ['github.com', 'https://github.com/o/r', 'https://github.com/o/r/releases'],
    ['github.com', 'https://github.com/tree/tree/tree/dev/x', 'https://github.com/tree/tree/releases'],
    ['gitlab.com', 'https://gitlab.com/g/sub/r', 'https://gitlab.com/g/sub/r/-/releases'],
    ['gitlab.com', 'https://gitlab.com/g/r/-/tree/feature/x', 'https://gitlab.com/g/r/-/releases'],
    ['gitlab.example.org', 'https://gitlab.example.org/team/tree/-/tree/main', 'https://gitlab.example.org/team/tree/-/releases'],
  ];

  test('"Auf der Seite" opens the release page of each forge, through the core’s opener', async () => {
    await env.bridge.snapshot(snapshotWith({}, { repos: sites.map(([host, htmlUrl], i) => view(`o/r${i}`, { host, htmlUrl })) }));
    await env.bridge.script('list_releases', { value: [] });
    const { page, context } = await openPage(env.browser, env.bridge);
    for (let i = 0; i < sites.length; i++) {
      await page.evaluate((id) => window.__page.openReleases(id), `o/r${i}`);
      await page.waitForSelector('#modal .muted:has-text("Keine Releases.")');
      await page.click('#modal [data-rl-web]');
      await waitFor(async () => (await env.bridge.calls()).desktop.filter((c) => c.name === 'open').length === i + 1);
    }
    const opened = (await env.bridge.calls()).desktop.filter((c) => c.name === 'open').map((c) => c.detail);
    assert.deepEqual(opened, sites.map((s) => s[2]));
    await context.close();
  });
});

describe('releases end to end', () => {
  const env = useBridge();

  test('saving on, "Jetzt sichern", files in the backup folder, "Gesichert" chips and "Laden" to a chosen folder', async () => {
    await env.bridge.forgeRepo('kestrel/wingbeat');
    await env.bridge.releases('kestrel/wingbeat', [
      { tag: 'v2.0', name: 'Zwei', body: 'Neu:\n- schneller', published: '2026-03-01T10:00:00Z', assets: [
        { name: 'wingbeat-linux.tar.gz', content: 'L'.repeat(3000) }, { name: 'wingbeat.sha256', content: 'abc' }] },
      { tag: 'v1.0', name: 'Eins', body: '', published: '2026-01-01T10:00:00Z', assets: [{ name: 'wingbeat_1.0.deb', content: 'D'.repeat(100) }] },
    ]);
    const { backupDir } = await env.bridge.state({
      version: 1,
      settings: { checkOnStartup: false, autoCheck: false, autoAdopt: false },
      repos: [{ id: 'github.com:kestrel/wingbeat', host: 'github.com', owner: 'kestrel', name: 'wingbeat', addedAt: '2026-01-01T00:00:00Z' }],
    }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.click('[data-id="github.com:kestrel/wingbeat"] .c-title');
    await page.waitForSelector('#drawer.open');
    await page.click('#drawer .setting:has([data-ract="backup"]) .switch');
    // Turning saving on starts a check that saves the releases; "Jetzt sichern" runs one more and reports it.
    await waitFor(async () => (await page.$$('#drawer .rel-saved')).length === 2, 15000);
    await page.waitForSelector('#drawer [data-ract="now"]:not([disabled])');
    await page.click('#drawer [data-ract="now"]');
    await page.waitForSelector('.toast.success:has-text("Releases sind gesichert.")', { timeout: 15000 });
    const saved = filesUnder(backupDir).map((p) => path.basename(p)).sort();
    assert.deepEqual(saved.filter((n) => !n.endsWith('.md') && !n.endsWith('.txt') && !n.endsWith('.json')), ['wingbeat-linux.tar.gz', 'wingbeat.sha256', 'wingbeat_1.0.deb']);

    await page.click('#drawer [data-ract="view"]');
    await page.waitForSelector('#modal .rl-entry');
    assert.equal(await page.locator('#modal .rl-head .chip.saved').count(), 2);
    // "Laden": the core asks where to, writes the file there and the page says where it is.
    const target = path.join(backupDir, '..', 'Downloads');
    await import('node:fs').then((fs) => fs.mkdirSync(target, { recursive: true }));
    await env.bridge.dialog(target);
    await page.click('#modal .rl-entry:first-child [data-rl-get][data-name="wingbeat-linux.tar.gz"]');
    await page.waitForSelector('.toast.success:has-text("Gespeichert: ")');
    const toast = await page.textContent('.toast.success:has-text("Gespeichert: ") .msg');
    const file = toast.replace('Gespeichert: ', '');
    assert.equal(path.dirname(file), path.resolve(target));
    assert.equal(readFileSync(file, 'utf8'), 'L'.repeat(3000));
    assert.equal(await page.isDisabled('#modal [data-rl-get][data-name="wingbeat-linux.tar.gz"]'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
