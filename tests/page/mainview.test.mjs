// The main view: the hero's states, the list's filters, search and sorts, rows kept across a burst of
// progress events, and the add flow with a run started and cancelled from the keyboard.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, waitFor, useBridge } from './harness.mjs';

export function view(id, extra = {}) {
  const [owner, name] = id.split('/');
  return {
    id, owner, name, host: 'github.com', key: `github.com:${id}`.toLowerCase(), branch: null, effectiveBranch: 'main',
    addedAt: '2026-01-01T00:00:00Z', status: 'current', news: false, seenAt: null, watchOnly: false, paused: false,
    noLocal: false, htmlUrl: `https://github.com/${id}`, compareUrl: null, activity: { kind: 'idle' }, remote: null,
    meta: {}, ai: null, analyzing: false, versions: [], localSize: 0, mirrorStatus: null,
    ...extra,
  };
}

const many = (n, prefix, extra) => Array.from({ length: n }, (_, i) => view(`${prefix}/r${i}`, extra));
const downloading = { kind: 'downloading', received: 10, total: 100, speed: 0 };
const running = (done, total, extra = {}) => ({ running: true, total, done, trigger: 'manual', cancelling: false, ...extra });

async function hero(page) {
  return page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    return {
      box: $('#hero-icon').className.replace('hero-icon', '').trim(),
      title: $('#hero-title').textContent,
      sub: $('#hero-sub').textContent,
      button: $('#hero-primary').hidden ? null : $('#hero-primary').textContent,
      disabled: $('#hero-primary').disabled,
      second: $('#hero-secondary').hidden ? null : $('#hero-secondary').textContent,
      bar: $('#hero-progress').hidden ? null : $('#hero-bar').style.width,
    };
  });
}

