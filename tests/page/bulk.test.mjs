// Picking several repositories and acting on them at once: the picking rules by click and key, the bulk
// bar, and each bulk action through the real core started from a state file.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, repoView as view, snapshotWith, useBridge, waitFor } from './harness.mjs';

const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const pickedIds = (page) => page.evaluate(() => [...window.__page.state.picked].sort());
const rowsPicked = (page) => page.$$eval('#list .row.picked', (rows) => rows.map((r) => r.dataset.id));
const account = (forge, host, login) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [] });
const GH = account('github', 'github.com', 'octo');
const GL = account('gitlab', 'gitlab.com', 'tanuki');
const stored = (name, extra = {}) => ({ id: `o/${name}`, host: 'github.com', owner: 'o', name, addedAt: '2026-01-01T00:00:00Z', ...extra });
const quiet = { checkOnStartup: false, autoCheck: false, autoAdopt: false };
const SHA = 'c0ffee0000000000000000000000000000000001';

// Picks the rows by Ctrl+click, in this order.
async function pick(page, ids) {
  for (const id of ids) await page.click(`[data-id="${id}"] .c-title`, { modifiers: ['Control'] });
  await waitFor(async () => (await page.evaluate(() => window.__page.state.picked.size)) === ids.length);
}
async function openFromMore(page, label) {
  await page.click('.bulkbar [data-bulk="more"]');
  await page.click(`#menu button:has-text("${label}")`);
}
const toastWith = (page, kind, text) => page.waitForSelector(`.toast.${kind}:has-text("${text}")`, { timeout: 15000 });

