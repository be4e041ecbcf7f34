// The settings dialog against the real core started from a state file: every control saves the whole
// settings input with only its key changed, failures and late answers, the steppers' bounds, the AI tab's
// key handling, a typed key that is never lost silently, and the ways into the dialog.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, useBridge, waitFor } from './harness.mjs';

const KEYS = ['autoCheck', 'intervalHours', 'autoDownload', 'checkOnStartup', 'keepVersions', 'parallelDownloads', 'autostart',
  'closeToTray', 'notifications', 'watchByDefault', 'autoAdopt', 'githubToken', 'theme', 'aiApiKey', 'aiModel', 'aiEffort', 'aiAuto',
  'mirrorPrune', 'mirrorPrivate', 'shrinkGuardPercent', 'rescueDays', 'parallelMirrors', 'mirrorParts'];
const STORED_KEY = 'sk-ant-api03-stored-key';
const MASK = '********';

const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name).map((c) => c.args);
const settingsOf = (page) => page.evaluate(() => window.__page.state.settings);

// A core started from this state file with a backup folder of its own; the page shows what it answers.
async function withState(env, settings, opts = {}) {
  await env.bridge.state({ version: 1, settings, repos: opts.repos || [] }, { backups: true, portable: opts.portable });
  await env.bridge.snapshot({ real: true });
  const page = await openPage(env.browser, env.bridge, opts);
  return page;
}

async function openTab(page, tab) {
  if (!(await page.$('#modal .settings'))) await page.click('#btn-settings');
  await page.click(`#modal [data-tab="${tab}"]`);
  await page.waitForSelector(`#modal .settings-page[data-page="${tab}"]`);
}

const sw = (key) => `#modal .switch:has(input[data-key="${key}"])`;
const part = (key) => `#modal .switch:has(input[data-part="${key}"])`;
const step = (key, dir) => `#modal [data-step="${key}"][data-dir="${dir}"]`;

