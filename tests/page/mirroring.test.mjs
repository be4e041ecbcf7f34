// The drawer's mirroring and Drive section through the real core started from a state file: its rows and
// alerts, the two local switches with their confirmation, the confirmations that replace a state, switching
// the working location, the Drive and add-target dialogs, the optimistic step and hostile texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, useBridge, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const G = 1024 ** 3;
const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const account = (forge, host, login) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [] });
const GH = account('github', 'github.com', 'octo');
const GL = account('gitlab', 'gitlab.com', 'tanuki');
const GH2 = account('github', 'github.com', 'spare');
const driveAcc = (id, email, usage, extra = {}) => ({ id, email, name: null, quotaLimit: 100 * G, quotaUsage: usage, quotaTrash: 0, ...extra });
const D1 = driveAcc('google:d1', 'ada@example.org', 95 * G);
const D2 = driveAcc('google:d2', 'bob@example.org', 10 * G);
const stored = (name, extra = {}) => ({ id: `octo/${name}`, host: 'github.com', owner: 'octo', name, addedAt: '2026-01-01T00:00:00Z', ...extra });
const target = (id, extra = {}) => ({ id, account: GL.id, namespace: 'backup', name: id, paused: false, status: 'ok', ...extra });
const drive = (id, account, extra = {}) => ({ id, account, keep: 5, releases: false, paused: false, status: 'ok', ...extra });
const refs = (n, prefix) => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`);

// What the section shows, read from the drawer.
const readSection = (page) =>
  page.$eval('#drawer .d-mirror', (s) => {
    const text = (el) => (el ? el.textContent : null);
    const sw = (act) => {
      const el = s.querySelector(`input[data-dact="${act}"]`);
      return el ? { checked: el.checked, disabled: el.disabled } : null;
    };
    return {
      aside: text(s.querySelector('.section-head .aside')),
      stop: text(s.querySelector('.stopbox b')),
      stopActs: [...s.querySelectorAll('.stopbox [data-mact]')].map((b) => b.dataset.mact),
      lost: text(s.querySelector('.stopbox .refs')),
      stopNote: text(s.querySelector('.stopbox .note')),
      targets: [...s.querySelectorAll('[data-tid]')].map((m) => ({
        id: m.dataset.tid,
        cls: m.className.replace(/^mt /, ''),
        sub: text(m.querySelector('.mt-s')),
        attn: m.querySelector('.mt-attn') ? [...m.querySelectorAll('.mt-attn [data-mact]')].map((b) => b.dataset.mact) : null,
        refs: text(m.querySelector('.mt-attn .refs')),
        menuOff: m.querySelector('[data-mact="menu"]').disabled,
      })),
      drives: [...s.querySelectorAll('[data-did]')].map((m) => ({
        id: m.dataset.did,
        sub: text(m.querySelector('.mt-s')),
        note: text(m.querySelector('.note')),
        keep: m.querySelector('.chip.gd').getAttribute('title'),
        open: !!m.querySelector('[data-dact="open"]'),
      })),
      local: sw('local-copy'),
      localSub: text(s.querySelector('.mt.local .mt-s')),
      noLocal: sw('no-local'),
      noLocalSub: text(s.querySelector('.mt.nolocal .mt-s')),
      buttons: [...s.querySelectorAll('.mt-actions button')].map((b) => b.dataset.mact || 'drive-' + b.dataset.dact),
    };
  });

// The row menu of a repository, opened as a right click does, wherever the drawer lies.
const rowMenu = (page, id) =>
  page.$eval(`.row[data-id="${id}"]`, (row) => row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 80, clientY: 80 })));

// Opens the drawer of a repository and waits for its section.
async function openSection(page, id) {
  await page.evaluate((x) => window.__page.openDrawer(x), id);
  await page.waitForSelector(`#drawer[data-id="${id}"] .d-mirror`);
  return readSection(page);
}

const fixtureRepos = [
  stored('missing', { targets: [target('t1')], mirror: { sourceStatus: 'missing', sourceText: 'Nicht gefunden (404).' } }),
  stored('missing-bare', { mirror: { sourceStatus: 'missing', sourceText: 'Nicht gefunden (404).' }, localCopy: true }),
  stored('rewound', { targets: [target('t1')], mirror: { sourceStatus: 'rewound', sourceText: 'main zurückgesetzt', lostRefs: refs(9, 'refs/heads/b') } }),
  stored('shrunk', { targets: [target('t1')], mirror: { sourceStatus: 'shrunk', sourceText: '40 % weg', lostRefs: refs(3, 'refs/tags/v') } }),
  stored('attn', {
    targets: [
      target('newer', { status: 'attention', attention: 'newer', attentionRefs: ['refs/heads/main'] }),
      target('occupied', { status: 'attention', attention: 'occupied' }),
      target('diverged', { status: 'attention', attention: 'diverged', attentionRefs: refs(7, 'refs/heads/x') }),
    ],
  }),
  stored('paused', { targets: [target('t1', { paused: true })], drive: [drive('g1', D2.id, { paused: true })] }),
  stored('drives', {
    targets: [target('t1', { status: 'error', statusText: 'Zugriff verweigert', lastOk: '2026-01-01T00:00:00Z' })],
    drive: [
      drive('g1', D1.id, { lastOk: '2026-01-01T00:00:00Z', bundles: 1, bytes: 2048, keep: 7, releases: true, folderId: 'F1' }),
      drive('g2', D2.id, { status: '', bundles: 3 }),
    ],
  }),
  stored('full', { drive: [drive('g1', D1.id, { status: 'error', statusText: 'Google Drive ist VOLL.' }), drive('g2', D2.id, { paused: true })] }),
];

