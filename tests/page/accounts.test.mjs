// The accounts tab and its dialogs: the add form and its hosts, connecting through the real core and the fake
// forge, removals with their confirmations, account rules, the Drive block and the owner import.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, useBridge, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const account = (forge, host, login, extra = {}) => ({ id: `${host}:${login.toLowerCase()}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [], ...extra });
const GH = account('github', 'github.com', 'octo');
const GL = account('gitlab', 'gitlab.com', 'tanuki');
const stored = (owner, name, extra = {}) => ({ id: `${owner}/${name}`, host: 'github.com', owner, name, addedAt: '2026-01-01T00:00:00Z', ...extra });
const listed = (name, extra = {}) => ({ name, full_name: `owner/${name}`, description: null, stargazers_count: 3, language: null, fork: false, archived: false, private: false, ...extra });

async function openAccounts(page) {
  await page.evaluate(() => window.__page.openSettings('github'));
  await page.waitForSelector('.settings-page[data-page="github"]');
}
const toastText = (page, kind) => page.textContent(`.toast.${kind} .msg`);
const keyField = '[data-acc="key"]';
const hostField = '[data-acc="host"]';
const focusedAcc = (page) => page.evaluate(() => document.activeElement && document.activeElement.dataset.acc);

describe('account helpers', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  test('tokenUrl and driveQuota', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const urls = await page.evaluate(() => [
      window.__page.tokenUrl('github', ''),
      window.__page.tokenUrl('gitlab', ''),
      window.__page.tokenUrl('gitlab', 'https://gitlab.example.org/'),
    ]);
    assert.deepEqual(urls, [
      'https://github.com/settings/tokens/new?scopes=repo,workflow,read:org&description=Kestrin',
      'https://gitlab.com/-/user_settings/personal_access_tokens?name=Kestrin&scopes=api,write_repository',
      'https://gitlab.example.org/-/user_settings/personal_access_tokens?name=Kestrin&scopes=api,write_repository',
    ]);
    const G = 1024 ** 3;
    const quotas = await page.evaluate((G) => [
      [90 * G, 100 * G, 0], [98 * G, 100 * G, 2 * G], [120 * G, 100 * G, 0], [5, 0, 0], [5, null, 0], [null, 100, 0], [50 * G, 100 * G, null],
    ].map(([u, l, tr]) => window.__page.driveQuota(u, l, tr)), G);
    assert.deepEqual(quotas, [
      { pct: 90, cls: 'warn', text: '90 % belegt', tip: '90 GB von 100 GB belegt' },
      { pct: 98, cls: 'full', text: '98 % belegt', tip: '98 GB von 100 GB belegt · davon 2 GB im Papierkorb' },
      { pct: 100, cls: 'full', text: '100 % belegt', tip: '120 GB von 100 GB belegt' },
      null, null, null,
      { pct: 50, cls: null, text: '50 % belegt', tip: '50 GB von 100 GB belegt' },
    ]);
    await context.close();
  });

  test('the rule dialog preselects by forge and sends the record', async () => {
    const other = account('github', 'github.com', 'second');
    const cases = [
      [[GH, GL], GH.id, GL.id],
      [[GL, GH], GH.id, GL.id],
      [[GH, other], GH.id, other.id],
      [[GL], GL.id, GL.id],
    ];
    const { page, context } = await openPage(env.browser, env.bridge);
    for (const [list, source, target] of cases) {
      assert.deepEqual(await page.evaluate((l) => window.__page.rulePreselection(l), list), { source, target });
    }
    await page.evaluate((s) => window.__page.applySnapshot(s), snapshotWith({ accounts: [GL, GH] }));
    await page.evaluate(() => window.__page.openRuleDialog());
    assert.equal(await page.inputValue('[data-rf="source"]'), GH.id);
    assert.equal(await page.inputValue('[data-rf="target"]'), GL.id);
    assert.deepEqual(await page.$$eval('[data-rf="source"] option', (o) => o.map((x) => x.textContent)), ['tanuki · GitLab', 'octo · GitHub']);
    await env.bridge.script('add_rule', { value: snapshotWith({ accounts: [GL, GH] }) });
    await page.fill('[data-rf="ns"]', '  backups  ');
    await page.check('[data-rk="zip"]');
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.toast.success');
    assert.deepEqual(await cmds(env.bridge, 'add_rule'), [{ rule: {
      sourceAccount: GH.id, targetAccount: GL.id, targetNamespace: 'backups', includeOrgs: false, includeForks: false, includeArchived: true, zip: true,
    } }]);
    // Closing gives the settings back on the accounts tab.
    await page.waitForSelector('.settings-page[data-page="github"]');
    await context.close();
  });
});