describe('settings dialog', () => {
  const env = useBridge();

  test('every control sends the 23 keys in order with only its own changed; the stored key survives', async () => {
    const { page, context, errors } = await withState(env, {
      aiApiKey: STORED_KEY, autoCheck: true, intervalHours: 24, keepVersions: 3, parallelDownloads: 2, theme: 'system',
      shrinkGuardPercent: 50, rescueDays: 90, parallelMirrors: 2,
    });
    // tab, what to do, the key it changes, its new value from the settings before
    const table = [
      ['general', sw('autostart'), 'autostart', (s) => !s.autostart],
      ['general', sw('closeToTray'), 'closeToTray', (s) => !s.closeToTray],
      ['general', sw('notifications'), 'notifications', (s) => !s.notifications],
      ['general', '#modal [data-theme="dark"]', 'theme', () => 'dark'],
      ['general', '#modal [data-theme="light"]', 'theme', () => 'light'],
      ['general', '#modal [data-theme="system"]', 'theme', () => 'system'],
      ['schedule', sw('autoCheck'), 'autoCheck', () => false],
      ['schedule', sw('autoCheck'), 'autoCheck', () => true],
      ['schedule', { select: 'intervalHours', value: '48' }, 'intervalHours', () => 48],
      ['schedule', sw('autoDownload'), 'autoDownload', (s) => !s.autoDownload],
      ['schedule', sw('watchByDefault'), 'watchByDefault', (s) => s.watchByDefault !== true],
      ['schedule', sw('checkOnStartup'), 'checkOnStartup', (s) => !s.checkOnStartup],
      ['storage', sw('autoAdopt'), 'autoAdopt', (s) => s.autoAdopt === false],
      ['storage', step('keepVersions', 1), 'keepVersions', () => 4],
      ['storage', step('keepVersions', -1), 'keepVersions', () => 3],
      ['storage', step('parallelDownloads', 1), 'parallelDownloads', () => 3],
      ['storage', step('parallelDownloads', -1), 'parallelDownloads', () => 2],
      ['mirror', part('releases'), 'mirrorParts', (s) => ({ ...s.mirrorParts, releases: false })],
      ['mirror', part('wiki'), 'mirrorParts', (s) => ({ ...s.mirrorParts, wiki: false })],
      ['mirror', part('lfs'), 'mirrorParts', (s) => ({ ...s.mirrorParts, lfs: false })],
      ['mirror', part('meta'), 'mirrorParts', (s) => ({ ...s.mirrorParts, meta: false })],
      ['mirror', sw('mirrorPrune'), 'mirrorPrune', (s) => !s.mirrorPrune],
      ['mirror', sw('mirrorPrivate'), 'mirrorPrivate', (s) => !s.mirrorPrivate],
      ['mirror', step('shrinkGuardPercent', 1), 'shrinkGuardPercent', () => 60],
      ['mirror', step('shrinkGuardPercent', -1), 'shrinkGuardPercent', () => 50],
      ['mirror', step('rescueDays', 1), 'rescueDays', () => 120],
      ['mirror', step('rescueDays', -1), 'rescueDays', () => 90],
      ['mirror', step('parallelMirrors', 1), 'parallelMirrors', () => 3],
      ['mirror', step('parallelMirrors', -1), 'parallelMirrors', () => 2],
    ];
    for (const [tab, action, key, value] of table) {
      await openTab(page, tab);
      const before = await settingsOf(page);
      const sent = (await cmds(env.bridge, 'save_settings')).length;
      if (typeof action === 'string') await page.click(action);
      else await page.selectOption(`#modal select[data-key="${action.select}"]`, action.value);
      await waitFor(async () => (await cmds(env.bridge, 'save_settings')).length === sent + 1);
      const input = (await cmds(env.bridge, 'save_settings'))[sent].settings;
      const want = Object.fromEntries(KEYS.map((k) => [k, before[k] === undefined ? null : before[k]]));
      want.watchByDefault = before.watchByDefault === true;
      want.autoAdopt = before.autoAdopt !== false;
      want[key] = value(before);
      assert.deepEqual(Object.keys(input), KEYS, `${tab} ${key}`);
      assert.deepEqual(input, want, `${tab} ${key}`);
      assert.equal(input.aiApiKey, MASK);
      await waitFor(async () => JSON.stringify((await settingsOf(page))[key]) === JSON.stringify(value(before)));
    }
    // The mask went back each time; the core kept the key it holds.
    assert.equal(await env.bridge.secret('ai_api_key'), STORED_KEY);
    const shown = await settingsOf(page);
    const file = JSON.parse(readFileSync((await page.evaluate(() => window.__page.state.paths.configFile)), 'utf8')).settings;
    for (const k of KEYS.filter((x) => x !== 'aiApiKey' && x !== 'githubToken')) assert.deepEqual(file[k], shown[k], k);
    assert.equal(file.aiApiKey ?? null, null);
    assert.equal(readFileSync(await page.evaluate(() => window.__page.state.paths.configFile), 'utf8').includes(STORED_KEY), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed save sets the switch back; a late answer draws nothing over the dialog that took the layer', async () => {
    const { page, context } = await withState(env, { notifications: true });
    await openTab(page, 'general');
    await env.bridge.script('save_settings', { error: 'Die Einstellungen konnten nicht gespeichert werden.' });
    await page.click(sw('notifications'));
    await page.waitForSelector('.toast.error:has-text("Die Einstellungen konnten nicht gespeichert werden.")');
    await waitFor(async () => page.isChecked('#modal input[data-key="notifications"]'));

    await env.bridge.script('save_settings', { value: snapshotWith({ notifications: false }), delayMs: 600 });
    await page.click(sw('notifications'));
    await page.evaluate(() => window.__page.modal({ html: '<p id="other">Andere Frage</p>' }));
    await page.waitForFunction(() => window.__page.state.settings.notifications === false);
    await page.waitForTimeout(100);
    assert.equal(await page.$$eval('#modal .settings', (x) => x.length), 0);
    assert.equal(await page.textContent('#modal #other'), 'Andere Frage');
    await context.close();
  });

  test('steppers stop at their bounds and never move against the click; an interval not offered is added', async () => {
    const { page, context } = await withState(env, {
      keepVersions: 50, parallelDownloads: 1, shrinkGuardPercent: 100, rescueDays: 7, parallelMirrors: 4, intervalHours: 5,
    });
    await openTab(page, 'storage');
    const disabled = (key, dir) => page.isDisabled(step(key, dir));
    assert.deepEqual([await disabled('keepVersions', -1), await disabled('keepVersions', 1)], [false, true]);
    assert.deepEqual([await disabled('parallelDownloads', -1), await disabled('parallelDownloads', 1)], [true, false]);
    await openTab(page, 'mirror');
    assert.deepEqual([await disabled('shrinkGuardPercent', -1), await disabled('shrinkGuardPercent', 1)], [false, true]);
    assert.deepEqual([await disabled('parallelMirrors', -1), await disabled('parallelMirrors', 1)], [false, true]);
    // A stored 7 days lies below the least offered: minus is off, plus goes one step up.
    assert.deepEqual([await disabled('rescueDays', -1), await disabled('rescueDays', 1)], [true, false]);
    assert.equal(await page.textContent('#modal .stepper:has([data-step="rescueDays"]) .val'), '7 Tage');
    await page.click(step('rescueDays', 1));
    await waitFor(async () => (await settingsOf(page)).rescueDays === 37);
    assert.equal((await cmds(env.bridge, 'save_settings'))[0].settings.rescueDays, 37);
    assert.equal(await page.textContent('#modal .stepper:has([data-step="rescueDays"]) .val'), '37 Tage');
    // The focus stays on the button just used, and the page keeps its place.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.step), 'rescueDays');

    await openTab(page, 'schedule');
    const options = await page.$$eval('#modal select[data-key="intervalHours"] option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [
      ['1', 'Stündlich', false], ['3', 'Alle 3 Stunden', false], ['6', 'Alle 6 Stunden', false], ['12', 'Alle 12 Stunden', false],
      ['24', 'Täglich', false], ['48', 'Alle 2 Tage', false], ['72', 'Alle 3 Tage', false], ['168', 'Wöchentlich', false],
      ['336', 'Alle 2 Wochen', false], ['5', 'alle 5 Stunden', true],
    ]);
    await context.close();
  });

  test('the backup folder: a cancelled choice changes nothing, a chosen one is shown with its toast', async () => {
    const { page, context } = await withState(env, {});
    await openTab(page, 'storage');
    const before = await page.textContent('#modal .s-folder .path');
    await env.bridge.dialog(null);
    await page.click('#modal [data-sact="choose-backup"]');
    await waitFor(async () => (await cmds(env.bridge, 'choose_backup_dir')).length === 1);
    await page.waitForTimeout(100);
    assert.equal(await page.textContent('#modal .s-folder .path'), before);
    assert.equal(await page.$$eval('.toast', (x) => x.length), 0);
    const folder = mkdtempSync(path.join(os.tmpdir(), 'kestrin-settings-'));
    await env.bridge.dialog(folder);
    await page.click('#modal [data-sact="choose-backup"]');
    await page.waitForSelector('.toast.success:has-text("Backup-Ordner geändert")');
    assert.equal(await page.textContent('#modal .s-folder .path'), folder);
    await context.close();
  });

  test('a redraw keeps the scroll position and the focus of a switch low on the mirror tab', async () => {
    const { page, context } = await withState(env, {}, { height: 540 });
    await openTab(page, 'mirror');
    const top = await page.$eval('#modal .settings-page', (p) => {
      p.scrollTop = p.scrollHeight;
      return p.scrollTop;
    });
    assert.ok(top > 0, 'the page scrolls inside the dialog');
    const before = (await settingsOf(page)).mirrorPrivate;
    for (const want of [!before, before]) {
      await page.click(sw('mirrorPrivate'));
      await waitFor(async () => (await settingsOf(page)).mirrorPrivate === want);
      assert.equal(await page.$eval('#modal .settings-page', (p) => p.scrollTop), top);
    }
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'mirrorPrivate');
    await context.close();
  });
});

