// The detail drawer: what it shows of one repository, its redraws while the user types, the ways it opens
// and closes, its actions, and outside text shown literally everywhere it reaches.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, repoView as view, snapshotWith, waitFor, useBridge } from './harness.mjs';

const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const ver = (file, sha, created, size = 1024) => ({ fileName: file, sha, created, size });
const watch = (extra = {}) => ({ notify: false, backup: true, keep: 3, kinds: 'stable', filter: 'linux', latest: null, news: false, saved: [], savedBytes: 0, error: null, lastCheck: null, ...extra });

// What the open drawer shows, read from its markup.
function readDrawer(page) {
  return page.evaluate(() => {
    const d = document.getElementById('drawer');
    const q = (s) => d.querySelector(s);
    const btn = (act) => {
      const b = q(`[data-dact="${act}"]`);
      return b ? (b.disabled ? 'off' : 'on') : null;
    };
    const kv = {};
    const cells = [...d.querySelectorAll('.kv > *')];
    for (let i = 0; i + 1 < cells.length; i += 2) kv[cells[i].textContent] = cells[i + 1].textContent;
    return {
      open: d.classList.contains('open'),
      name: q('.drawer-head h2')?.textContent,
      badges: [...d.querySelectorAll('.version')].map((v) => v.querySelector('.badge')?.textContent || ''),
      kv,
      update: btn('update'),
      force: btn('force'),
      folder: btn('folder'),
      ai: q('.d-ai') ? q('.d-ai').innerText.replace(/\s+/g, ' ').trim() : null,
      aiButton: btn('ai') ?? (q('[data-dact="ai-settings"]') ? 'settings' : null),
    };
  });
}