describe('add form', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  test('the own server keeps its host, refuses to go anywhere without one and sends the bare host', async () => {
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    assert.equal(await page.isVisible(hostField), false);
    await page.click('[data-accsel="own"]');
    assert.equal(await focusedAcc(page), 'host');
    assert.equal(await page.inputValue(hostField), '');
    await page.fill(hostField, 'gitlab.example.org');
    await page.click('[data-accsel="github"]');
    assert.equal(await page.isVisible(hostField), false);
    await page.click('[data-accsel="own"]');
    assert.equal(await page.inputValue(hostField), 'gitlab.example.org');

    // Without a host neither button goes anywhere: the key is never sent to the public host.
    await page.fill(hostField, '');
    // The paste buttons put the clipboard's text in trimmed, as typing would.
    await page.click('[data-acc="paste-key"]');
    await page.waitForSelector('.toast.info:has-text("Die Zwischenablage enthält keinen Text.")');
    await env.bridge.clipboard('  glpat-secret \n');
    await page.click('[data-acc="paste-key"]');
    await waitFor(async () => (await page.inputValue(keyField)) === 'glpat-secret');
    // Each only moves the focus, and the field says why.
    const hint = '[data-acc-hint]';
    assert.equal(await page.isVisible(hint), false);
    await page.click('[data-acc="open"]');
    assert.equal(await focusedAcc(page), 'host');
    assert.match(await page.textContent(hint), /^Zuerst die Adresse deines GitLab-Servers eingeben/);
    assert.equal(await page.getAttribute(hostField, 'aria-describedby'), await page.getAttribute(hint, 'id'));
    await page.focus(keyField);
    await page.click('[data-acc="connect"]');
    assert.equal(await focusedAcc(page), 'host');
    await page.focus(keyField);
    await page.press(keyField, 'Enter');
    assert.equal(await focusedAcc(page), 'host');
    assert.equal(await page.locator(hint).count(), 1);
    assert.deepEqual(await cmds(env.bridge, 'open_url'), []);
    assert.deepEqual(await cmds(env.bridge, 'account_connect'), []);

    await page.fill(hostField, ' https://gitlab.example.org/ ');
    assert.equal(await page.isVisible(hint), false);
    await page.click('[data-acc="open"]');
    await waitFor(async () => (await cmds(env.bridge, 'open_url')).length === 1);
    assert.deepEqual(await cmds(env.bridge, 'open_url'), [{ url: 'https://gitlab.example.org/-/user_settings/personal_access_tokens?name=Kestrin&scopes=api,write_repository' }]);
    await env.bridge.script('account_connect', { error: 'Nicht erreichbar' });
    await page.click('[data-acc="connect"]');
    await page.waitForSelector('.toast.error');
    assert.deepEqual(await cmds(env.bridge, 'account_connect'), [{ forge: 'gitlab', host: 'gitlab.example.org', token: 'glpat-secret' }]);
    // The refused key and the host stay for another try.
    assert.equal(await page.inputValue(keyField), 'glpat-secret');
    assert.equal(await page.inputValue(hostField), ' https://gitlab.example.org/ ');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('accounts through the core', () => {
  const env = useBridge();

  test('connecting, renewing, a refused key kept over redraws and asked about on close', async () => {
    await env.bridge.state({ settings: {} }, { backups: true });
    await env.bridge.account({ token: 'ghp_first', login: 'octo', name: 'Octo Cat', scopes: 'repo, workflow, read:org' });
    await env.bridge.account({ token: 'ghp_narrow', login: 'narrow', scopes: 'repo' });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    assert.match(await page.textContent('.settings-page'), /Noch kein Konto verbunden\./);
    // An empty field only gets the focus.
    await page.click('[data-acc="connect"]');
    assert.equal(await focusedAcc(page), 'key');

    await page.fill(keyField, 'ghp_first');
    await page.click('[data-acc="connect"]');
    await page.waitForSelector('.toast.success');
    assert.equal(await toastText(page, 'success'), 'Verbunden: octo (GitHub)');
    assert.equal(await page.inputValue(keyField), '');
    assert.match(await page.textContent('[data-account="github.com:octo"]'), /Octo Cat @octo/);

    await page.fill(keyField, 'ghp_first');
    await page.press(keyField, 'Enter');
    await page.waitForSelector('.toast.success:has-text("Schlüssel erneuert.")');
    assert.equal(await page.inputValue(keyField), '');

    await page.fill(keyField, 'ghp_narrow');
    await page.click('[data-acc="connect"]');
    await page.waitForSelector('.toast.success:has-text("Verbunden: narrow (GitHub)")');
    assert.match(await page.textContent('[data-account="github.com:narrow"] .chip.warn'), /Fehlt: workflow$/);

    // Renewing points the form at the account and never fills the key from the store.
    await page.click('[data-accsel="gitlab"]');
    await page.click('[data-account="github.com:octo"] [data-acc="renew"]');
    assert.equal(await page.getAttribute('[data-accsel="github"]', 'class'), 'active');
    assert.equal(await page.inputValue(keyField), '');
    assert.equal(await focusedAcc(page), 'key');

    await page.fill(keyField, 'ghp_wrong');
    await page.click('[data-acc="connect"]');
    await page.waitForSelector('.toast.error');
    assert.equal(await page.inputValue(keyField), 'ghp_wrong');
    await page.click('.settings-nav [data-tab="general"]');
    await page.click('.settings-nav [data-tab="github"]');
    assert.equal(await page.inputValue(keyField), 'ghp_wrong');

    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal h3:has-text("Eingegebenen Zugangsschlüssel verwerfen?")');
    await page.click('.modal [data-close]');
    await page.waitForSelector('.settings-page[data-page="github"]');
    assert.equal(await page.inputValue(keyField), 'ghp_wrong');
    assert.equal(await focusedAcc(page), 'key');
    await page.keyboard.press('Escape');
    await page.click('.modal [data-discard]');
    assert.equal(await page.isVisible('#modal-layer'), false);
    await openAccounts(page);
    assert.equal(await page.inputValue(keyField), '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an account a backup uses stays, a free one goes, and each confirmation returns to the tab', async () => {
    await env.bridge.state({
      settings: { accounts: [GH, GL] },
      repos: [stored('octo', 'tool', { targets: [{ id: 't1', account: GL.id, name: 'tool' }] })],
    }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    await page.click(`[data-account="${GL.id}"] [data-acc="remove"]`);
    await page.waitForSelector('.modal h3:has-text("Konto tanuki entfernen?")');
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.toast.error');
    assert.match(await toastText(page, 'error'), /Sicherungen/);
    assert.equal(await page.textContent('.modal h3'), 'Konto tanuki entfernen?');
    await page.click('.modal [data-close]');
    await page.waitForSelector('.settings-page[data-page="github"]');

    await page.click(`[data-account="${GH.id}"] [data-acc="remove"]`);
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.settings-page[data-page="github"]');
    assert.equal(await page.$(`[data-account="${GH.id}"]`), null);
    assert.notEqual(await page.$(`[data-account="${GL.id}"]`), null);
    await context.close();
  });

  test('rules: the same account twice is refused in the open dialog; removing sends the checkbox', async () => {
    const rule = { id: 'r1', sourceAccount: GH.id, targetAccount: GL.id, targetNamespace: null, includeOrgs: true, includeForks: false, includeArchived: true, zip: false, ignored: [], addedAt: '2026-01-01T00:00:00Z', lastScan: null };
    const rule2 = { ...rule, id: 'r2', targetNamespace: 'archiv', includeOrgs: false, includeArchived: false, sourceAccount: 'github.com:gone' };
    await env.bridge.state({ settings: { accounts: [GH, GL], rules: [rule, rule2] } }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    assert.deepEqual(await page.$$eval('[data-rule] .s-text', (r) => r.map((x) => x.innerText.replace(/\s+/g, ' ').trim())), [
      'octo · GitHub → tanuki · GitLab mit Organisationen, archivierte',
      'github.com:gone → archiv · GitLab Nur eigene Repositories',
    ]);
    await page.click('[data-acc="rule-add"]');
    await page.selectOption('[data-rf="target"]', GH.id);
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.toast.error');
    assert.equal(await toastText(page, 'error'), 'Quelle und Ziel sind dasselbe Konto.');
    assert.equal(await page.textContent('.modal h3'), 'Kontoregel');
    await page.click('.modal [data-close]');
    await page.waitForSelector('.settings-page[data-page="github"]');

    await page.click('[data-rule="r1"] [data-acc="rule-remove"]');
    await page.check('.modal [data-targets]');
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.settings-page[data-page="github"]');
    assert.deepEqual(await cmds(env.bridge, 'remove_rule'), [{ id: 'r1', removeTargets: true }]);
    assert.equal(await page.$('[data-rule="r1"]'), null);
    await context.close();
  });

  test('the Drive block: client rows, a waiting sign-in, and a removal counting its backups', async () => {
    const G = 1024 ** 3;
    // A picture the page can load, so it stays in place to be looked at.
    const drive = { id: 'd1', email: 'ada@example.org', name: 'Ada', photo: `${env.bridge.url}icon.png`, ownClient: true, quotaUsage: 95 * G, quotaLimit: 100 * G, quotaTrash: G, rootId: 'root' };
    const onDrive = (name) => stored('octo', name, { drive: [{ id: `t-${name}`, account: 'd1', keep: 3, releases: false, paused: false }] });
    await env.bridge.state({ settings: { driveAccounts: [drive] }, repos: [onDrive('a'), onDrive('b'), stored('octo', 'c')] }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    const row = '[data-drive="d1"]';
    assert.equal(await page.getAttribute(`${row} img`, 'referrerpolicy'), 'no-referrer');
    assert.match(await page.textContent(row), /Google Drive.*Eigener Zugang.*95 % belegt/);
    assert.equal(await page.getAttribute(`${row} .chip.quota`, 'class'), 'chip quota warn');

    const clientRow = async (info) => {
      await env.bridge.script('google_info', { value: info });
      await page.click('.settings-nav [data-tab="general"]');
      await page.click('.settings-nav [data-tab="github"]');
      await waitFor(async () => {
        const g = await page.evaluate(() => window.__page.state.google);
        return !!g && ['builtin', 'ownId', 'ownComplete'].every((k) => g[k] === info[k]);
      });
      return (await page.innerText('.settings-page [data-client]')).replace(/\s+/g, ' ');
    };
    assert.match(await clientRow({ builtin: true, ownId: 'abcdefghijklmnopqrstuvwxyz', ownComplete: true }), /Aktiv \(abcdefghijklmn…\)/);
    assert.match(await clientRow({ builtin: true, ownId: 'abc', ownComplete: false }), /Das Geheimnis fehlt im Schlüsselbund des Systems – lade die Datei noch einmal\./);
    assert.match(await clientRow({ builtin: false, ownId: null, ownComplete: false }), /Google-Zugang fehlt/);
    assert.equal(await page.isDisabled('[data-acc="drive-connect"]'), true);
    assert.match(await clientRow({ builtin: true, ownId: null, ownComplete: false }), /für Fortgeschrittene/);

    await env.bridge.script('drive_connect', { value: { id: 'd2', email: 'neu@example.org' }, delayMs: 800 });
    await page.click('[data-acc="drive-connect"]');
    await page.waitForSelector('.settings-page :text("Warte auf Google …")');
    await page.click('[data-acc="drive-cancel"]');
    await waitFor(async () => (await cmds(env.bridge, 'drive_cancel')).length === 1);
    await page.waitForSelector('.toast.success:has-text("Google Drive verbunden: neu@example.org")');
    await page.waitForSelector('[data-acc="drive-connect"]');

    await page.click(`${row} [data-acc="drive-remove"]`);
    assert.equal(await page.textContent('.modal h3'), 'ada@example.org entfernen?');
    assert.match(await page.textContent('.modal-body'), /2 Repository-Sicherung\(en\) auf dieses Drive werden dabei entfernt\./);
    await page.click('.modal [data-ok]');
    await page.waitForSelector('.settings-page[data-page="github"]');
    await waitFor(async () => !(await page.$(row)));
    await context.close();
  });
});

describe('owner import', () => {
  const env = useBridge();
  const entries = [
    listed('alpha', { description: 'Erstes Werkzeug', stargazers_count: 1200, language: 'Rust' }),
    listed('beta', { description: 'Zweites' }),
    listed('gamma-fork', { fork: true }),
    listed('delta', { archived: true, description: 'alt' }),
  ];

  test('lists, filters, marks what is backed up and adds the choice', async () => {
    await env.bridge.state({ settings: {}, repos: [stored('owner', 'alpha'), stored('owner', 'beta', { branch: 'dev' })] }, { backups: true });
    await env.bridge.listing({ owner: 'owner', repos: entries });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => { window.__closed = false; window.__page.openOwnerImport('owner', {}).then(() => { window.__closed = true; }); });
    await page.waitForSelector('.owner-item');
    const shown = () => page.$$eval('.owner-item:not([hidden]) .oi-title', (x) => x.map((e) => e.textContent));
    assert.equal(await page.textContent('.imp-head h3'), 'Repositories von owner');
    assert.deepEqual(await shown(), ['alpha', 'beta', 'delta']);
    assert.equal(await page.textContent('[data-imp-count]'), '4 Repositories');
    // Backed up only without a fixed branch.
    assert.equal(await page.isDisabled('[data-k="owner/alpha"] input'), true);
    assert.match(await page.textContent('[data-k="owner/alpha"]'), /Bereits gesichert/);
    assert.doesNotMatch(await page.textContent('[data-k="owner/beta"]'), /Bereits gesichert/);
    assert.match(await page.textContent('[data-k="owner/alpha"] .oi-meta'), /Rust · 1\.200/);

    await page.fill('[data-imp-filter]', 'ZWEIT');
    assert.deepEqual(await shown(), ['beta']);
    await page.fill('[data-imp-filter]', 'owner/d');
    assert.deepEqual(await shown(), ['delta']);
    await page.fill('[data-imp-filter]', 'nichts');
    assert.equal(await page.isVisible('[data-imp-none]'), true);
    await page.fill('[data-imp-filter]', '');
    await page.uncheck('[data-imp-opt="forks"]');
    await page.check('[data-imp-opt="arch"]');
    assert.deepEqual(await shown(), ['alpha', 'beta', 'gamma-fork']);

    await page.click('[data-imp-all]');
    assert.equal(await page.textContent('[data-imp-add]'), '2 hinzufügen');
    await page.click('[data-imp-all]');
    assert.equal(await page.textContent('[data-imp-add]'), 'Hinzufügen');
    assert.equal(await page.isDisabled('[data-imp-add]'), true);
    await page.click('[data-imp-all]');
    await page.click('[data-imp-add]');
    await waitFor(async () => (await cmds(env.bridge, 'add_repos')).length === 1);
    assert.deepEqual(await cmds(env.bridge, 'add_repos'), [{ input: 'https://github.com/owner/beta\nhttps://github.com/owner/gamma-fork' }]);
    assert.equal(await page.evaluate(() => window.__closed), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an owner link in the add field opens its import, and the add flow waits for it', async () => {
    await env.bridge.state({ settings: {} }, { backups: true });
    await env.bridge.listing({ owner: 'owner', repos: entries });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.fill('#add-input', 'https://github.com/owner');
    await page.press('#add-input', 'Enter');
    await page.waitForSelector('.imp-head h3:has-text("Repositories von owner")');
    assert.equal(await page.isDisabled('#add-btn'), true);
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await page.isDisabled('#add-btn')));
    await context.close();
  });

  test('a listing failure shows in the body; a list after closing is dropped', async () => {
    await env.bridge.state({ settings: {} }, { backups: true });
    await env.bridge.listing({ owner: 'nobody', status: 404 });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => { window.__page.openOwnerImport('nobody', {}); });
    await page.waitForSelector('.imp .errbox');
    assert.equal(await page.textContent('.imp .errbox'), '„nobody“ wurde auf github.com nicht gefunden.');
    assert.equal(await page.$('.toast.error'), null);
    await page.keyboard.press('Escape');

    await env.bridge.script('list_owner_repos', { value: [{ name: 'late', fullName: 'x/late', stars: 0 }], delayMs: 400 });
    await page.evaluate(() => { window.__page.openOwnerImport('x', {}); });
    await page.waitForSelector('.imp-loading:has-text("Lade Repositories von x …")');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__page.openRuleDialog());
    await page.waitForTimeout(600);
    assert.equal(await page.$('.owner-item'), null);
    assert.equal(await page.textContent('.modal h3'), 'Kontoregel');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('"Mein Konto" lists the own account, or asks to connect one first', async () => {
    await env.bridge.state({ settings: {} }, { backups: true });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.click('#mine-btn');
    await page.waitForSelector('.toast.info');
    assert.equal(await toastText(page, 'info'), 'Verbinde zuerst dein GitHub- oder GitLab-Konto – dann siehst du hier auch deine privaten Repositories.');
    await page.waitForSelector('.settings-page[data-page="github"]');
    await context.close();

    await env.bridge.state({ settings: { githubToken: 'ghp_mine', githubUser: { login: 'me', name: null, avatarUrl: null }, accounts: [account('github', 'github.com', 'me')] } }, { backups: true });
    await env.bridge.listing({ mine: true, repos: [listed('own', { full_name: 'me/own', private: true }), listed('shared', { full_name: 'team/shared' })] });
    const second = await openPage(env.browser, env.bridge);
    await second.page.click('#mine-btn');
    await second.page.waitForSelector('.owner-item');
    assert.equal(await second.page.textContent('.imp-head h3'), 'Meine Repositories');
    assert.equal(await second.page.innerText('.imp-text'), 'Alle Repositories von @me – auch private. Wähle aus, was gesichert werden soll.');
    assert.deepEqual(await second.page.$$eval('.oi-name', (x) => x.map((e) => e.innerText.replace(/\s+/g, ' ').trim())), ['own Privat', 'team / shared']);
    assert.equal(await second.page.textContent('[data-imp-count]'), '2 Repositories, davon 1 privat');
    await second.context.close();
  });

  test('hostile text from the core and the forge shows literally', async () => {
    const evil = account('github', 'github.com', HOSTILE, { name: HOSTILE, missingScopes: [HOSTILE] });
    const rule = { id: 'r1', sourceAccount: evil.id, targetAccount: 'x', targetNamespace: HOSTILE, includeOrgs: false, includeForks: false, includeArchived: false, zip: false };
    const drive = { id: 'd1', email: HOSTILE, name: HOSTILE, photo: null, quotaUsage: null };
    await env.bridge.snapshot(snapshotWith({ accounts: [evil], rules: [rule], driveAccounts: [drive], githubToken: '••••', githubUser: { login: HOSTILE } }));
    await env.bridge.script('list_my_repos', { value: [{ name: HOSTILE, fullName: `${HOSTILE}/${HOSTILE}`, description: HOSTILE, stars: 1, language: HOSTILE, private: true }] });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await openAccounts(page);
    assert.match(await page.innerText('.settings-page'), new RegExp(HOSTILE.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await page.click(`[data-acc="drive-remove"]`);
    assert.equal(await page.textContent('.modal h3'), `${HOSTILE} entfernen?`);
    await page.click('.modal [data-close]');
    await page.waitForSelector('.settings-page[data-page="github"]');
    await page.evaluate(() => { window.__page.openMyRepos(); });
    await page.waitForSelector('.owner-item');
    assert.equal(await page.textContent('.imp-text strong'), `@${HOSTILE}`);
    assert.match(await page.textContent('.owner-item'), /onerror/);
    await env.bridge.script('list_owner_repos', { error: HOSTILE });
    await page.evaluate((o) => { window.__page.openOwnerImport(o, { host: 'gitlab.com' }); }, HOSTILE);
    await page.waitForSelector('.imp .errbox');
    assert.equal(await page.textContent('.imp .errbox'), HOSTILE);
    assert.match(await page.textContent('.imp-head h3'), /Repositories von <img/);
    assert.equal(await page.$('#modal img[src="x"]'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