describe('settings dialog, AI tab', () => {
  const env = useBridge();
  const model = (id, efforts) => ({ id, displayName: `Claude ${id}`, createdAt: null, efforts, structuredOutputs: true });

  test('connected means a stored key with its model list, and one model is one', async () => {
    // stored settings, page language → the status line and the main button
    const cases = [
      [{ aiApiKey: STORED_KEY, aiModels: [model('m1', ['low'])] }, 'de-DE', 'Verbunden · 1 Modell', 'Modelle neu laden'],
      [{ aiApiKey: STORED_KEY, aiModels: [model('m1', ['low']), model('m2', ['low']), model('m3', ['low'])] }, 'de-DE', 'Verbunden · 3 Modelle', 'Modelle neu laden'],
      [{ aiApiKey: STORED_KEY, aiModels: [model('m1', ['low'])] }, 'en-GB', 'Connected · 1 model', 'Reload models'],
      // The list of a key that is gone since (the keyring lost it) proves nothing.
      [{ aiModels: [model('m1', ['low'])] }, 'de-DE', 'Nicht verbunden', 'Verbinden'],
      [{ aiApiKey: STORED_KEY }, 'de-DE', 'Nicht verbunden', 'Verbinden'],
    ];
    for (const [settings, locale, status, button] of cases) {
      const { page, context, errors } = await withState(env, settings, { locale });
      await openTab(page, 'ai');
      assert.equal(await page.textContent('#modal .s-status'), status);
      assert.equal(await page.textContent('#modal [data-ai="connect"]'), button);
      assert.deepEqual(errors, []);
      await context.close();
    }
    // The toast of a list with one model.
    const { page, context } = await withState(env, { aiApiKey: STORED_KEY }, { locale: 'en-GB' });
    const real = await page.evaluate(() => window.__page.call('get_snapshot'));
    await env.bridge.script('ai_list_models', { value: { ...real, settings: { ...real.settings, aiModels: [model('m1', ['low'])] } } });
    await openTab(page, 'ai');
    await page.click('#modal [data-ai="connect"]');
    await page.waitForSelector('.toast.success:has-text("Connected to Claude – 1 model")');
    assert.equal(await page.textContent('#modal .s-status'), 'Connected · 1 model');
    await context.close();
  });

  test('the main button: the mask asks for the stored key, a typed key goes trimmed, a blank field removes or asks', async () => {
    const { page, context } = await withState(env, { aiApiKey: STORED_KEY });
    // The core's own snapshot with a model list, as the model list would store it.
    const real = await page.evaluate(() => window.__page.call('get_snapshot'));
    const models = [model('m1', ['low', 'medium']), model('m2', ['medium', 'max'])];
    await env.bridge.script('ai_list_models', { value: { ...real, settings: { ...real.settings, aiModels: models } }, delayMs: 300 });
    await openTab(page, 'ai');
    assert.equal(await page.inputValue('#modal [data-ai="key"]'), MASK);
    assert.equal(await page.getAttribute('#modal [data-ai="key"]', 'type'), 'password');
    await page.click('#modal [data-ai="connect"]');
    await page.waitForSelector('#modal [data-ai="connect"]:disabled:has-text("Verbinde …")');
    await page.waitForSelector('.toast.success:has-text("Mit Claude verbunden – 2 Modelle")');
    await page.waitForSelector('#modal [data-ai="connect"]:has-text("Modelle neu laden")');
    assert.equal(await page.textContent('#modal .s-status'), 'Verbunden · 2 Modelle');

    await page.fill('#modal [data-ai="key"]', '  sk-ant-api03-typed  ');
    await page.click('#modal [data-ai="show"]');
    assert.equal(await page.getAttribute('#modal [data-ai="key"]', 'type'), 'text');
    assert.equal(await page.textContent('#modal [data-ai="show"]'), 'Verbergen');
    await page.click('#modal [data-ai="connect"]');
    await waitFor(async () => (await cmds(env.bridge, 'ai_list_models')).length === 2);
    assert.deepEqual(await cmds(env.bridge, 'ai_list_models'), [{ apiKey: null }, { apiKey: 'sk-ant-api03-typed' }]);
    await page.waitForSelector('#modal [data-ai="connect"]:enabled');

    // Blanks only: with a key stored, the key is removed.
    await page.fill('#modal [data-ai="key"]', '   ');
    await page.click('#modal [data-ai="connect"]');
    await page.waitForSelector('.toast.success:has-text("API-Key entfernt")');
    const removal = (await cmds(env.bridge, 'save_settings')).at(-1).settings;
    assert.equal(removal.aiApiKey, '');
    assert.equal(await env.bridge.secret('ai_api_key'), null);
    assert.equal((await settingsOf(page)).aiApiKey, null);
    assert.equal(await page.inputValue('#modal [data-ai="key"]'), '');
    // Without one, the field only gets the focus.
    const calls = (await env.bridge.calls()).calls.length;
    await page.click('#modal [data-ai="connect"]');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.ai), 'key');
    assert.equal((await env.bridge.calls()).calls.length, calls);
    await context.close();
  });

  for (const [name, pick, want] of [
    ['a model with low and medium', 'm1', 'low'],
    ['a model with medium and max', 'm2', 'medium'],
  ]) {
    test(`choosing ${name} with "high" stored sets the effort to ${want}`, async () => {
      const { page, context } = await withState(env, {
        aiApiKey: STORED_KEY, aiModel: 'm0', aiEffort: 'high',
        aiModels: [model('m0', ['low', 'medium', 'high']), model('m1', ['low', 'medium']), model('m2', ['medium', 'max'])],
      });
      await openTab(page, 'ai');
      assert.deepEqual(await page.$$eval('#modal [data-effort]', (bs) => bs.map((b) => b.textContent)), ['Niedrig', 'Mittel', 'Hoch']);
      await page.selectOption('#modal select[data-ai="model"]', pick);
      await waitFor(async () => (await settingsOf(page)).aiEffort === want);
      const saves = (await cmds(env.bridge, 'save_settings')).map((a) => [a.settings.aiModel, a.settings.aiEffort]);
      assert.deepEqual(saves, [[pick, 'high'], [pick, want]]);
      assert.equal(await page.textContent('#modal [data-effort].active'), want === 'low' ? 'Niedrig' : 'Mittel');
      await context.close();
    });
  }

  test('without a model list the effort shows the single "low", and the row looks disabled', async () => {
    const { page, context } = await withState(env, { aiEffort: 'high' });
    await openTab(page, 'ai');
    assert.deepEqual(await page.$$eval('#modal [data-effort]', (bs) => bs.map((b) => b.dataset.effort)), ['low']);
    assert.equal(await page.$$eval('#modal .setting.disabled:has([data-effort])', (x) => x.length), 1);
    assert.equal(await page.textContent('#modal [data-ai="connect"]'), 'Verbinden');
    assert.equal(await page.textContent('#modal .s-status'), 'Nicht verbunden');
    await context.close();
  });

  test('a typed key survives saves and tab changes; closing asks, "Zurück" brings it back, "Verwerfen" drops it', async () => {
    const { page, context } = await withState(env, { aiApiKey: STORED_KEY });
    await openTab(page, 'ai');
    await page.fill('#modal [data-ai="key"]', 'sk-ant-api03-new');
    await page.click('#modal [data-ai="show"]');
    await page.click(sw('aiAuto'));
    await waitFor(async () => (await settingsOf(page)).aiAuto === true);
    assert.equal(await page.inputValue('#modal [data-ai="key"]'), 'sk-ant-api03-new');
    assert.equal((await cmds(env.bridge, 'save_settings'))[0].settings.aiApiKey, MASK);
    await openTab(page, 'about');
    await openTab(page, 'ai');
    assert.equal(await page.inputValue('#modal [data-ai="key"]'), 'sk-ant-api03-new');
    assert.equal(await page.getAttribute('#modal [data-ai="key"]', 'type'), 'text');

    const question = '#modal h3:has-text("Eingegebenen API-Key verwerfen?")';
    // Each way of closing asks; each way back returns to the typed key.
    for (const [close, back] of [
      [() => page.click('#modal .settings-close'), () => page.click('#modal button:has-text("Zurück")')],
      [() => page.keyboard.press('Escape'), () => page.keyboard.press('Escape')],
      [() => page.mouse.click(5, 300), () => page.mouse.click(5, 300)],
    ]) {
      await close();
      await page.waitForSelector(question);
      assert.match(await page.textContent('#modal .modal-body'), /erst „Verbinden“ prüft und speichert ihn/);
      await back();
      await page.waitForSelector('#modal .settings-page[data-page="ai"]');
      assert.equal(await page.inputValue('#modal [data-ai="key"]'), 'sk-ant-api03-new');
    }
    await page.click('#modal .settings-close');
    await page.click('#modal button:has-text("Verwerfen")');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    await page.click('#btn-settings');
    await page.waitForSelector('#modal .settings-page[data-page="ai"]');
    assert.equal(await page.inputValue('#modal [data-ai="key"]'), MASK);
    // Nothing typed: closing asks nothing.
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__page.modalOpen()), false);
    await context.close();
  });
});