describe('main view', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  // repositories, run state, settings → what the hero shows
  const heroCases = [
    ['1 error + 3 outdated', [view('x/err', { status: 'error' }), ...many(3, 'o', { status: 'outdated' })], null, {},
      { box: 'warn', title: '3 Repositories brauchen ein Update', sub: '3 mit neuem Stand · 1 mit Fehler · Noch nicht geprüft', button: 'Alle aktualisieren', second: null, bar: null }],
    ['1 mirror problem + 3 outdated', [view('m/one', { mirrorStatus: 'attention' }), ...many(3, 'o', { status: 'outdated' })], null, {},
      { box: 'err', title: '1 Sicherung braucht dich', sub: 'Nichts wurde überschrieben. Öffne das Repository, um zu entscheiden.', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    // Check failures and backups that need the user, each named for what it is.
    ['3 errors + 4 mirror problems', [...many(3, 'e', { status: 'error' }), ...many(4, 'm', { mirrorStatus: 'error' })], null, {},
      { box: 'err', title: '3 Repositories konnten nicht geprüft werden', sub: '4 Sicherungen brauchen dich · Noch nicht geprüft · Details siehst du in der Liste', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['1 error + 1 mirror problem + 2 outdated', [view('e/one', { status: 'error' }), view('m/one', { mirrorStatus: 'attention' }), ...many(2, 'o', { status: 'outdated' })], null, {},
      { box: 'err', title: '1 Repository konnte nicht geprüft werden', sub: '1 Sicherung braucht dich · Noch nicht geprüft · Details siehst du in der Liste', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    // A repository whose check failed and whose backup needs the user counts once, as a check failure.
    ['1 error with a mirror problem', [view('e/both', { status: 'error', mirrorStatus: 'error' })], null, {},
      { box: 'err', title: '1 Repository konnte nicht geprüft werden', sub: 'Noch nicht geprüft · Details siehst du in der Liste', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['1 working location stopped', [view('w/one', { mirrorStatus: 'attention', mirror: { sourceStatus: 'rewound' } })], null, {},
      { box: 'err', title: '1 Arbeitsort braucht dich', sub: 'Nichts wurde überschrieben. Öffne das Repository, um zu entscheiden.', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['a working location stopped and a backup that needs you',
      [view('w/one', { mirrorStatus: 'attention', mirror: { sourceStatus: 'shrunk' } }), view('m/one', { mirrorStatus: 'attention', mirror: { sourceStatus: 'ok' } })], null, {},
      { box: 'err', title: '2 Sicherungen brauchen dich', sub: 'Nichts wurde überschrieben. Öffne das Repository, um zu entscheiden.', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['1 error + 1 working location stopped', [view('e/one', { status: 'error' }), view('w/one', { mirrorStatus: 'attention', mirror: { sourceStatus: 'rewound' } })], null, {},
      { box: 'err', title: '1 Repository konnte nicht geprüft werden', sub: '1 Arbeitsort braucht dich · Noch nicht geprüft · Details siehst du in der Liste', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['2 errors alone', many(2, 'e', { status: 'error' }), null, {},
      { box: 'err', title: '2 Repositories konnten nicht geprüft werden', sub: 'Noch nicht geprüft · Details siehst du in der Liste', button: 'Erneut versuchen', second: 'Fehler anzeigen', bar: null }],
    ['4 downloading during a run', many(4, 'd', { activity: downloading }), running(0, 4), {},
      { box: 'busy', title: 'Prüfe Repositories … 0 von 4', sub: 'Lade r0, r1, r2 …', button: 'Abbrechen', second: null, bar: '4%' }],
    ['1 of 100 done', many(2, 'c'), running(1, 100), {},
      { box: 'busy', title: 'Prüfe Repositories … 1 von 100', sub: 'Vergleiche lokale Sicherungen mit GitHub', button: 'Abbrechen', second: null, bar: '4%' }],
    ['a run of 0', [], running(0, 0), {},
      { box: 'busy', title: 'Prüfe Repositories … 0 von 0', sub: 'Vergleiche lokale Sicherungen mit GitHub', button: 'Abbrechen', second: null, bar: '0%' }],
    ['cancelling', many(1, 'c'), running(3, 10, { cancelling: true }), {},
      { box: 'busy', title: 'Wird abgebrochen …', sub: 'Vergleiche lokale Sicherungen mit GitHub', button: 'Abbrechen', disabled: true, second: null, bar: '30%' }],
    ['no repositories', [], null, {},
      { box: '', title: 'Bereit für dein erstes Repository', sub: 'Füge unten einen GitHub- oder GitLab-Link ein – die erste Sicherung startet sofort.', button: null, second: null, bar: null }],
    ['one busy outside a run', [view('b/one', { activity: { kind: 'checking' } }), view('b/two')], null, {},
      { box: 'busy', title: '1 Repository wird bearbeitet …', sub: 'Noch nicht geprüft · Automatische Prüfung ist aus', button: 'Alle prüfen & aktualisieren', second: null, bar: null }],
    ['news only', [view('n/one', { status: 'new', news: true }), view('n/two')], null, {},
      { box: 'warn', title: '1 Repository hat Neues', sub: 'seit dem letzten Ansehen · Noch nicht geprüft · Automatische Prüfung ist aus', button: 'Neues anzeigen', second: null, bar: null }],
    ['all current, one watched', [view('k/one'), view('k/two'), view('k/three', { watchOnly: true })], null, {},
      { box: 'ok', title: 'Alles ist auf dem neuesten Stand', sub: '2 Repositories gesichert · 1 beobachtet · Noch nicht geprüft · Automatische Prüfung ist aus', button: 'Jetzt prüfen', second: null, bar: null }],
  ];

  test('the hero in each of its states', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    for (const [name, repos, run, settings, want] of heroCases) {
      await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith(settings, { repos, ...(run ? { run } : {}) }));
      const got = await hero(page);
      assert.deepEqual(got, { disabled: false, ...want }, name);
    }
    // The news state's button shows the news instead of starting a run; the error state's second button
    // shows the errors.
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: [view('n/one', { status: 'new', news: true }), view('n/two')] }));
    await page.click('#hero-primary');
    assert.equal(await page.evaluate(() => window.__page.state.filter), 'news');
    assert.deepEqual(await page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.id)), ['n/one']);
    assert.ok(!(await env.bridge.calls()).calls.some((c) => c.cmd === 'update_all'));
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: [view('e/one', { status: 'error' }), view('e/two')] }));
    await page.click('#hero-secondary');
    assert.deepEqual(await page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.id)), ['e/one']);
    // The relative times and the other language.
    const soon = new Date(Date.now() + 3 * 3600e3 + 60e3).toISOString();
    const past = new Date(Date.now() - 2 * 3600e3).toISOString();
    const { page: en, context: enContext } = await openPage(env.browser, env.bridge, { locale: 'en-GB' });
    await en.evaluate((snap) => window.__page.applySnapshot(snap),
      snapshotWith({ autoCheck: true, lastFullCheck: past }, { repos: [view('k/one')], nextCheckAt: soon }));
    const e = await hero(en);
    assert.equal(e.title, 'Everything is up to date');
    assert.equal(e.sub, '1 repository backed up · Last checked 2 hours ago · Next automatic check in 3 hours');
    assert.deepEqual(errors, []);
    await enContext.close();
    await context.close();
  });

  const fixture = [
    view('a/alpha', { status: 'current', addedAt: '2026-01-03T00:00:00Z', remote: { commit: { date: '2026-02-01T00:00:00Z', message: 'm' } }, versions: [{ fileName: 'a.zip', sha: 'a1', created: '2026-02-02T00:00:00Z', size: 100 }], localSize: 100 }),
    view('b/beta', { status: 'outdated', addedAt: '2026-01-05T00:00:00Z' }),
    view('c/gamma', { status: 'error', addedAt: '2026-01-01T00:00:00Z', remote: { error: 'HTTP 404', commit: { date: '2026-03-01T00:00:00Z' } }, versions: [{ fileName: 'c.zip', sha: 'c1', created: '2026-01-10T00:00:00Z', size: 500 }], localSize: 500 }),
    view('d/delta', { status: 'new', news: true, addedAt: '2026-01-04T00:00:00Z', ai: { title: 'Retro Emulator', category: 'Spiele', tags: ['rom', 'emulator'] }, remote: { commit: { date: '2026-01-15T00:00:00Z' } }, versions: [{ fileName: 'd.zip', sha: 'd1', created: '2026-03-05T00:00:00Z', size: 300 }], localSize: 300 }),
    view('e/epsilon', { status: 'unknown', addedAt: '2026-01-02T00:00:00Z' }),
  ];
  // filter, search text, sort → listed ids in order
  const listCases = [
    ['all', '', 'status', ['c/gamma', 'b/beta', 'd/delta', 'e/epsilon', 'a/alpha']],
    ['all', 'rom', 'name', ['d/delta']],
    ['all', '', 'changed', ['c/gamma', 'a/alpha', 'd/delta', 'b/beta', 'e/epsilon']],
    ['all', '', 'updated', ['d/delta', 'a/alpha', 'c/gamma', 'b/beta', 'e/epsilon']],
    ['all', '', 'added', ['b/beta', 'd/delta', 'a/alpha', 'e/epsilon', 'c/gamma']],
    ['all', '', 'size', ['c/gamma', 'd/delta', 'a/alpha', 'b/beta', 'e/epsilon']],
    ['all', '', 'title', ['a/alpha', 'b/beta', 'e/epsilon', 'c/gamma', 'd/delta']],
    ['all', '', 'no-such-order', ['c/gamma', 'b/beta', 'd/delta', 'e/epsilon', 'a/alpha']],
    ['attention', '', 'name', ['b/beta', 'e/epsilon']],
    ['attention', 'EPS', 'name', ['e/epsilon']],
    ['current', '', 'added', ['a/alpha']],
    ['error', '  GAM ', 'status', ['c/gamma']],
    ['news', '', 'size', ['d/delta']],
    ['news', 'alpha', 'size', []],
  ];

  test('filters, search and sorts together', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: fixture }));
    for (const [filter, query, sort, want] of listCases) {
      await page.click(`#filters [data-filter="${filter}"]`);
      await page.fill('#search', query);
      await page.evaluate((s) => {
        // An order the page no longer knows, as a stored choice may be.
        const sel = document.getElementById('sort');
        if (![...sel.options].some((o) => o.value === s)) sel.add(new Option(s, s));
        sel.value = s;
        sel.dispatchEvent(new Event('change'));
      }, sort);
      const ids = await page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.id));
      assert.deepEqual(ids, want, `${filter} × "${query}" × ${sort}`);
      assert.deepEqual(await page.evaluate(() => window.__page.filteredSorted().map((r) => r.id)), want);
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('qm.sort')), 'size');
    // Nothing matches: the empty state tells why, and the column head goes.
    assert.equal(await page.textContent('#empty-title'), 'Keine Treffer');
    assert.equal(await page.textContent('#empty-text'), 'Kein Repository passt zu „alpha“.');
    assert.equal(await page.isHidden('#colhead'), true);
    await page.click('#search-clear');
    await page.click('#filters [data-filter="error"]');
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: [fixture[0]] }));
    assert.equal(await page.textContent('#empty-text'), 'Keine Fehler – sehr gut.');
    // Counts by stored status; the count of the error filter includes mirroring problems.
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: [...fixture, view('f/mirror', { mirrorStatus: 'error' })] }));
    const counts = await page.$$eval('[data-count]', (els) => els.map((e) => [e.dataset.count, e.textContent]));
    assert.deepEqual(counts, [['all', '6'], ['current', '2'], ['news', '1'], ['attention', '2'], ['error', '2']]);
    assert.equal(await page.isVisible('#btn-all-seen'), true);
    await context.close();
  });

  // Events during a run move, add and take out single rows: after each frame the rows and the counts are
  // those a whole drawing of the same store gives, in every order and filter.
  const eventSteps = [
    ['repo-updated', () => view('b/beta', { status: 'current', addedAt: '2026-01-05T00:00:00Z' })],
    ['repo-updated', () => view('a/alpha', { status: 'error', localSize: 50 })],
    ['repo-progress', () => ({ id: 'e/epsilon', activity: downloading })],
    ['repo-removed', () => 'c/gamma'],
    ['repo-updated', () => view('f/zeta', { status: 'new', news: true, addedAt: '2026-01-09T00:00:00Z' })],
    ['repo-updated', () => view('d/delta', { status: 'outdated', localSize: 1000, ai: { title: 'Aaa', category: 'x', tags: [] } })],
    ['repo-progress', () => ({ id: 'e/epsilon', activity: { kind: 'idle' } })],
    ['repo-updated', () => view('e/epsilon', { status: 'outdated', addedAt: '2026-01-02T00:00:00Z' })],
  ];
  test('events redraw single rows in the order and with the counts a whole drawing gives', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    for (const [filter, sort] of [['all', 'status'], ['all', 'size'], ['all', 'title'], ['all', 'added'], ['attention', 'name'], ['news', 'status']]) {
      await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: fixture }));
      await page.click(`#filters [data-filter="${filter}"]`);
      await page.selectOption('#sort', sort);
      const drawings = await page.evaluate(() => window.__page.renderCount());
      for (const [name, make] of eventSteps) {
        const payload = make();
        await env.bridge.event(name, payload);
        const id = typeof payload === 'string' ? payload : payload.id;
        // Taken in and drawn: the store shows the event, then two frames pass.
        await waitFor(() => page.evaluate(([n, p, i]) => {
          const r = window.__page.state.repos.get(i);
          if (n === 'repo-removed') return !r;
          if (n === 'repo-progress') return !!r && r.activity.kind === p.activity.kind;
          return !!r && r.status === p.status;
        }, [name, payload, id]));
        const drawn = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
          const p = window.__page;
          const c = p.counts();
          done({
            rows: [...document.querySelectorAll('#list .row')].map((r) => r.dataset.id),
            whole: p.filteredSorted().map((r) => r.id),
            counts: [...document.querySelectorAll('.list-head [data-count]')].map((e) => [e.dataset.count, e.textContent]),
            wholeCounts: [...document.querySelectorAll('.list-head [data-count]')].map((e) => [e.dataset.count, c[e.dataset.count] ? String(c[e.dataset.count]) : '']),
          });
        }))));
        const at = `${filter} × ${sort} after ${name} ${id}`;
        assert.deepEqual(drawn.rows, drawn.whole, at);
        assert.deepEqual(drawn.counts, drawn.wholeCounts, at);
      }
      // The whole list was drawn again once: for the repository new to the store, which changes the names' ranks.
      assert.equal(await page.evaluate(() => window.__page.renderCount()), drawings + 1, `${filter} × ${sort}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('rows: pills, chips, slots, actions, and what reaches them stays text', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const repos = [
      view('g/lab', { host: 'gitlab.com', branch: 'dev', meta: { isPrivate: true, archived: true, description: hostile }, status: 'outdated' }),
      view('s/slots', { versions: [1, 2, 3].map((i) => ({ fileName: `${i}.zip`, sha: `s${i}`, created: '2026-01-0' + i + 'T10:00:00Z', size: 10 })), localSize: 2048 }),
      view('w/watch', { watchOnly: true, paused: true, remote: { error: hostile }, status: 'error' }),
      view('p/prog', { activity: { kind: 'downloading', received: 1048576, total: 4194304, speed: 2048 } }),
    ];
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({ keepVersions: 5 }, { repos }));
    const rows = await page.$$eval('#list .row', (els) =>
      Object.fromEntries(els.map((r) => [r.dataset.id, {
        chips: [...r.querySelectorAll('.chip')].map((c) => c.textContent),
        pill: r.querySelector('.pill') ? r.querySelector('.pill').textContent : null,
        sub: r.querySelector('.c-title > :last-child').textContent,
        slots: [...r.querySelectorAll('.slot')].map((s) => (s.classList.contains('on') ? 1 : 0)).join(''),
        acts: [...r.querySelectorAll('[data-act]')].map((b) => b.dataset.act + (b.disabled ? '-' : '')),
        paused: r.classList.contains('is-paused'),
        avatar: r.querySelector('.avatar').className,
      }])));
    assert.deepEqual(rows['g/lab'], { chips: ['dev', 'GitLab', 'Privat', 'Archiviert'], pill: 'Update verfügbar', sub: hostile, slots: '00000', acts: ['update', 'folder-', 'more'], paused: false, avatar: 'avatar gl' });
    assert.equal(rows['s/slots'].slots, '11100');
    assert.deepEqual(rows['s/slots'].acts, ['update', 'folder', 'more']);
    assert.deepEqual(rows['w/watch'], { chips: ['Pausiert', 'Beobachtet'], pill: 'Fehler', sub: hostile, slots: '00000', acts: ['update', 'more'], paused: true, avatar: 'avatar' });
    assert.deepEqual([rows['p/prog'].pill, rows['p/prog'].sub, rows['p/prog'].acts[0]], ['Lädt 25 %', '1 MB von 4 MB · 2 KB/s', 'update-']);
    assert.equal(await page.$eval('[data-id="p/prog"] .bar-fill', (el) => el.style.width), '25%');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // keepVersions 25 draws 10 slots.
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({ keepVersions: 25 }, { repos }));
    assert.equal(await page.$$eval('[data-id="s/slots"] .slot', (s) => s.length), 10);
    // The row menu of a busy row: checks and removal are disabled; classifying stays open to it.
    await page.click('[data-id="p/prog"] [data-act="more"]');
    const items = await page.$$eval('#menu button', (bs) => bs.map((b) => b.textContent + (b.disabled ? ' (aus)' : '')));
    assert.deepEqual(items, ['Prüfen & aktualisieren (aus)', 'Neu herunterladen (aus)', 'Mit KI einordnen', 'Ordner öffnen (aus)', 'Auf GitHub öffnen', 'Link kopieren', 'DetailsEnter', 'Sicherung hinzufügen …', 'Releases …', 'Nur beobachten (nichts herunterladen)', 'Pausieren', 'Entfernen … (aus)']);
    await page.keyboard.press('Escape');
    // Removing with its files; the dialog stays open when the core refuses.
    await env.bridge.script('remove_repo', { error: 'Läuft gerade schon.' });
    await page.click('[data-id="s/slots"]', { button: 'right' });
    await page.click('#menu button:has-text("Entfernen")');
    assert.equal(await page.textContent('#modal h3'), '„s/slots“ entfernen?');
    assert.match(await page.textContent('#modal .check'), /Auch die 3 gesicherten ZIP-Dateien löschen \(2 KB\)/);
    await page.check('#modal [data-files]');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.error');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), true);
    await env.bridge.script('remove_repo', { value: null });
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    const rm = (await env.bridge.calls()).calls.filter((c) => c.cmd === 'remove_repo').map((c) => c.args);
    assert.deepEqual(rm.at(-1), { id: 's/slots', deleteFiles: true });

    // Deleting one stored version; an unknown file opens nothing.
    await page.evaluate(() => window.__page.confirmDeleteVersion('s/slots', 'no-such.zip'));
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    await env.bridge.script('delete_version', { value: null });
    await page.evaluate(() => window.__page.confirmDeleteVersion('s/slots', '2.zip'));
    assert.match(await page.textContent('#modal .modal-body'), /^Die Sicherung vom .+ \(s2, 10 B\) wird endgültig gelöscht\.$/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Löschen');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Sicherung gelöscht")');
    assert.deepEqual((await env.bridge.calls()).calls.filter((c) => c.cmd === 'delete_version').at(-1).args, { id: 's/slots', fileName: '2.zip' });
    await context.close();
  });

  test('a burst of progress events reuses the rows and redraws at most once per frame', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate((snap) => {
      snap.repos = Array.from({ length: 2000 }, (_, i) => ({ ...snap.repos[0], id: `o${i % 40}/repo${i}`, owner: `o${i % 40}`, name: `repo${i}`, key: `github.com:o${i % 40}/repo${i}` }));
      window.__page.applySnapshot(snap);
    }, snapshotWith({ keepVersions: 3 }, { repos: [view('x/y')] }));
    await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#list .row')];
      window.__before = new Map(rows.map((r) => [r.dataset.id, [r, r.querySelector('.avatar')]]));
      window.__frames = 0;
      const tick = () => {
        window.__frames += 1;
        window.__tick = requestAnimationFrame(tick);
      };
      window.__tick = requestAnimationFrame(tick);
      window.__renders0 = window.__page.renderCount();
    });
    const events = [];
    for (let i = 0; i < 10000; i += 1) {
      const n = i % 2000;
      events.push({ event: 'repo-progress', payload: { id: `o${n % 40}/repo${n}`, activity: { kind: 'downloading', received: i, total: 10000, speed: 100 } } });
    }
    events.push({ event: 'repo-progress', payload: { id: 'o0/repo0', activity: { kind: 'idle' } } });
    await env.bridge.events(events);
    await waitFor(() => page.evaluate(() => window.__page.state.repos.get('o0/repo0').activity.kind === 'idle'), 20000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const r = await page.evaluate(() => {
      cancelAnimationFrame(window.__tick);
      const rows = [...document.querySelectorAll('#list .row')];
      let same = 0;
      for (const row of rows) {
        const [el, avatar] = window.__before.get(row.dataset.id) || [];
        // A row that had no markup yet when taken (out of sight then) may have been drawn since: reused all the same.
        if (el === row && (avatar === null || avatar === row.querySelector('.avatar'))) same += 1;
      }
      return {
        rows: rows.length, same, frames: window.__frames, renders: window.__page.renderCount() - window.__renders0,
        pill: document.querySelector('#list .row:nth-child(3) .pill').textContent,
        last: document.querySelector('[data-id="o0/repo0"] .pill').textContent,
      };
    });
    assert.equal(r.rows, 2000);
    assert.equal(r.same, 2000);
    assert.ok(r.renders >= 1 && r.renders <= r.frames + 1, `${r.renders} redraws in ${r.frames} frames`);
    assert.match(r.pill, /^Lädt \d+ %$/);
    assert.equal(r.last, 'Aktuell');
    // Rows out of sight are drawn, up to date, as they come into view.
    await page.evaluate(() => document.querySelector('#list .row:nth-last-child(2)').scrollIntoView());
    await waitFor(() => page.evaluate(() => /^Lädt [89]\d %$/.test(document.querySelector('#list .row:nth-last-child(2) .pill')?.textContent)));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('rows out of sight hold no markup, and the clock moving on redraws only the times', async () => {
    const now = new Date('2026-05-01T12:00:00Z');
    const ago = (s) => new Date(now.getTime() - s * 1000).toISOString();
    const repos = Array.from({ length: 300 }, (_, i) => view(`o/r${String(i).padStart(3, '0')}`,
      i % 2 ? { meta: { description: `Beschreibung ${i}` } } : { remote: { checkedAt: ago(80) } }));
    await env.bridge.snapshot(snapshotWith({ autoCheck: true, lastFullCheck: ago(80) }, { repos, nextCheckAt: ago(-3600) }));
    const { page, context, errors } = await openPage(env.browser, env.bridge, { clockAt: now });
    const look = () => page.evaluate(() => {
      const rows = [...document.querySelectorAll('#list .row')];
      return {
        rows: rows.length, drawn: rows.filter((r) => r.children.length > 0).length,
        timed: rows[0].querySelector('.row-sub').textContent, plain: rows[1].querySelector('.row-sub').textContent,
        hero: document.getElementById('hero-sub').textContent,
        renders: window.__page.renderCount(),
      };
    });
    const before = await look();
    assert.equal(before.rows, 300);
    assert.ok(before.drawn < 150, `${before.drawn} of 300 rows drawn`);
    assert.equal(before.timed, 'Geprüft vor 1 Minute');
    assert.equal(before.plain, 'Beschreibung 1');
    assert.match(before.hero, /Zuletzt geprüft vor 1 Minute/);
    await page.evaluate(() => { window.__kept = document.querySelectorAll('#list .row')[1].children[1]; });

    await context.clock.fastForward(60000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const after = await look();
    assert.equal(after.timed, 'Geprüft vor 2 Minuten');
    assert.match(after.hero, /Zuletzt geprüft vor 2 Minuten/);
    // The list itself was not drawn again, and a row without a time kept its columns.
    assert.equal(after.renders, before.renders);
    assert.equal(after.plain, 'Beschreibung 1');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#list .row')[1].children[1] === window.__kept), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('first start, two pasted links, the run, and F5 cancelling it', async () => {
    await env.bridge.snapshot(snapshotWith({ backupDir: null }));
    const { page, context } = await openPage(env.browser, env.bridge);
    assert.equal(await page.isVisible('#onboarding'), true);
    assert.equal(await page.textContent('#ob-suggested-path'), 'Vorschlag: /tmp/kd/Backups');
    assert.equal(await page.$eval('#statusbar', (el) => getComputedStyle(el).visibility), 'hidden');
    await env.bridge.script('use_suggested_backup_dir', { value: snapshotWith({ backupDir: '/tmp/kd/Backups' }) });
    await page.click('#ob-suggested');
    await page.waitForSelector('#main:not([hidden])');
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'add-input'));
    assert.equal(await page.textContent('#sb-folder-text'), '/tmp/kd/Backups');
    // Nothing listed yet: no list head, and the empty state offers to paste.
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.list-head').hidden, document.getElementById('empty-paste').hidden, document.getElementById('empty-title').textContent]),
      [true, false, 'Noch keine Repositories']);

    // Two links pasted from separate lines become one line. The core adds the repository on the fake forge
    // and cannot find the other: two toasts, the text stays, the field does not shake.
    await env.bridge.forgeRepo('kestrel/wingbeat');
    await env.bridge.forgeRepo('tools/fetcher');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'https://github.com/kestrel/wingbeat\nhttps://github.com/nobody/missing\n');
      document.getElementById('add-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.inputValue('#add-input'), 'https://github.com/kestrel/wingbeat https://github.com/nobody/missing');
    await page.press('#add-input', 'Enter');
    await waitFor(async () => (await page.$$('.toast')).length === 2);
    const toasts = await page.$$eval('.toast .msg', (t) => t.map((x) => x.textContent));
    assert.equal(toasts[0], 'kestrel/wingbeat hinzugefügt – Sicherung startet');
    assert.match(toasts[1], /^nobody\/missing: ./);
    assert.equal(await page.inputValue('#add-input'), 'https://github.com/kestrel/wingbeat https://github.com/nobody/missing');
    assert.equal(await page.$eval('#add-field', (el) => el.classList.contains('invalid')), false);
    assert.equal(await page.textContent('#add-btn'), 'Hinzufügen');
    // The core reports the new repository; its row appears.
    await page.waitForSelector('[data-id="kestrel/wingbeat"]');

    // Both links again: one is listed already, the other is added; nothing failed, so the field empties.
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.fill('#add-input', 'https://github.com/kestrel/wingbeat https://github.com/tools/fetcher');
    await page.click('#add-btn');
    await waitFor(async () => (await page.$$('.toast')).length === 2);
    assert.deepEqual(await page.$$eval('.toast', (t) => t.map((x) => [x.classList[1], x.querySelector('.msg').textContent])),
      [['success', 'tools/fetcher hinzugefügt – Sicherung startet'], ['info', 'kestrel/wingbeat ist bereits in der Liste.']]);
    assert.equal(await page.inputValue('#add-input'), '');
    await page.waitForSelector('[data-id="tools/fetcher"]');
    assert.deepEqual(await page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.id).sort()), ['kestrel/wingbeat', 'tools/fetcher']);

    // The run over both, as the core reports it: progress, then stored versions.
    const [a, b] = await page.evaluate(() => ['kestrel/wingbeat', 'tools/fetcher'].map((id) => window.__page.state.repos.get(id)));
    await env.bridge.event('run-state', running(0, 2));
    await env.bridge.event('repo-progress', { id: a.id, activity: { kind: 'downloading', received: 50, total: 100, speed: 10 } });
    await waitFor(async () => (await page.textContent('#hero-sub')) === 'Lade wingbeat');

    // F5 during the run cancels it.
    await page.keyboard.press('F5');
    await waitFor(async () => (await env.bridge.calls()).calls.some((c) => c.cmd === 'cancel_run'));
    assert.ok(!(await env.bridge.calls()).calls.some((c) => c.cmd === 'update_all'));
    const version = { fileName: 'wingbeat_2026-01-01.zip', sha: 'a1b2c3d', created: new Date().toISOString(), size: 4096 };
    await env.bridge.event('repo-updated', { ...a, status: 'current', versions: [version], localSize: 4096 });
    await env.bridge.event('repo-updated', { ...b, status: 'current', versions: [{ ...version, fileName: 'f.zip' }], localSize: 4096 });
    await env.bridge.event('run-state', { ...running(2, 2), running: false });
    await waitFor(async () => (await page.textContent('#hero-title')) === 'Alles ist auf dem neuesten Stand');
    assert.deepEqual(await page.$$eval('#list .pill', (p) => p.map((x) => x.textContent)), ['Aktuell', 'Aktuell']);
    assert.equal(await page.textContent('#sb-size'), '2 Sicherungen · 8 KB · 1 Stand pro Repository');
    // Without a run F5 starts one; an answer of false means one was already running.
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await env.bridge.script('update_all', { value: false });
    await page.keyboard.press('F5');
    await page.waitForSelector('.toast.info');
    assert.equal(await page.textContent('.toast.info .msg'), 'Es läuft bereits eine Prüfung.');
    assert.deepEqual((await env.bridge.calls()).calls.filter((c) => c.cmd === 'update_all').at(-1).args, { checkOnly: false });

    // Removing one through the core: its row goes when the core reports it gone.
    await page.click('[data-id="tools/fetcher"]', { button: 'right' });
    await page.click('#menu button:has-text("Entfernen")');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("tools/fetcher entfernt")');
    await waitFor(async () => (await page.$$('#list .row')).length === 1);
    assert.equal(await page.evaluate(() => window.__page.state.repos.has('tools/fetcher')), false);
    await context.close();
  });

  test('end to end through the core: the suggested folder, two links, their ZIPs, F5 cancelling a run', async () => {
    await env.bridge.forgeRepo('kestrel/wingbeat');
    await env.bridge.forgeRepo('tools/fetcher');
    await env.bridge.snapshot(snapshotWith({ backupDir: null }));
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.click('#ob-suggested');
    await page.waitForSelector('#main:not([hidden])');
    const dir = await page.evaluate(() => window.__page.state.settings.backupDir);
    assert.equal(await page.textContent('#sb-folder-text'), dir);

    await page.fill('#add-input', 'https://github.com/kestrel/wingbeat https://github.com/tools/fetcher');
    await page.press('#add-input', 'Enter');
    await page.waitForSelector('.toast.success:has-text("2 Repositories hinzugefügt – Sicherung startet")');
    const pills = () => page.$$eval('#list .pill', (p) => p.map((x) => x.textContent));
    await waitFor(async () => (await pills()).join() === 'Aktuell,Aktuell', 20000);
    assert.deepEqual(await page.$$eval('#list .row', (r) => r.map((x) => x.dataset.id).sort()), ['kestrel/wingbeat', 'tools/fetcher']);
    for (const repo of ['kestrel/wingbeat', 'tools/fetcher']) {
      const zips = readdirSync(path.join(dir, repo)).filter((f) => f.endsWith('.zip'));
      assert.equal(zips.length, 1, repo);
    }
    assert.match(await page.textContent('#sb-size'), /^2 Sicherungen · /);

    // A new state of one repository, served slowly: F5 starts a run, F5 during it cancels it.
    await env.bridge.forgeRepo('tools/fetcher', { slowMs: 2500 });
    await page.keyboard.press('F5');
    await waitFor(async () => (await page.textContent('#hero-title')).startsWith('Prüfe Repositories'), 10000);
    await page.keyboard.press('F5');
    await page.waitForSelector('.toast:has-text("Prüfung abgebrochen")', { timeout: 15000 });
    const cmds = (await env.bridge.calls()).calls.map((c) => c.cmd);
    assert.deepEqual(cmds.filter((c) => c === 'update_all' || c === 'cancel_run'), ['update_all', 'cancel_run']);
    await waitFor(async () => !(await page.evaluate(() => window.__page.state.run.running)), 10000);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a dropped link adds, select-all picks the visible rows, the activity list', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({}, { repos: fixture }));
    await env.bridge.script('add_repos', { value: { added: [], duplicates: ['a/alpha'], failed: [], owners: [] } });
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', 'https://github.com/a/alpha');
      document.getElementById('list').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('.toast.info');
    assert.equal(await page.textContent('.toast.info .msg'), 'a/alpha ist bereits in der Liste.');

    // The result of scanning the folder or importing a list.
    const results = [
      [{ added: [], failed: [{ input: 'x', message: 'kaputt' }, { input: 'y', message: 'm' }] }, [['error', '2 erkannt, aber nicht aufgenommen: x: kaputt']]],
      [{ added: [], failed: [] }, [['info', 'Alles aus der Datei ist schon in der Liste.']]],
      [{ added: ['a/b', 'c/d'], failed: [{ input: 'z', message: 'm' }] }, [['success', '2 importiert'], ['error', '1 erkannt, aber nicht aufgenommen: z: m']]],
    ];
    for (const [res, want] of results) {
      const got = await page.evaluate((res) => {
        document.querySelectorAll('.toast').forEach((t) => t.remove());
        window.__page.listResult(res, 'import');
        return [...document.querySelectorAll('.toast')].map((t) => [t.classList[1], t.querySelector('.msg').textContent]);
      }, res);
      assert.deepEqual(got, want);
    }

    await page.click('#filters [data-filter="attention"]');
    await page.click('#hero-title');
    await page.keyboard.press('Control+A');
    assert.deepEqual(await page.$$eval('#list .row.picked', (r) => r.map((x) => x.dataset.id)), ['b/beta', 'e/epsilon']);
    assert.equal(await page.evaluate(() => document.body.classList.contains('picking')), true);
    await page.keyboard.press('Control+A');
    assert.deepEqual(await page.$$eval('#list .row.picked', (r) => r.length), 0);
    // Ctrl+click on the update button updates; elsewhere on the row it picks.
    await env.bridge.script('update_repo', { value: null });
    await page.click('[data-id="b/beta"] [data-act="update"]', { modifiers: ['Control'] });
    await page.click('[data-id="e/epsilon"] .c-status', { modifiers: ['Control'] });
    assert.deepEqual(await page.$$eval('#list .row.picked', (r) => r.map((x) => x.dataset.id)), ['e/epsilon']);
    assert.deepEqual((await env.bridge.calls()).calls.filter((c) => c.cmd === 'update_repo').map((c) => c.args), [{ id: 'b/beta', force: false }]);
    assert.equal(await page.textContent('[data-id="b/beta"] .pill'), 'Prüfe …');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.$$eval('#list .row.picked', (r) => r.length), 0);
    // In the add field Ctrl+A selects the field's text and picks nothing.
    await page.fill('#add-input', 'abc');
    await page.focus('#add-input');
    await page.keyboard.press('Control+A');
    assert.equal(await page.evaluate(() => window.__page.state.picked.size), 0);

    await env.bridge.script('get_logs', { value: [
      { time: '2026-03-01T10:00:05Z', level: 'error', message: '<b>HTTP 404</b>', repo: 'c/gamma' },
      { time: '2026-03-01T09:00:00Z', level: 'success', message: 'Gesichert', repo: null },
    ] });
    await env.bridge.event('log', { time: '2026-03-01T10:00:05Z', level: 'error', message: 'x', repo: null });
    await page.waitForSelector('#activity-badge:not([hidden])');
    await page.click('#btn-activity');
    await page.waitForSelector('#modal .log-item');
    const logs = await page.$$eval('#modal .log-item', (els) => els.map((e) => [e.className, e.querySelector('.msg').textContent]));
    assert.deepEqual(logs, [['log-item error', 'c/gamma – <b>HTTP 404</b>'], ['log-item success', 'Gesichert']]);
    assert.equal(await page.isHidden('#activity-badge'), true);
    await context.close();
  });
});