describe('detail drawer', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  const sha = 'abcdef1234567890';
  // name, view, settings → what the drawer shows
  const cases = [
    ['current by prefix', { remote: { sha, commit: { message: 'Fix', author: 'Ada', date: null }, checkedAt: null }, versions: [ver('a.zip', 'abcdef1', '2026-03-02T10:00:00Z'), ver('b.zip', '1111111', '2026-03-01T10:00:00Z')] }, {},
      { badges: ['Aktuell', ''], update: 'on', force: 'on', folder: 'on', commit: 'Fixabcdef1 · Ada' }],
    ['newest differs', { remote: { sha: '9999999aaaa' }, versions: [ver('a.zip', 'abcdef1', '2026-03-02T10:00:00Z'), ver('b.zip', '1111111', '2026-03-01T10:00:00Z')] }, {},
      { badges: ['Neueste', ''], commit: 'Details nicht verfügbar9999999' }],
    ['busy without versions', { activity: { kind: 'checking' }, remote: null }, {},
      { badges: [], update: 'off', force: 'off', folder: 'off', commit: '–' }],
    ['busy with versions', { activity: { kind: 'queued' }, versions: [ver('a.zip', 'abcdef1', '2026-03-02T10:00:00Z')] }, {},
      { update: 'off', force: 'off', folder: 'on' }],
    ['classified, newer since', { remote: { sha: '2222222bbbb' }, ai: { title: 'Ein Titel', category: 'Spiel', tags: ['retro'], summary: 'Kurz.', model: 'm1', sha: '1111111', analyzedAt: '2026-01-01T00:00:00Z' } }, { aiApiKey: '********' },
      { aiButton: 'on', aiHas: ['Ein Titel', 'Spiel', 'retro', 'Kurz.', 'Seit der Analyse gibt es einen neueren Stand.', 'Neu einordnen'] }],
    ['being classified', { analyzing: true, ai: { title: 'T', sha: '2222222', model: 'm1', analyzedAt: '2026-01-01T00:00:00Z' }, remote: { sha: '2222222bbbb' } }, { aiApiKey: '********' },
      { aiButton: 'off', aiHas: ['Analysiere …'], aiLacks: ['neueren Stand'] }],
    ['no classification, key set', {}, { aiApiKey: '********' },
      { aiButton: 'on', aiHas: ['Noch nicht eingeordnet', 'Mit KI einordnen'] }],
    ['no classification, no key', {}, {},
      { aiButton: 'settings', aiHas: ['Hinterlege einen Claude-API-Key', 'KI einrichten'] }],
  ];

  test('the drawer fixture table', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    for (const [name, extra, settings, want] of cases) {
      await page.evaluate(([snap]) => {
        window.__page.applySnapshot(snap);
        window.__page.openDrawer('a/alpha');
      }, [snapshotWith({ keepVersions: 5, aiModels: [{ id: 'm1', displayName: 'Claude Test 1' }], ...settings }, { repos: [view('a/alpha', extra)] })]);
      const got = await readDrawer(page);
      for (const key of ['badges', 'update', 'force', 'folder', 'aiButton']) if (key in want) assert.deepEqual(got[key], want[key], `${name}: ${key}`);
      if ('commit' in want) assert.equal(got.kv['Neuester Commit'], want.commit, name);
      if ('ai' in want) assert.equal(got.ai, want.ai, name);
      for (const text of want.aiHas || []) assert.ok(got.ai.includes(text), `${name}: ${text} in ${got.ai}`);
      for (const text of want.aiLacks || []) assert.ok(!got.ai.includes(text), `${name}: no ${text}`);
    }
    // The aside names the model without its maker's word, and the facts keep their order.
    assert.deepEqual(Object.keys((await readDrawer(page)).kv), ['Branch', 'Neuester Commit', 'Zuletzt geprüft']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a row click, Enter and the menu open it; the scrim, Esc and the close button close it', async () => {
    await env.bridge.snapshot(snapshotWith({}, { repos: [view('a/alpha'), view('b/beta')] }));
    const { page, context } = await openPage(env.browser, env.bridge);
    const selected = () => page.$$eval('#list .row.selected', (rows) => rows.map((r) => r.dataset.id));
    await page.click('[data-id="a/alpha"] .c-title');
    await page.waitForSelector('#drawer.open');
    assert.equal(await page.textContent('#drawer h2'), 'alpha');
    assert.deepEqual(await selected(), ['a/alpha']);
    assert.equal(await page.getAttribute('#drawer', 'aria-hidden'), 'false');
    await page.click('#drawer-scrim', { position: { x: 20, y: 200 } });
    assert.equal(await page.isVisible('#drawer-scrim'), false);
    assert.deepEqual(await selected(), []);

    await page.hover('[data-id="b/beta"] .c-title');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#drawer.open');
    assert.equal(await page.textContent('#drawer h2'), 'beta');
    // Another repository while open moves the mark.
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    assert.deepEqual(await selected(), ['a/alpha']);
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await page.evaluate(() => document.getElementById('drawer').classList.contains('open'))));

    await page.click('[data-id="b/beta"] [data-act="more"]');
    const items = await page.$$eval('#menu button', (bs) => bs.map((b) => b.querySelector('.lbl').textContent));
    assert.ok(items.includes('Details') && items.includes('Releases …'), items.join(', '));
    await page.click('#menu button:has-text("Details")');
    await page.waitForSelector('#drawer.open');
    await page.click('#drawer [data-dact="close"]');
    assert.equal(await page.evaluate(() => window.__page.state.drawerId), null);
    await context.close();
  });

  test('the actions reach the core; "Was ist neu?" marks seen only once the link opened', async () => {
    const r = view('a/alpha', { status: 'new', news: true, compareUrl: 'https://github.com/a/alpha/compare/1...2', versions: [ver('a.zip', 'abcdef1', '2026-03-02T10:00:00Z')] });
    await env.bridge.snapshot(snapshotWith({}, { repos: [r] }));
    for (const cmd of ['update_repo', 'reveal_version', 'set_paused', 'set_watch_only', 'open_repo_folder', 'mark_seen']) await env.bridge.script(cmd, { value: null });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    await page.click('#drawer [data-vact="reveal"]');
    await page.click('#drawer [data-dact="folder"]');
    await page.click('#drawer .setting:has([data-dact="paused"]) .switch');
    await page.click('#drawer .setting:has([data-dact="watch"]) .switch');
    await waitFor(async () => (await cmds(env.bridge, 'set_watch_only')).length === 1);
    assert.deepEqual(await cmds(env.bridge, 'reveal_version'), [{ id: 'a/alpha', fileName: 'a.zip' }]);
    assert.deepEqual(await cmds(env.bridge, 'set_paused'), [{ id: 'a/alpha', paused: true }]);
    assert.deepEqual(await cmds(env.bridge, 'set_watch_only'), [{ id: 'a/alpha', on: true }]);
    await page.click('#drawer [data-vact="delete"]');
    assert.equal(await page.textContent('#modal h3'), 'Sicherung löschen?');
    await page.keyboard.press('Escape');

    // A refused link: no mark_seen. An opened one: mark_seen after it.
    await env.bridge.script('open_url', { error: 'Dieser Link wird aus Sicherheitsgründen nicht geöffnet.' });
    await page.click('#drawer [data-dact="compare"]');
    await page.waitForSelector('.toast.error');
    await page.evaluate(() => window.__page.openCompare('a/alpha'));
    assert.deepEqual(await cmds(env.bridge, 'mark_seen'), []);
    await env.bridge.script('open_url', { value: null });
    await page.click('#drawer [data-dact="compare"]');
    await waitFor(async () => (await cmds(env.bridge, 'mark_seen')).length === 1);
    const order = (await env.bridge.calls()).calls.map((c) => c.cmd).filter((c) => c === 'open_url' || c === 'mark_seen');
    assert.equal(order.at(-1), 'mark_seen');
    assert.equal(order.at(-2), 'open_url');
    await context.close();
  });

  test('typing in the file filter through a burst of events keeps text, focus and scroll; leaving saves it', async () => {
    const versions = Array.from({ length: 30 }, (_, i) => ver(`v${i}.zip`, `s${i}`, `2026-02-${String((i % 27) + 1).padStart(2, '0')}T10:00:00Z`));
    const r = view('a/alpha', { rel: watch(), versions });
    await env.bridge.snapshot(snapshotWith({ keepVersions: 30 }, { repos: [r, view('b/beta', { rel: watch({ filter: 'other' }) })] }));
    await env.bridge.script('set_release_watch', { value: null });
    const { page, context } = await openPage(env.browser, env.bridge, { height: 640 });
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    await page.waitForSelector('#drawer.open');
    const field = '#drawer input[data-ract="filter"]';
    await page.click(field, { clickCount: 3 });
    await page.keyboard.type('  *.deb, !sha');
    const scroll = await page.$eval('#drawer .drawer-body', (b) => b.scrollTop);
    assert.ok(scroll > 100, `the drawer is scrolled (${scroll})`);
    const burst = [];
    for (let i = 0; i < 40; i++) {
      burst.push({ event: 'repo-updated', payload: { ...r, status: i % 2 ? 'current' : 'outdated', localSize: i } });
      burst.push({ event: 'repo-progress', payload: { id: 'a/alpha', activity: { kind: 'downloading', received: i, total: 100, speed: 1 } } });
    }
    await env.bridge.events(burst);
    await waitFor(() => page.evaluate(() => window.__page.state.repos.get('a/alpha').localSize === 39));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.keyboard.type('256 ');
    const kept = await page.evaluate((sel) => ({
      value: document.querySelector(sel).value,
      focused: document.activeElement === document.querySelector(sel),
      scroll: document.querySelector('#drawer .drawer-body').scrollTop,
    }), field);
    assert.deepEqual(kept, { value: '  *.deb, !sha256 ', focused: true, scroll });
    // Leaving the field sends the whole record with the trimmed filter.
    await page.keyboard.press('Tab');
    await waitFor(async () => (await cmds(env.bridge, 'set_release_watch')).length === 1);
    assert.deepEqual((await cmds(env.bridge, 'set_release_watch'))[0], {
      id: 'a/alpha', settings: { notify: false, backup: true, keep: 3, kinds: 'stable', filter: '*.deb, !sha256' },
    });
    // Once left, the field takes what the core sent.
    await waitFor(async () => (await page.inputValue(field)) === 'linux');

    // Esc closes the drawer and the edit is still saved, for its own repository.
    await page.click(field, { clickCount: 3 });
    await page.keyboard.type('x86_64');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await cmds(env.bridge, 'set_release_watch')).length === 2);
    assert.deepEqual((await cmds(env.bridge, 'set_release_watch'))[1].id, 'a/alpha');
    assert.equal((await cmds(env.bridge, 'set_release_watch'))[1].settings.filter, 'x86_64');
    assert.equal(await page.evaluate(() => window.__page.state.drawerId), null);

    // Opening another repository mid-edit saves the edit for the first one.
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    await page.click(field, { clickCount: 3 });
    await page.keyboard.type('arm64');
    await page.evaluate(() => window.__page.openDrawer('b/beta'));
    await waitFor(async () => (await cmds(env.bridge, 'set_release_watch')).length === 3);
    assert.deepEqual([(await cmds(env.bridge, 'set_release_watch'))[2].id, (await cmds(env.bridge, 'set_release_watch'))[2].settings.filter], ['a/alpha', 'arm64']);
    assert.equal(await page.inputValue(field), 'other');

    // The drawer closes when its repository goes.
    await env.bridge.event('repo-removed', 'b/beta');
    await waitFor(async () => (await page.evaluate(() => window.__page.state.drawerId)) === null);
    assert.equal(await page.isVisible('#drawer-scrim'), false);
    await context.close();
  });

  test('another repository opens at its top; a redraw of the one shown keeps its place', async () => {
    const many = (n) => Array.from({ length: n }, (_, i) => ver(`v${i}.zip`, `abc${i}def`, `2026-03-0${(i % 9) + 1}T10:00:00Z`));
    const a = view('a/alpha', { versions: many(8) });
    const b = view('b/beta', { versions: many(8) });
    await env.bridge.snapshot(snapshotWith({ keepVersions: 10 }, { repos: [a, b] }));
    const { page, context, errors } = await openPage(env.browser, env.bridge, { width: 1120, height: 600 });
    const scrolled = () => page.$eval('#drawer .drawer-body', (el) => el.scrollTop);
    const toBottom = () => page.$eval('#drawer .drawer-body', (el) => { el.scrollTop = el.scrollHeight; return el.scrollTop; });
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    await page.waitForSelector('#drawer[data-id="a/alpha"] .drawer-body');
    assert.ok((await toBottom()) > 200, 'the drawer is long enough to scroll');
    await page.evaluate(() => window.__page.openDrawer('b/beta'));
    await page.waitForSelector('#drawer[data-id="b/beta"]');
    assert.equal(await scrolled(), 0);
    const there = await toBottom();
    // The core reports the repository shown: drawn again in its place.
    await env.bridge.event('repo-updated', { ...b, meta: { description: 'drawn again' } });
    await page.waitForSelector('#drawer .drawer-desc');
    assert.equal(await scrolled(), there);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('hostile text from the core shows literally in the drawer, its release section and the dialog', async () => {
    const evil = `<img src=x onerror="window.__pwned=1">"'&amp;`;
    const r = view('a/alpha', {
      status: 'error', branch: evil, effectiveBranch: evil, htmlUrl: 'https://github.com/a/alpha',
      meta: { description: evil, language: evil, stars: 3 },
      remote: { sha: 'abcdef1234', error: evil, commit: { message: evil, author: evil, date: null } },
      ai: { title: evil, category: evil, game: evil, tags: [evil], summary: evil, model: evil, sha: 'abc', analyzedAt: '2026-01-01T00:00:00Z' },
      versions: [ver(evil, evil, '2026-03-02T10:00:00Z')],
      rel: watch({ notify: true, filter: evil, error: evil, news: true, latest: { tag: evil, name: evil, kind: evil, published: null },
        saved: [{ tag: evil, name: evil, kind: evil, published: null, files: 2, bytes: 10 }] }),
    });
    await env.bridge.snapshot(snapshotWith({ aiApiKey: '********' }, { repos: [r] }));
    await env.bridge.script('mark_releases_seen', { value: null });
    await env.bridge.script('list_releases', { value: [
      { tag: evil, name: evil, body: evil, kind: evil, assets: [{ name: evil, size: 1 }], published: evil, saved: true },
    ] });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    const text = await page.textContent('#drawer');
    for (const piece of ['Fehler', 'Releases']) assert.ok(text.includes(piece), piece);
    assert.ok(text.split(evil).length >= 12, 'the text shows literally, many times');
    assert.equal(await page.inputValue('#drawer input[data-ract="filter"]'), evil);
    assert.equal(await page.locator('#drawer img:not(.avatar img)').count(), 0);
    // The chip in the row, then the dialog.
    assert.equal(await page.getAttribute('[data-id="a/alpha"] .chip.relnew', 'title'), `Neues Release seit dem letzten Ansehen: ${evil}`);
    await page.click('#drawer [data-ract="view"]');
    await page.waitForSelector('#modal .rl-entry');
    const dialog = await page.textContent('#modal');
    assert.ok(dialog.split(evil).length >= 5, dialog);
    assert.equal(await page.locator('#modal img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