describe('settings dialog, a key once connected', () => {
  const env = useBridge();
  const model = (id) => ({ id, displayName: `Claude ${id}`, createdAt: null, efforts: ['low'], structuredOutputs: true });

  test('closing asks about a typed key only while it is unsaved', async () => {
    // what the model list answers, whether closing then asks
    for (const [answer, asks] of [['ok', false], ['refused', true]]) {
      const { page, context, errors } = await withState(env, {});
      const real = await page.evaluate(() => window.__page.call('get_snapshot'));
      const stored = { ...real, settings: { ...real.settings, aiApiKey: MASK, aiModels: [model('m1')] } };
      await env.bridge.script('ai_list_models', answer === 'ok' ? { value: stored } : { error: 'Der API-Key wurde abgelehnt.' });
      await openTab(page, 'ai');
      await page.fill('#modal [data-ai="key"]', 'sk-ant-api03-typed');
      await page.click('#modal [data-ai="connect"]');
      await page.waitForSelector(answer === 'ok' ? '.toast.success' : '.toast.error');
      await page.waitForSelector('#modal [data-ai="connect"]:enabled');
      // Saved, the field shows the stored key as the core masks it; refused, what was typed.
      assert.equal(await page.inputValue('#modal [data-ai="key"]'), asks ? 'sk-ant-api03-typed' : MASK, answer);
      await page.keyboard.press('Escape');
      if (asks) await page.waitForSelector('#modal h3:has-text("Eingegebenen API-Key verwerfen?")');
      else await waitFor(async () => !(await page.evaluate(() => window.__page.modalOpen())));
      assert.deepEqual(errors, [], answer);
      await context.close();
    }
  });
});