describe('mirroring section', () => {
  const env = useBridge();

  test('a paused target says so and keeps what it last knew', async () => {
    const ok = '2026-01-01T00:00:00Z';
    // target record → the line under it
    const mirrors = [
      [{}, /^Pausiert$/],
      [{ lastOk: ok }, /^Pausiert · Zuletzt gleich .+$/],
      [{ status: 'error', statusText: 'Zugriff verweigert', lastOk: ok }, /^Pausiert · Zugriff verweigert$/],
      [{ status: '' }, /^Pausiert$/],
    ];
    const drives = [
      [{}, /^Pausiert$/],
      [{ status: 'error', statusText: 'Google Drive ist voll: noch 19,1 MB frei.' }, /^Pausiert · Google Drive ist voll: noch 19,1 MB frei\.$/],
      [{ lastOk: ok, bundles: 2 }, /^Pausiert · Zuletzt gesichert .+ · 2 Stände$/],
    ];
    await env.bridge.state({
      settings: { accounts: [GH, GL], driveAccounts: [D1, D2] },
      repos: [stored('held', {
        targets: mirrors.map(([extra], i) => target(`t${i}`, { paused: true, ...extra })),
        drive: drives.map(([extra], i) => drive(`g${i}`, D2.id, { paused: true, ...extra })),
      })],
    }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    const section = await openSection(page, 'octo/held');
    section.targets.forEach((x, i) => assert.match(x.sub, mirrors[i][1], JSON.stringify(mirrors[i][0])));
    section.drives.forEach((x, i) => assert.match(x.sub, drives[i][1], JSON.stringify(drives[i][0])));
    assert.equal(section.targets.length + section.drives.length, mirrors.length + drives.length);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the section fixture table', async () => {
    await env.bridge.state({ settings: { accounts: [GH, GL], driveAccounts: [D1, D2] }, repos: fixtureRepos }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    const missing = await openSection(page, 'octo/missing');
    assert.equal(missing.stop, 'Arbeitsort nicht erreichbar');
    assert.deepEqual(missing.stopActs, ['restore', 'switch-pick']);
    assert.deepEqual(missing.buttons, ['add', 'drive-add', 'now', 'clone']);
    const bare = await openSection(page, 'octo/missing-bare');
    assert.deepEqual(bare.stopActs, ['restore']);
    assert.deepEqual(bare.buttons, ['add', 'drive-add', 'clone'], 'no "Jetzt spiegeln" without mirror targets');
    assert.deepEqual([bare.local, bare.localSub], [{ checked: true, disabled: false }, 'Wird gerade angelegt …']);
    assert.deepEqual(bare.noLocal, { checked: false, disabled: true });

    const rewound = await openSection(page, 'octo/rewound');
    assert.equal(rewound.stop, 'Arbeitsort ist auf einen älteren Stand gesprungen');
    assert.deepEqual(rewound.stopActs, ['open-src', 'restore', 'accept-loss']);
    assert.equal(rewound.lost, refs(8, 'refs/heads/b').join(', ') + ' …');
    assert.equal(rewound.stopNote, 'Bis du entscheidest, behalten alle Sicherungen den neueren Stand.');
    const shrunk = await openSection(page, 'octo/shrunk');
    assert.equal(shrunk.stop, 'Am Arbeitsort fehlt plötzlich viel');
    assert.deepEqual(shrunk.stopActs, ['open-src', 'restore', 'accept-loss']);
    assert.equal(shrunk.lost, 'refs/tags/v1, refs/tags/v2, refs/tags/v3');
    // The active target forces the local copy and allows nothing on this PC.
    assert.deepEqual(shrunk.local, { checked: true, disabled: true });
    assert.equal(shrunk.localSub, 'Immer an, solange gesichert wird – daraus stellt Kestrin alles wieder her.');
    assert.deepEqual(shrunk.noLocal, { checked: false, disabled: false });

    const attn = await openSection(page, 'octo/attn');
    assert.equal(attn.stop, null);
    assert.deepEqual(attn.targets.map((x) => [x.id, x.cls, x.sub, x.attn]), [
      ['newer', 'attention', 'Braucht dich', ['open', 'adopt']],
      ['occupied', 'attention', 'Braucht dich', ['open', 'overwrite']],
      ['diverged', 'attention', 'Braucht dich', ['open', 'overwrite']],
    ]);
    assert.deepEqual(attn.targets.map((x) => x.refs), ['heads/main', null, refs(6, 'heads/x').join(', ') + ' …']);

    // Every target paused: the copy is free to switch, nothing on this PC is not.
    const paused = await openSection(page, 'octo/paused');
    assert.deepEqual([paused.local, paused.noLocal], [{ checked: false, disabled: false }, { checked: false, disabled: true }]);
    assert.equal(paused.noLocalSub, 'Geht, sobald eine Sicherung auf einem Konto oder auf Google Drive eingerichtet ist.');
    assert.equal(paused.targets[0].cls, 'paused');

    const drives = await openSection(page, 'octo/drives');
    assert.equal(drives.targets[0].sub, 'Zugriff verweigert');
    assert.match(drives.drives[0].sub, /^Zuletzt gesichert .+ · 1 Stand · 2 KB$/);
    assert.match(drives.drives[0].note, /^Drive fast voll: 95 GB von 100 GB belegt\. Bald Platz schaffen, sonst stoppen die Sicherungen\.$/);
    assert.equal(drives.drives[0].keep, 'behält 7 · mit Releases');
    assert.equal(drives.drives[0].open, true);
    assert.deepEqual([drives.drives[1].sub, drives.drives[1].note, drives.drives[1].open], ['Wartet auf den ersten Lauf · 3 Stände', null, false]);
    const full = await openSection(page, 'octo/full');
    assert.deepEqual(full.drives.map((x) => [x.sub, x.note]), [['Google Drive ist VOLL.', null], ['Pausiert', null]]);

    // The row chips over the target states.
    const chip = (id) => page.$eval(`.row[data-id="${id}"] .chip.mirror`, (c) => [c.className, c.textContent, c.title]);
    assert.deepEqual(await chip('octo/attn'), ['chip mirror warn', '3', [
      'tanuki · GitLab: backup/newer – Braucht dich', 'tanuki · GitLab: backup/occupied – Braucht dich', 'tanuki · GitLab: backup/diverged – Braucht dich'].join('\n')]);
    assert.deepEqual(await chip('octo/drives'), ['chip mirror err', '3', [
      'tanuki · GitLab: backup/t1 – Fehler', 'Google Drive: ada@example.org – Gleich', 'Google Drive: bob@example.org – Noch nicht gespiegelt'].join('\n')]);
    assert.deepEqual((await chip('octo/paused')).slice(0, 2), ['chip mirror', '2']);
    assert.equal(await page.$('.row[data-id="octo/missing-bare"] .chip.mirror'), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without a local copy a stop offers the switch to a backup, and the banner names the working location', async () => {
    const d = 45;
    const gone = (name, status, extra = {}) =>
      stored(name, { noLocal: true, targets: [target('t1')], mirror: { sourceStatus: status, sourceText: 'Stopp', lostRefs: ['heads/main'] }, ...extra });
    await env.bridge.state({
      settings: { accounts: [GH, GL], rescueDays: d },
      repos: [
        gone('nl-missing', 'missing'),
        gone('nl-rewound', 'rewound'),
        gone('nl-shrunk', 'shrunk', { targets: [target('t1', { status: 'attention', attention: 'diverged', attentionRefs: ['refs/heads/main'] })] }),
        gone('nl-alone', 'rewound', { targets: [], drive: [drive('g1', D1.id)] }),
      ],
    }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    const primary = () => page.$$eval('#drawer .stopbox .btn-primary', (b) => b.map((x) => x.dataset.mact));
    for (const [id, acts, note] of [
      ['octo/nl-missing', ['switch-pick'], null],
      ['octo/nl-rewound', ['open-src', 'switch-pick', 'accept-loss'], 'Bis du entscheidest, behalten alle Sicherungen den neueren Stand.'],
      ['octo/nl-shrunk', ['open-src', 'switch-pick', 'accept-loss'], 'Auch beim Übernehmen bleibt alles Gelöschte auf den Sicherungen.'],
      ['octo/nl-alone', ['open-src', 'accept-loss'], 'Bis du entscheidest, behalten alle Sicherungen den neueren Stand.'],
    ]) {
      const section = await openSection(page, id);
      assert.deepEqual(section.stopActs, acts, id);
      assert.equal(section.stopNote, note, id);
      assert.deepEqual(await primary(), acts.includes('switch-pick') ? ['switch-pick'] : [], id);
    }
    // A backup's differing state stays on the backup; no copy holds it.
    const shrunk = await openSection(page, 'octo/nl-shrunk');
    assert.deepEqual(shrunk.targets[0].attn, ['open', 'overwrite']);
    assert.equal(await page.textContent('#drawer .mt-attn .note'), 'Kestrin hat an der Sicherung nichts verändert – ihr abweichender Stand bleibt dort.');
    // The switch picks among the backups, as at a gone working location.
    await openSection(page, 'octo/nl-rewound');
    await page.click('#drawer .stopbox [data-mact="switch-pick"]');
    await page.click('#menu button:has-text("GitLab · backup/t1")');
    await page.waitForSelector('#modal h3:has-text("Arbeitsort wechseln?")');
    await page.click('#modal [data-close]');
    // Taking it over says where the newer state stays without a copy.
    await page.click('#drawer .stopbox [data-mact="accept-loss"]');
    await page.waitForSelector('#modal [data-checked]');
    assert.equal(await page.textContent('#modal .modal-body p'),
      'Die Sicherungen bekommen dann den jetzigen Stand des Arbeitsorts – auch wo dort etwas fehlt oder älter ist. ' +
      `Der bisherige, neuere Stand bleibt auf den Sicherungen selbst: Gelöschtes bleibt dort, Ersetztes wird dort gerettet (${d} Tage). ` +
      'Nimmt eine Sicherung das nicht an, wird sie nicht überschrieben.');
    await page.click('#modal [data-close]');
    assert.deepEqual(await cmds(env.bridge, 'resolve_attention'), []);
    assert.equal(await page.textContent('#hero-title'), '4 Arbeitsorte brauchen dich');
    assert.equal(await page.textContent('#hero-sub'), 'Nichts wurde überschrieben. Öffne das Repository, um zu entscheiden.');
    const { page: en, context: enContext } = await openPage(env.browser, env.bridge, { locale: 'en-GB' });
    await en.waitForSelector('#hero-title:has-text("4 working locations need you")');
    await openSection(en, 'octo/nl-rewound');
    await en.click('#drawer .stopbox [data-mact="accept-loss"]');
    await en.waitForSelector('#modal [data-checked]');
    assert.match(await en.textContent('#modal .modal-body p'), /The previous, newer state stays on the backups themselves: what is deleted stays there, what is replaced is rescued there \(45 days\)\./);
    assert.deepEqual(errors, []);
    await enContext.close();
    await context.close();
  });

  test('confirmNoLocal: cancel sends nothing, the delete box waits for the backups, answers and failures', async () => {
    const ready = stored('ready', { targets: [target('t1')] });
    const behind = stored('behind', { targets: [target('t1', { status: 'pending' })] });
    await env.bridge.state({ settings: { accounts: [GH, GL] }, repos: [ready, behind] }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    const sw = '#drawer input[data-dact="no-local"]';
    const flip = () => page.click('#drawer .mt.nolocal .switch');

    await openSection(page, 'octo/behind');
    await flip();
    await page.waitForSelector('#modal [data-delete]');
    assert.equal(await page.isChecked('#modal [data-delete]'), false);
    assert.equal(await page.isDisabled('#modal [data-delete]'), true);
    assert.equal(await page.textContent('#modal .note'), 'Löschen geht erst, wenn alle Sicherungen auf dem neuesten Stand sind.');
    // Not switched while it asks, so neither a cancel nor another dialog in its place leaves the switch on.
    assert.equal(await page.isChecked(sw), false);
    await page.click('#modal [data-close]');
    assert.equal(await page.isChecked(sw), false);
    await flip();
    await page.waitForSelector('#modal [data-delete]');
    await page.evaluate(() => window.__page.modal({ html: '<p id="other">Andere Frage</p>' }));
    assert.equal(await page.isChecked(sw), false);
    await page.evaluate(() => window.__page.closeModal());
    assert.deepEqual(await cmds(env.bridge, 'set_no_local'), []);

    await openSection(page, 'octo/ready');
    await flip();
    await page.waitForSelector('#modal [data-delete]');
    assert.equal(await page.isChecked('#modal [data-delete]'), false);
    assert.equal(await page.isDisabled('#modal [data-delete]'), false);
    assert.equal(await page.$('#modal .note'), null);
    // A refusal keeps the dialog open; the ticked box goes along as deleteLocal.
    await env.bridge.script('set_no_local', { error: 'Das Repository wird gerade bearbeitet – bitte kurz warten.' });
    await page.check('#modal [data-delete]');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.error:has-text("gerade bearbeitet")');
    assert.equal(await page.isVisible('#modal [data-delete]'), true);
    // The core itself answers the empty text when nothing was deleted.
    await env.bridge.script('set_no_local', { value: '' });
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Nichts auf diesem PC – ab jetzt nur in den Sicherungen.")');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    assert.deepEqual(await cmds(env.bridge, 'set_no_local'), [
      { id: 'octo/ready', on: true, deleteLocal: true }, { id: 'octo/ready', on: true, deleteLocal: true }]);

    // Switching off asks nothing; a failure puts the switch back on.
    await env.bridge.script('set_no_local', { error: 'Nein.' });
    await page.evaluate(() => {
      const r = window.__page.state.repos.get('octo/ready');
      window.__page.upsert({ ...r, noLocal: true });
    });
    await waitFor(async () => page.isChecked(sw));
    await flip();
    await page.waitForSelector('.toast.error:has-text("Nein.")');
    await waitFor(async () => page.isChecked(sw));
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    assert.deepEqual((await cmds(env.bridge, 'set_no_local')).at(-1), { id: 'octo/ready', on: false, deleteLocal: false });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the real core switches nothing on this PC on and answers the fallback', async () => {
    await env.bridge.state({ settings: { accounts: [GH, GL] }, repos: [stored('ready', { targets: [target('t1')] })] }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/ready');
    await page.click('#drawer .mt.nolocal .switch');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Nichts auf diesem PC – ab jetzt nur in den Sicherungen.")');
    await page.waitForSelector('#drawer .mt.nolocal.on');
    assert.equal(await page.$('#drawer .mt.local'), null, 'the local copy row leaves with the mode on');
    await context.close();
  });

  test('the checkbox confirmations wait for the tick and resolve with the target or none', async () => {
    const d = 123;
    await env.bridge.state({
      settings: { accounts: [GH, GL], rescueDays: d },
      repos: [stored('attn', { targets: [target('div', { status: 'attention', attention: 'diverged' })], mirror: { sourceStatus: 'shrunk', sourceText: 'weg' } })],
    }, { backups: true });
    await env.bridge.script('resolve_attention', { value: null });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/attn');
    for (const [act, title, button, want] of [
      ['[data-tid="div"] [data-mact="overwrite"]', 'Sicherung überschreiben?', 'Überschreiben', { id: 'octo/attn', target: 'div', action: 'overwrite' }],
      ['.stopbox [data-mact="accept-loss"]', 'Älteren Stand übernehmen?', 'Übernehmen', { id: 'octo/attn', target: null, action: 'accept_loss' }],
    ]) {
      await page.click(`#drawer ${act}`);
      await page.waitForSelector('#modal [data-checked]');
      assert.equal(await page.textContent('#modal h3'), title);
      assert.ok((await page.textContent('#modal .modal-body p')).includes(`(${d} Tage)`));
      assert.equal(await page.textContent('#modal [data-ok]'), button);
      assert.equal(await page.isDisabled('#modal [data-ok]'), true);
      // Even a click forced onto the disabled button does nothing.
      await page.$eval('#modal [data-ok]', (b) => { b.disabled = false; b.click(); });
      assert.equal(await page.evaluate(() => window.__page.modalOpen()), true);
      await page.$eval('#modal [data-ok]', (b) => { b.disabled = true; });
      await page.check('#modal [data-checked]');
      await page.click('#modal [data-ok]');
      await page.waitForSelector('.toast.success:has-text("Erledigt.")');
      assert.deepEqual((await cmds(env.bridge, 'resolve_attention')).at(-1), want);
      await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((x) => x.remove()));
    }
    assert.equal((await cmds(env.bridge, 'resolve_attention')).length, 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('confirmSwitch shows each failure in its one box and closes on success', async () => {
    await env.bridge.state({ settings: { accounts: [GH, GL] }, repos: [stored('sw', { targets: [target('t1')], mirror: { sourceStatus: 'missing', sourceText: 'weg' } })] }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/sw');
    await page.click('#drawer [data-mact="switch-pick"]');
    await page.click('#menu button:has-text("GitLab · backup/t1")');
    await page.waitForSelector('#modal h3:has-text("Arbeitsort wechseln?")');
    assert.match(await page.textContent('#modal .modal-body p'), /^Ab jetzt entsteht Neues auf GitLab · backup\/t1\. Der bisherige Arbeitsort GitHub · octo\/sw wird/);
    for (const text of ['Erster Fehler.', 'Zweiter Fehler.']) {
      await env.bridge.script('switch_workplace', { error: text });
      await page.click('#modal [data-ok]');
      await page.waitForSelector(`#modal .switch-error:has-text("${text}")`);
      assert.equal(await page.locator('#modal .switch-error .errbox').count(), 1);
      assert.equal(await page.textContent('#modal [data-ok]'), 'Wechseln');
    }
    assert.equal(await page.locator('.toast.error').count(), 0, 'the switch reports in its dialog only');
    await env.bridge.script('switch_workplace', { value: null, delayMs: 300 });
    await page.click('#modal [data-ok]');
    await page.waitForSelector('#modal [data-ok]:has-text("Vergleiche …")');
    await page.waitForSelector('.toast.success:has-text("Arbeitsort gewechselt.")');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    assert.deepEqual((await cmds(env.bridge, 'switch_workplace')).at(-1), { id: 'octo/sw', target: 't1' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the Drive dialog: keep choices, free accounts, none free, the release hint', async () => {
    await env.bridge.state({
      settings: { accounts: [GH], driveAccounts: [D1, D2] },
      repos: [
        stored('one', { drive: [drive('g1', D1.id, { keep: 7, releases: false })] }),
        stored('both', { drive: [drive('g1', D1.id), drive('g2', D2.id)], rel: { backup: true } }),
      ],
    }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    assert.deepEqual(await page.evaluate(() => [window.__page.keepChoices(7), window.__page.keepChoices(5)]), [[3, 5, 7, 10, 20], [3, 5, 10, 20]]);
    await openSection(page, 'octo/one');
    await page.click('#drawer [data-did="g1"] [data-dact="menu"]');
    await page.click('#menu button:has-text("Einstellungen …")');
    await page.waitForSelector('#modal [data-keep]');
    assert.deepEqual(await page.$$eval('#modal [data-keep]', (bs) => bs.map((b) => [b.textContent, b.classList.contains('active')])),
      [['3', false], ['5', false], ['7', true], ['10', false], ['20', false]]);
    assert.equal(await page.isChecked('#modal [data-df="releases"]'), false);
    assert.match(await page.textContent('#modal .modal-body > p.muted'), /^Dafür unten bei Releases „Auf diesem PC sichern“ einschalten/);
    assert.equal(await page.evaluate(() => document.activeElement.matches('#modal [data-ok]')), true);
    await env.bridge.script('set_drive_target', { value: null });
    await page.click('#modal [data-keep="10"]');
    await page.click('#modal [data-ok]');
    await waitFor(async () => !(await page.evaluate(() => window.__page.modalOpen())));
    assert.deepEqual(await cmds(env.bridge, 'set_drive_target'), [{ id: 'octo/one', target: 'g1', keep: 10, releases: false, paused: false }]);

    // A new target: only the free account, five kept, releases on.
    await page.click('#drawer [data-dact="add"]');
    await page.waitForSelector('#modal [data-df="account"]');
    assert.deepEqual(await page.$$eval('#modal [data-df="account"] option', (os) => os.map((o) => [o.value, o.textContent])), [[D2.id, D2.email]]);
    assert.equal(await page.getAttribute('#modal [data-keep].active', 'data-keep'), '5');
    assert.equal(await page.isChecked('#modal [data-df="releases"]'), true);
    await env.bridge.script('add_drive_target', { value: null });
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Drive-Sicherung angelegt – Kestrin lädt jetzt hoch.")');
    assert.deepEqual(await cmds(env.bridge, 'add_drive_target'), [{ id: 'octo/one', account: D2.id, keep: 5, releases: true }]);

    await openSection(page, 'octo/both');
    await page.click('#drawer [data-dact="add"]');
    await page.waitForSelector('.toast.info:has-text("Dieses Repository wird schon auf jedes verbundene Google-Konto gesichert.")');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    await page.evaluate(() => window.__page.openDriveDialog('octo/both', window.__page.state.repos.get('octo/both').drive[0]));
    assert.match(await page.textContent('#modal .modal-body > p.muted'), /^Was Kestrin im Abschnitt Releases auf diesem PC sichert, kommt mit\./);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('no accounts: both dialogs point to the accounts tab', async () => {
    await env.bridge.state({ settings: {}, repos: [stored('bare')] }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/bare');
    for (const [act, text] of [['[data-mact="add"]', 'Zuerst ein Konto verbinden.'], ['[data-dact="add"]', 'Zuerst ein Google-Konto verbinden.']]) {
      await page.click(`#drawer ${act}`);
      await page.click(`.toast.info:has-text("${text}") button:has-text("Konten")`);
      await page.waitForSelector('.settings-page[data-page="github"]');
      await page.evaluate(() => window.__page.closeModal());
    }
    await context.close();
  });

  test('the add-target dialog: preselection, trimmed fields or null, mirrorNow without targets', async () => {
    const GLself = account('gitlab', 'gitlab.example.org', 'self');
    const got = await (async () => {
      await env.bridge.state({ settings: { accounts: [GH] }, repos: [] }, { backups: true });
      const { page, context } = await openPage(env.browser, env.bridge);
      // accounts, targets' accounts, repository host → the preselected account
      const cases = [
        [[GH, GL, GH2], [], 'github.com', GL.id],
        [[GH, GL, GLself], [GL.id], 'github.com', GLself.id],
        [[GH, GL], [GL.id], 'github.com', GL.id],
        [[GH, GH2], [], 'github.com', GH.id],
        [[GL, GH], [], 'gitlab.com', GH.id],
        [[], [], 'github.com', null],
      ];
      const out = await page.evaluate((cs) => cs.map(([list, used, host]) =>
        window.__page.targetPreselection({ host, targets: used.map((a) => ({ account: a })) }, list)), cases);
      await context.close();
      return [out, cases.map((c) => c[3])];
    })();
    assert.deepEqual(got[0], got[1]);

    await env.bridge.state({ settings: { accounts: [GH, GL], mirrorPrivate: true }, repos: [stored('plain'), stored('ext', { external: true })] }, { backups: true });
    await env.bridge.script('add_target', { value: null });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    // Without targets, mirror now is the add dialog; the row menu has no "Jetzt spiegeln".
    await page.evaluate(() => window.__page.mirrorNow('octo/plain'));
    await page.waitForSelector('#modal [data-af="account"]');
    assert.deepEqual(await cmds(env.bridge, 'mirror_now'), []);
    assert.equal(await page.inputValue('#modal [data-af="account"]'), GL.id);
    assert.equal(await page.inputValue('#modal [data-af="name"]'), 'plain');
    assert.equal(await page.textContent('#modal .modal-body > p.muted'), 'Fehlt das Repository dort, legt Kestrin es privat an.');
    await page.fill('#modal [data-af="namespace"]', '  team  ');
    await page.fill('#modal [data-af="name"]', '  kopie ');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Sicherung angelegt – Kestrin spiegelt jetzt.")');
    await page.evaluate(() => window.__page.openAddTarget('octo/ext'));
    await page.waitForSelector('#modal [data-af="account"]');
    assert.match(await page.textContent('#modal .modal-body > p.muted'), / Fremdes Repository: In der Beschreibung der Sicherung steht, woher es stammt\.$/);
    await page.fill('#modal [data-af="name"]', '   ');
    await page.selectOption('#modal [data-af="account"]', GH.id);
    await page.click('#modal [data-ok]');
    await waitFor(async () => (await cmds(env.bridge, 'add_target')).length === 2);
    assert.deepEqual(await cmds(env.bridge, 'add_target'), [
      { id: 'octo/plain', account: GL.id, namespace: 'team', name: 'kopie', start: true },
      { id: 'octo/ext', account: GH.id, namespace: null, name: null, start: true },
    ]);
    await rowMenu(page, 'octo/plain');
    const items = await page.$$eval('#menu button .lbl', (ls) => ls.map((l) => l.textContent));
    assert.ok(items.includes('Sicherung hinzufügen …'));
    assert.ok(!items.includes('Jetzt spiegeln'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed mirror_now takes the optimistic step back; the row menu offers it while idle', async () => {
    await env.bridge.state({ settings: { accounts: [GH, GL] }, repos: [stored('m', { targets: [target('t1')] })] }, { backups: true });
    await env.bridge.script('mirror_now', { error: 'Läuft gerade schon.', delayMs: 400 });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/m');
    await page.click('#drawer [data-mact="now"]');
    await page.waitForSelector('#drawer [data-mact="now"]:has-text("Startet …")');
    assert.equal(await page.isDisabled('#drawer [data-mact="now"]'), true);
    await page.waitForSelector('.toast.error:has-text("Läuft gerade schon.")');
    await page.waitForSelector('#drawer [data-mact="now"]:has-text("Jetzt spiegeln")');
    assert.equal(await page.isDisabled('#drawer [data-mact="now"]'), false);
    assert.equal(await page.evaluate(() => window.__page.state.repos.get('octo/m').activity.kind), 'idle');
    // An event that arrives meanwhile stays: the take-back only undoes the page's own step.
    await env.bridge.script('mirror_now', { error: 'Nein.', delayMs: 400 });
    await page.click('#drawer [data-mact="now"]');
    await page.waitForSelector('#drawer [data-mact="now"]:has-text("Startet …")');
    await env.bridge.event('repo-progress', { id: 'octo/m', activity: { kind: 'mirroring', step: 'Hole Stand' } });
    await page.waitForSelector('.toast.error:has-text("Nein.")');
    await page.waitForSelector('#drawer [data-mact="now"]:has-text("Hole Stand")');
    await rowMenu(page, 'octo/m');
    assert.equal(await page.isDisabled('#menu button:has-text("Jetzt spiegeln")'), true);
    await page.evaluate(() => window.__page.hideMenu());
    await env.bridge.event('repo-progress', { id: 'octo/m', activity: { kind: 'idle' } });
    await page.waitForSelector('#drawer [data-mact="now"]:has-text("Jetzt spiegeln")');
    await rowMenu(page, 'octo/m');
    await page.click('#menu button:has-text("Jetzt spiegeln")');
    await waitFor(async () => (await cmds(env.bridge, 'mirror_now')).length === 3);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the menus: history, removals, restore and a working copy', async () => {
    await env.bridge.state({
      settings: { accounts: [GH, GL], driveAccounts: [D2] },
      repos: [stored('menu', { targets: [target('t1')], drive: [drive('g1', D2.id, { folderId: 'F9' })], mirror: { sourceStatus: 'missing', sourceText: 'weg' } })],
    }, { backups: true });
    for (const cmd of ['remove_target', 'remove_drive_target', 'set_target_paused', 'set_drive_target', 'open_url', 'clone_to']) await env.bridge.script(cmd, { value: null });
    await env.bridge.script('restore_source', { error: 'Nicht erreichbar.', delayMs: 300 });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/menu');
    const menu = async (row, label) => {
      await page.click(`#drawer ${row} [data-${row.includes('tid') ? 'mact' : 'dact'}="menu"]`);
      await page.click(`#menu button:has-text("${label}")`);
    };
    await menu('[data-tid="t1"]', 'Verlauf');
    assert.equal(await page.textContent('#modal h3'), 'GitLab · backup/t1');
    assert.equal(await page.textContent('#modal .modal-body'), 'Noch nichts gespiegelt.');
    await page.click('#modal [data-close]');
    await menu('[data-tid="t1"]', 'Pausieren');
    await menu('[data-did="g1"]', 'Pausieren');
    await menu('[data-tid="t1"]', 'Sicherung entfernen …');
    assert.equal(await page.textContent('#modal .modal-body'), 'Kestrin spiegelt nicht mehr nach GitLab · backup/t1.Das Repository auf dem Zielkonto bleibt bestehen – löschen kannst du es dort selbst.');
    await page.click('#modal [data-ok]');
    await waitFor(async () => !(await page.evaluate(() => window.__page.modalOpen())));
    await menu('[data-did="g1"]', 'Drive-Sicherung entfernen …');
    assert.match(await page.textContent('#modal .modal-body'), /^Kestrin sichert octo\/menu nicht mehr nach Google Drive · bob@example\.org\.Die Dateien im Ordner Kestrin\/octo\/menu bleiben/);
    await page.click('#modal [data-ok]');
    await waitFor(async () => !(await page.evaluate(() => window.__page.modalOpen())));
    await page.click('#drawer [data-did="g1"] [data-dact="open"]');
    await waitFor(async () => (await cmds(env.bridge, 'open_url')).length === 1);
    assert.deepEqual(await cmds(env.bridge, 'open_url'), [{ url: 'https://drive.google.com/drive/folders/F9' }]);
    assert.deepEqual(await cmds(env.bridge, 'set_target_paused'), [{ id: 'octo/menu', target: 't1', paused: true }]);
    assert.deepEqual(await cmds(env.bridge, 'set_drive_target'), [{ id: 'octo/menu', target: 'g1', keep: 5, releases: false, paused: true }]);
    assert.deepEqual(await cmds(env.bridge, 'remove_target'), [{ id: 'octo/menu', target: 't1' }]);
    assert.deepEqual(await cmds(env.bridge, 'remove_drive_target'), [{ id: 'octo/menu', target: 'g1' }]);

    // Restore: the button spins while the core works, and comes back with the dialog open on failure.
    await page.click('#drawer .stopbox [data-mact="restore"]');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('#modal [data-ok]:has-text("Spiele zurück …")');
    await page.waitForSelector('.toast.error:has-text("Nicht erreichbar.")');
    await page.waitForSelector('#modal [data-ok]:has-text("Wiederherstellen"):not([disabled])');
    await env.bridge.script('restore_source', { value: null });
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Arbeitsort wiederhergestellt.")');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);

    // A working copy: the hint first, nothing more when the folder dialog was cancelled, the path when not.
    await page.click('#drawer [data-mact="clone"]');
    await page.waitForSelector('.toast.info:has-text("Ordner wählen …")');
    await waitFor(async () => (await cmds(env.bridge, 'clone_to')).length === 1);
    await env.bridge.script('clone_to', { value: '/home/ada/tool' });
    await menu('[data-tid="t1"]', 'Arbeitskopie von hier holen …');
    await page.waitForSelector('.toast.success:has-text("Arbeitskopie liegt in /home/ada/tool")');
    assert.deepEqual(await cmds(env.bridge, 'clone_to'), [{ id: 'octo/menu', target: null }, { id: 'octo/menu', target: 't1' }]);
    assert.equal(await page.locator('.toast.success:has-text("Arbeitskopie")').count(), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('hostile texts show literally through the section, its menus and dialogs', async () => {
    const evil = HOSTILE;
    const evilAcc = { ...GL, login: evil };
    await env.bridge.state({
      settings: { accounts: [GH, evilAcc], driveAccounts: [driveAcc('google:e', evil, 99 * G)] },
      repos: [stored('evil', {
        targets: [target('t1', { account: evilAcc.id, status: 'attention', attention: 'newer', attentionRefs: [evil], statusText: evil, wikiNote: evil,
          history: [{ at: '2026-01-01T00:00:00Z', ok: false, text: evil }] })],
        drive: [drive('g1', 'google:e', { status: 'error', statusText: evil, history: [{ at: '2026-01-01T00:00:00Z', ok: true, text: evil }] })],
        mirror: { sourceStatus: 'rewound', sourceText: evil, lostRefs: [evil] },
        localCopy: true,
      })],
    }, { backups: true });
    await env.bridge.script('switch_workplace', { error: evil });
    await env.bridge.script('adopt_newer', { value: evil });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openSection(page, 'octo/evil');
    const section = await page.textContent('#drawer .d-mirror');
    assert.ok(section.split(evil).length >= 6, section);
    assert.equal(await page.getAttribute('.row[data-id="octo/evil"] .chip.mirror', 'title'), [`${evil} · GitLab: backup/t1 – Braucht dich`, `Google Drive: ${evil} – Fehler`].join('\n'));
    await page.click('#drawer [data-tid="t1"] [data-mact="adopt"]');
    await page.waitForSelector('.toast.success');
    assert.equal(await page.textContent('.toast.success .msg'), evil);
    await page.click('#drawer [data-tid="t1"] [data-mact="menu"]');
    await page.click('#menu button:has-text("Verlauf")');
    await page.waitForSelector('#modal .hist-row');
    assert.equal(await page.textContent('#modal .hist-text'), evil);
    await page.evaluate(() => window.__page.closeModal());
    await page.click('#drawer [data-did="g1"] [data-dact="menu"]');
    await page.click('#menu button:has-text("Verlauf")');
    await page.waitForSelector('#modal .hist-row');
    assert.equal(await page.textContent('#modal h3'), `Google Drive · ${evil}`);
    await page.evaluate(() => window.__page.closeModal());
    await page.evaluate(() => window.__page.confirmSwitch('octo/evil', 't1'));
    await page.click('#modal [data-ok]');
    await page.waitForSelector('#modal .switch-error .errbox');
    assert.equal(await page.textContent('#modal .switch-error'), evil);
    await page.evaluate(() => window.__page.closeModal());
    await page.evaluate(() => window.__page.openAddTarget('octo/evil'));
    assert.ok((await page.textContent('#modal [data-af="account"]')).includes(evil));
    await page.evaluate(() => window.__page.closeModal());
    assert.equal(await page.locator('#drawer img:not(.avatar img), #modal img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('mirroring end to end', () => {
  const env = useBridge();

  test('a backup on a second account, added from the drawer, is in sync after its mirror job', async () => {
    await env.bridge.account({ token: 'glpat-e2e', login: 'tanuki', forge: 'gitlab' });
    await env.bridge.git({ host: 'gitlab.com', login: 'tanuki' });
    const { commit } = await env.bridge.git({ path: 'octo/tool' });
    await env.bridge.state({ settings: {}, repos: [stored('tool')] }, { backups: true });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate(async () => {
      const p = window.__page;
      await p.call('account_connect', { forge: 'gitlab', host: 'gitlab.com', token: 'glpat-e2e' });
      p.applySnapshot(await p.call('get_snapshot'));
    });
    await openSection(page, 'octo/tool');
    await page.click('#drawer [data-mact="add"]');
    await page.waitForSelector('#modal [data-af="account"]');
    assert.equal(await page.inputValue('#modal [data-af="account"]'), 'gitlab.com:tanuki');
    await page.click('#modal [data-ok]');
    await page.waitForSelector('.toast.success:has-text("Sicherung angelegt – Kestrin spiegelt jetzt.")');
    // The mirror job creates the project on the target account and pushes; the row then says "Gleich".
    await page.waitForSelector('#drawer .mt.ok[data-tid]', { timeout: 60000 });
    assert.match(await page.getAttribute('.row[data-id="octo/tool"] .chip.mirror', 'title'), /^tanuki · GitLab: tanuki\/tool – Gleich$/);
    assert.equal(await page.getAttribute('.row[data-id="octo/tool"] .chip.mirror', 'class'), 'chip mirror ok');
    assert.equal(await env.bridge.gitRef('gitlab.com', 'tanuki/tool', 'refs/heads/main'), commit);
    // The local copy is now forced on by the active target.
    assert.deepEqual((await readSection(page)).local, { checked: true, disabled: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