describe('picking', () => {
  // r2 and r4 fail, so the error filter shows only those two.
  const ids = ['p/r1', 'p/r2', 'p/r3', 'p/r4', 'p/r5', 'p/r6'];
  const env = useBridge({
    snapshot: () => snapshotWith({}, { repos: ids.map((id, i) => view(id, i === 1 || i === 3 ? { status: 'error', remote: { error: 'kaputt' } } : {})) }),
  });

  test('the picking table by clicks and keys', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.selectOption('#sort', 'name');
    const shift = (id) => page.click(`[data-id="${id}"] .c-status`, { modifiers: ['Shift'] });
    // step, what it does, the picks afterwards
    const steps = [
      ['Shift without an anchor toggles and anchors', () => shift('p/r2'), ['p/r2']],
      ['a second Shift adds the range', () => shift('p/r4'), ['p/r2', 'p/r3', 'p/r4']],
      ['Ctrl toggles and anchors', () => page.click('[data-id="p/r3"] .c-title', { modifiers: ['Control'] }), ['p/r2', 'p/r4']],
      ['a range never unpicks', () => shift('p/r5'), ['p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['picks survive a filter', () => page.click('#filters [data-filter="error"]'), ['p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['a hidden anchor toggles only the clicked row', () => shift('p/r4'), ['p/r2', 'p/r3', 'p/r5']],
      ['"Alle" picks only the visible rows', () => page.click('.bulkbar [data-bulk="all"]'), ['p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['"Keine" unpicks only those', () => page.click('.bulkbar [data-bulk="all"]'), ['p/r3', 'p/r5']],
      ['Ctrl+A with a filter picks the visible rows', () => page.keyboard.press('Control+A'), ['p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['back to all rows', () => page.click('#filters [data-filter="all"]'), ['p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['a plain click while picking toggles', () => page.click('[data-id="p/r1"] .c-title'), ['p/r1', 'p/r2', 'p/r3', 'p/r4', 'p/r5']],
      ['the pick box toggles', async () => {
        await page.hover('[data-id="p/r6"] .c-title');
        await page.click('[data-id="p/r6"] .pick');
      }, ids],
      ['the pick box unpicks', () => page.click('[data-id="p/r6"] .pick'), ids.slice(0, 5)],
    ];
    for (const [name, act, want] of steps) {
      await act();
      await waitFor(async () => JSON.stringify(await pickedIds(page)) === JSON.stringify(want), 5000).catch(() => {});
      assert.deepEqual(await pickedIds(page), want, name);
      const shown = await page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.id));
      assert.deepEqual((await rowsPicked(page)).sort(), want.filter((id) => shown.includes(id)), `${name}: rows`);
    }
    assert.equal(await page.evaluate(() => window.__page.state.drawerId), null, 'no drawer opened while picking');
    // The list drawing ticks the checkboxes, which stay out of the tab order.
    const boxes = await page.$$eval('#list .row [data-pick]', (els) => els.map((b) => [b.closest('.row').dataset.id, b.checked, b.tabIndex]));
    assert.deepEqual(boxes, ids.map((id) => [id, id !== 'p/r6', -1]));
    assert.equal(await page.getAttribute('[data-id="p/r1"] .pick', 'title'), 'Auswählen (Strg+Klick, Umschalt+Klick für einen Bereich)');
    assert.equal((await page.textContent('.bulkbar .count')).replace(/\s+/g, ' '), '5 ausgewählt');
    assert.equal(await page.evaluate(() => document.body.classList.contains('picking')), true);

    // Ctrl+click on a row's update button updates it and picks nothing.
    await env.bridge.script('update_repo', { value: null });
    await page.click('[data-id="p/r6"] [data-act="update"]', { modifiers: ['Control'] });
    await waitFor(async () => (await cmds(env.bridge, 'update_repo')).length === 1);
    assert.deepEqual(await cmds(env.bridge, 'update_repo'), [{ id: 'p/r6', force: false }]);
    assert.deepEqual(await pickedIds(page), ids.slice(0, 5));

    // A repository that leaves the store leaves the selection.
    await env.bridge.event('repo-removed', 'p/r5');
    await waitFor(async () => (await pickedIds(page)).length === 4);
    assert.deepEqual(await pickedIds(page), ids.slice(0, 4));

    await page.keyboard.press('Escape');
    await waitFor(async () => (await pickedIds(page)).length === 0);
    assert.deepEqual(await rowsPicked(page), []);
    assert.equal(await page.evaluate(() => document.body.classList.contains('picking')), false);
    await page.waitForSelector('.bulkbar', { state: 'hidden' });
    // Without picks a plain click opens the drawer again.
    await page.click('[data-id="p/r1"] .c-title');
    await page.waitForSelector('#drawer.open');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a Shift range after the last pick was cleared starts anew; "Aktualisieren" sends one update_many', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.selectOption('#sort', 'name');
    await page.click('[data-id="p/r2"] .c-title', { modifiers: ['Control'] });
    await page.keyboard.press('Escape');
    // The cleared selection has no anchor: Shift toggles the one row.
    await page.click('[data-id="p/r5"] .c-title', { modifiers: ['Shift'] });
    await page.click('[data-id="p/r3"] .c-title', { modifiers: ['Shift'] });
    await waitFor(async () => (await pickedIds(page)).length === 3);
    assert.deepEqual(await pickedIds(page), ['p/r3', 'p/r4', 'p/r5']);
    await env.bridge.script('update_many', { value: null });
    await page.click('.bulkbar [data-bulk="update"]');
    await toastWith(page, 'info', '3 Repositories werden nacheinander aktualisiert …');
    await waitFor(async () => (await cmds(env.bridge, 'update_many')).length === 1);
    // In pick order: the range adds in list order.
    assert.deepEqual(await cmds(env.bridge, 'update_many'), [{ ids: ['p/r5', 'p/r3', 'p/r4'] }]);
    await context.close();
  });
});

// Each of these has a bridge of its own: the jobs its commands start in the core end after the test, and
// their events would reach the next test's page.
describe('bulk actions through the core: one after another', () => {
  const env = useBridge();

  test('one after another: a busy repository is refused and counted, the rest go on; all ok is a success', async () => {
    // o/slow is downloading from the fake forge for as long as the removals take.
    await env.bridge.forgeRepo('o/slow', { slowMs: 12000 });
    await env.bridge.state({ version: 1, settings: quiet, repos: [stored('a'), stored('slow'), stored('c')] }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.selectOption('#sort', 'name');
    await page.evaluate(() => window.__page.call('update_repo', { id: 'o/slow', force: false }));
    await waitFor(async () => (await page.evaluate(() => window.__page.state.repos.get('o/slow').activity.kind)) !== 'idle', 10000);
    await page.keyboard.press('Control+A');
    await openFromMore(page, 'Pausieren');
    await toastWith(page, 'success', '3 von 3 geändert.');
    assert.deepEqual(await cmds(env.bridge, 'set_paused'), ['o/a', 'o/c', 'o/slow'].map((id) => ({ id, paused: true })));
    await waitFor(async () => (await page.$$('#list .row.is-paused')).length === 3);
    // Now all are paused: the menu offers the way back.
    await page.click('.bulkbar [data-bulk="more"]');
    assert.ok(await page.isVisible('#menu button:has-text("Automatisch sichern")'));
    await page.keyboard.press('Escape');

    await openFromMore(page, 'Aus Kestrin entfernen …');
    assert.equal(await page.textContent('.modal h3'), '3 Repositories aus Kestrin entfernen?');
    assert.equal(await page.isChecked('.modal [data-bf="files"]'), false);
    await page.check('.modal [data-bf="files"]');
    await page.click('.modal [data-ok]');
    await toastWith(page, 'info', '2 von 3 geändert.');
    assert.equal(await page.locator('.toast.error').count(), 1);
    assert.equal(await page.textContent('.toast.error .msg'), 'Das Repository wird gerade bearbeitet – bitte kurz warten.');
    assert.deepEqual(await cmds(env.bridge, 'remove_repo'), ['o/a', 'o/c', 'o/slow'].map((id) => ({ id, deleteFiles: true })));
    // The selection is empty although one stayed.
    await waitFor(async () => (await page.$$eval('#list .row', (r) => r.length)) === 1);
    assert.deepEqual(await pickedIds(page), []);
    await page.waitForSelector('.bulkbar', { state: 'hidden' });
    assert.deepEqual(errors, []);
    await context.close();
  });

});

describe('bulk actions through the core: adding backups on an account', () => {
  const env = useBridge();

  test('add a backup: without accounts "Konten"; only picks without a target there are sent; all having one sends none', async () => {
    await env.bridge.state({ version: 1, settings: quiet, repos: [stored('a'), stored('b'), stored('c')] }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.keyboard.press('Control+A');
    await page.click('.bulkbar [data-bulk="target"]');
    await toastWith(page, 'info', 'Zuerst ein Konto verbinden.');
    assert.equal(await page.isVisible('#modal-layer'), false);
    await page.click('.toast.info button:has-text("Konten")');
    await page.waitForSelector('.settings-page[data-page="github"]');
    assert.deepEqual(await cmds(env.bridge, 'add_targets_bulk'), []);
    await context.close();

    await env.bridge.state({
      version: 1,
      settings: { ...quiet, mirrorPrivate: false, accounts: [GH, GL] },
      repos: [stored('a', { targets: [{ id: 't1', account: GL.id, namespace: 'tanuki', name: 'a' }] }), stored('b'), stored('c', { targets: [{ id: 't2', account: GH.id, namespace: 'octo', name: 'c' }] })],
    }, { backups: true });
    const second = await openPage(env.browser, env.bridge);
    const p = second.page;
    await p.keyboard.press('Control+A');
    await p.click('.bulkbar [data-bulk="target"]');
    assert.equal(await p.textContent('.modal h3'), 'Sicherung für 3 Repositories');
    assert.deepEqual(await p.$$eval('.modal [data-bf="account"] option', (os) => os.map((o) => [o.value, o.textContent, o.selected])),
      [[GH.id, 'octo · GitHub', false], [GL.id, 'tanuki · GitLab', true]]);
    assert.match(await p.textContent('.modal-body .muted'), /mit gleicher Sichtbarkeit an\. Gespiegelt wird nacheinander, nicht alle auf einmal\.$/);
    assert.equal(await p.evaluate(() => document.activeElement.dataset.ok !== undefined), true);
    await p.fill('.modal [data-bf="ns"]', '  gruppe  ');
    await p.click('.modal [data-ok]');
    await toastWith(p, 'success', '2 Sicherung(en) angelegt, 1 hatten sie schon – Kestrin spiegelt jetzt nacheinander.');
    assert.deepEqual(await cmds(env.bridge, 'add_targets_bulk'), [{ ids: ['o/b', 'o/c'], account: GL.id, namespace: 'gruppe', start: true }]);

    // The core's answer reached the rows: now every pick has a backup on that account.
    await waitFor(async () => p.evaluate((acc) => ['o/b', 'o/c'].every((id) => (window.__page.state.repos.get(id).targets || []).some((x) => x.account === acc)), GL.id), 10000);
    await p.click('.bulkbar [data-bulk="target"]');
    await p.click('.modal [data-ok]');
    await toastWith(p, 'success', '0 Sicherung(en) angelegt, 3 hatten sie schon.');
    assert.deepEqual((await cmds(env.bridge, 'add_targets_bulk'))[1], { ids: [], account: GL.id, namespace: null, start: true });
    await second.context.close();
  });

});

describe('bulk actions through the core: adding backups on Google Drive', () => {
  const env = useBridge();

  test('Google Drive: only picks without a Drive backup there, keep as a number, the folder text with its brackets', async () => {
    const d = (id, email) => ({ id, email, name: null, photo: null, ownClient: false, quotaUsage: null, quotaLimit: null, quotaTrash: null, rootId: null });
    await env.bridge.state({ version: 1, settings: quiet, repos: [stored('a')] }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.keyboard.press('Control+A');
    await page.click('.bulkbar [data-bulk="drive"]');
    await toastWith(page, 'info', 'Zuerst ein Google-Konto verbinden.');
    assert.ok(await page.isVisible('.toast.info button:has-text("Konten")'));
    await context.close();

    await env.bridge.state({
      version: 1,
      settings: { ...quiet, driveAccounts: [d('d1', 'ada@example.org'), d('d2', 'bob@example.org')] },
      repos: [stored('a', { drive: [{ id: 'x1', account: 'd2', keep: 3, releases: false, paused: false }] }), stored('b'), stored('c', { drive: [{ id: 'x2', account: 'd1', keep: 3, releases: false, paused: false }] })],
    }, { backups: true });
    const second = await openPage(env.browser, env.bridge);
    const p = second.page;
    await p.keyboard.press('Control+A');
    await p.click('.bulkbar [data-bulk="drive"]');
    assert.equal(await p.textContent('.modal h3'), '3 Repositories auf Google Drive sichern');
    assert.match(await p.textContent('.modal-body p'), /\(Ordner Kestrin\/<Besitzer>\/<Name>\)\./);
    assert.equal(await p.$('.modal besitzer, .modal name'), null);
    assert.deepEqual(await p.$$eval('.modal [data-bf="keep"] option', (os) => os.map((o) => [o.value, o.textContent, o.selected])),
      [['3', '3 Stände', false], ['5', '5 Stände', true], ['10', '10 Stände', false], ['20', '20 Stände', false]]);
    assert.equal(await p.isChecked('.modal [data-bf="releases"]'), true);
    await p.selectOption('.modal [data-bf="account"]', 'd2');
    await p.selectOption('.modal [data-bf="keep"]', '10');
    await p.uncheck('.modal [data-bf="releases"]');
    await p.click('.modal [data-ok]');
    await toastWith(p, 'success', '2 Drive-Sicherung(en) angelegt, 1 hatten sie schon – Kestrin lädt jetzt nacheinander hoch.');
    assert.deepEqual(await cmds(env.bridge, 'add_drive_bulk'), [{ ids: ['o/b', 'o/c'], account: 'd2', keep: 10, releases: false }]);
    await second.context.close();
  });

});

describe('bulk actions through the core: nothing on this PC', () => {
  const env = useBridge();

  test('"Nothing on this PC": the ready picks only, deleting only where the backups are up to date', async () => {
    const ok = { status: 'ok', lastRefs: { 'refs/heads/main': SHA } };
    await env.bridge.state({
      version: 1,
      settings: { ...quiet, accounts: [GH] },
      repos: [
        stored('none'),
        stored('insync', { remote: { defaultBranch: 'main', sha: SHA }, targets: [{ id: 't1', account: GH.id, namespace: 'octo', name: 'insync', ...ok }] }),
        stored('paused', { targets: [{ id: 't2', account: GH.id, namespace: 'octo', name: 'paused', paused: true, ...ok }] }),
        stored('behind', { remote: { defaultBranch: 'main', sha: SHA }, drive: [{ id: 'x1', account: 'd1', keep: 3, releases: false, paused: false }] }),
      ],
    }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.selectOption('#sort', 'name');
    await pick(page, ['o/none', 'o/paused']);
    await openFromMore(page, 'Nichts auf diesem PC …');
    assert.equal(await page.textContent('.modal h3'), 'Nichts auf diesem PC – 0 Repositories');
    assert.equal(await page.textContent('.modal-body .muted'), '2 ausgewählte haben noch keine Sicherung auf einem Konto oder auf Google Drive und bleiben, wie sie sind.');
    assert.equal(await page.isDisabled('.modal [data-ok]'), true);
    await page.click('.modal [data-close]');

    await page.keyboard.press('Control+A');
    assert.deepEqual(await page.evaluate(() => window.__page.picked().map((r) => [r.id, r.mirrorStatus])).then((l) => l.sort()),
      [['o/behind', 'pending'], ['o/insync', 'ok'], ['o/none', null], ['o/paused', 'paused']]);
    await openFromMore(page, 'Nichts auf diesem PC …');
    assert.equal(await page.textContent('.modal h3'), 'Nichts auf diesem PC – 2 Repositories');
    assert.equal(await page.isChecked('.modal [data-bf="delete"]'), false);
    const behind = '.modal [data-bf="behind"]';
    assert.equal(await page.isVisible(behind), false);
    await page.check('.modal [data-bf="delete"]');
    assert.equal(await page.textContent(behind), '1 davon behält seine Stände auf diesem PC, bis seine Sicherungen auf dem neuesten Stand sind.');
    assert.equal(await page.isVisible(behind), true);
    await page.click('.modal [data-ok]');
    assert.equal(await page.isVisible('#modal-layer'), false);
    await toastWith(page, 'success', '2 von 2 geändert.');
    const sent = await cmds(env.bridge, 'set_no_local');
    assert.deepEqual(sent.sort((a, b) => a.id.localeCompare(b.id)), [
      { id: 'o/behind', on: true, deleteLocal: false },
      { id: 'o/insync', on: true, deleteLocal: true },
    ]);
    await waitFor(async () => page.evaluate(() => ['o/behind', 'o/insync'].every((id) => window.__page.state.repos.get(id).noLocal)), 10000);
    // Some picked are still on this PC, so the menu offers the dialog; with only those two it offers the way back.
    await page.keyboard.press('Escape');
    await pick(page, ['o/behind', 'o/insync']);
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((el) => el.remove()));
    await openFromMore(page, 'Wieder Stände auf diesem PC');
    await toastWith(page, 'success', '2 von 2 geändert.');
    assert.deepEqual((await cmds(env.bridge, 'set_no_local')).slice(2).map((a) => [a.on, a.deleteLocal]), [[false, false], [false, false]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('counts of one', () => {
  const DRIVE = { id: 'g1', email: 'me@example.org', name: null, photo: null, ownClient: false, quotaUsage: null, quotaLimit: null, quotaTrash: null };
  const target = { id: 't1', account: GL.id, accountLabel: 'tanuki · GitLab', host: 'gitlab.com', path: 'tanuki/r1', paused: false, status: 'pending' };
  const env = useBridge({
    snapshot: () => snapshotWith({ accounts: [GH, GL], driveAccounts: [DRIVE] }, { repos: [view('o/r1', { targets: [target], mirrorStatus: 'pending' }), view('o/r2')] }),
  });

  test('one picked repository is one in every title, note and toast', async () => {
    // picks, page language, what opens it, the text it shows
    const cases = [
      [['o/r1'], 'de-DE', (p) => p.click('.bulkbar [data-bulk="target"]'), '#modal h3', 'Sicherung für 1 Repository'],
      [['o/r1'], 'en-GB', (p) => p.click('.bulkbar [data-bulk="target"]'), '#modal h3', 'Backup for 1 repository'],
      [['o/r1'], 'de-DE', (p) => p.click('.bulkbar [data-bulk="drive"]'), '#modal h3', '1 Repository auf Google Drive sichern'],
      [['o/r1'], 'de-DE', (p) => openFromMore(p, 'Aus Kestrin entfernen …'), '#modal h3', '1 Repository aus Kestrin entfernen?'],
      [['o/r1', 'o/r2'], 'de-DE', (p) => openFromMore(p, 'Nichts auf diesem PC …'), '#modal h3', 'Nichts auf diesem PC – 1 Repository'],
      [['o/r1', 'o/r2'], 'de-DE', (p) => openFromMore(p, 'Nichts auf diesem PC …'), '#modal .modal-body p.muted',
        '1 ausgewähltes hat noch keine Sicherung auf einem Konto oder auf Google Drive und bleibt, wie es ist.'],
      [['o/r1', 'o/r2'], 'en-GB', async (p) => { await openFromMore(p, 'Nothing on this PC …'); await p.check('#modal [data-bf="delete"]'); },
        '#modal [data-bf="behind"]', '1 of them keeps its versions on this PC until its backups are up to date.'],
      [['o/r1'], 'de-DE', (p) => p.click('.bulkbar [data-bulk="update"]'), '.toast.info .msg', '1 Repository wird aktualisiert …'],
    ];
    for (const [ids, locale, open, where, text] of cases) {
      const { page, context, errors } = await openPage(env.browser, env.bridge, { locale });
      await page.waitForSelector('[data-id="o/r2"]');
      await pick(page, ids);
      await open(page);
      await page.waitForSelector(`${where}:visible`);
      assert.equal((await page.textContent(where)).trim(), text);
      assert.deepEqual(errors, [], text);
      await context.close();
    }
  });
});

describe('a nearly full Drive', () => {
  const G = 1024 ** 3;
  const drive = (id, email, used) => ({ id, email, name: null, photo: null, ownClient: false, quotaUsage: used * G, quotaLimit: 100 * G, quotaTrash: 0 });
  const FULL = drive('g1', 'full@example.org', 99);
  const ROOMY = drive('g2', 'roomy@example.org', 50);
  const NOTE = 'Drive fast voll: 99 GB von 100 GB belegt. Bald Platz schaffen, sonst stoppen die Sicherungen.';
  const env = useBridge({
    snapshot: () => snapshotWith({ accounts: [GH], driveAccounts: [FULL, ROOMY] }, { repos: [view('o/r1'), view('o/r2')] }),
  });

  test('is named beside the choice in the Drive dialogs, as the drawer names it', async () => {
    const note = '#modal [data-drive-note]';
    // how the dialog opens, the account chosen in it, whether the note shows
    const cases = [
      ['for several', (p) => pick(p, ['o/r1', 'o/r2']).then(() => p.click('.bulkbar [data-bulk="drive"]')), null, true],
      ['for several, the roomy one chosen', (p) => pick(p, ['o/r1', 'o/r2']).then(() => p.click('.bulkbar [data-bulk="drive"]')), 'g2', false],
      ['for one', (p) => p.evaluate(() => window.__page.openDriveDialog('o/r1')), null, true],
      ['for one, the roomy one chosen', (p) => p.evaluate(() => window.__page.openDriveDialog('o/r1')), 'g2', false],
      ['for one, the roomy one chosen and the full one again', (p) => p.evaluate(() => window.__page.openDriveDialog('o/r1')), ['g2', 'g1'], true],
    ];
    for (const [what, open, choose, shown] of cases) {
      const { page, context, errors } = await openPage(env.browser, env.bridge);
      await page.waitForSelector('[data-id="o/r2"]');
      await open(page);
      await page.waitForSelector('#modal select:is([data-bf="account"], [data-df="account"])');
      for (const id of [choose].flat().filter(Boolean)) {
        await page.selectOption('#modal select:is([data-bf="account"], [data-df="account"])', id);
      }
      assert.equal(await page.isVisible(note), shown, what);
      if (shown) assert.equal(await page.textContent(note), NOTE, what);
      assert.deepEqual(errors, [], what);
      await context.close();
    }
  });
});