describe('settings dialog, ways in', () => {
  const env = useBridge();

  test('Ctrl+comma, the status bar, the drawer, the missing-key toast and the AI entries of a row', async () => {
    const { page, context } = await withState(env, {}, { repos: [{ id: 'a/alpha', host: 'github.com', owner: 'a', name: 'alpha', addedAt: '2026-01-01T00:00:00Z' }] });
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('#modal .settings-page[data-page="general"]');
    assert.equal(await page.textContent('#modal .settings-nav .active'), 'Allgemein');
    assert.equal(await page.$$eval('#modal [data-tab="github"]', (x) => x.length), 1, 'the accounts tab is offered');
    await page.keyboard.press('Escape');
    await page.click('#sb-next');
    await page.waitForSelector('#modal .settings-page[data-page="schedule"]');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('#modal .settings-page[data-page="schedule"]');
    await page.keyboard.press('Escape');

    // Without a key: the drawer's set-up button and the toast of the row menu's AI entry lead to the AI tab.
    await page.click('[data-id="a/alpha"] [data-act="more"]');
    await page.click('#menu button:has-text("Mit KI einordnen")');
    await page.click('.toast.info button:has-text("Einstellungen")');
    await page.waitForSelector('#modal .settings-page[data-page="ai"]');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__page.openDrawer('a/alpha'));
    await page.click('#drawer [data-dact="ai-settings"]');
    await page.waitForSelector('#modal .settings-page[data-page="ai"]');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__page.closeDrawer());
    await context.close();

    const keyed = await withState(env, { aiApiKey: STORED_KEY }, { repos: [{ id: 'a/alpha', host: 'github.com', owner: 'a', name: 'alpha', addedAt: '2026-01-01T00:00:00Z' }] });
    await keyed.page.waitForSelector('[data-id="a/alpha"] [data-act="ai"]');
    await keyed.page.click('[data-id="a/alpha"] [data-act="more"]');
    await keyed.page.waitForSelector('#menu button:has-text("Mit KI einordnen")');
    await keyed.context.close();
  });

  for (const portable of [true, false]) {
    test(`About shows the ${portable ? 'portable' : 'profile'} mode and the state file`, async () => {
      const { page, context } = await withState(env, {}, { portable });
      await openTab(page, 'about');
      const paths = await page.evaluate(() => window.__page.state.paths);
      assert.equal(await page.textContent('#modal .s-sel'), paths.configFile);
      assert.ok(paths.configFile.endsWith('/config.json'));
      const mode = await page.textContent('#modal .setting:has-text("Modus") .s-d');
      assert.equal(mode, portable ? 'Portabel – die Daten liegen neben dem Programm.' : 'Installiert – die Daten liegen in deinem Benutzerprofil.');
      assert.match(await page.textContent('#modal .s-about'), /Kestrin.*Version/);
      await page.click('#modal [data-sact="open-data"]');
      await waitFor(async () => (await env.bridge.calls()).calls.some((c) => c.cmd === 'open_data_dir'));
      // Without a copies folder of its own, the mirror tab names the one in the data folder.
      await openTab(page, 'mirror');
      assert.equal(await page.textContent('#modal .s-folder .path'), `${paths.dataDir}/Kopien`);
      await context.close();
    });
  }
});
