// Start-up through the bridge: the order of the page's first calls, the failure path, and the transport.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, waitFor, useBridge } from './harness.mjs';

describe('start-up', () => {
  const env = useBridge();

  test('init makes its calls in order, draws the snapshot and reports ready', async () => {
    await env.bridge.script('trevine_lang', { value: 'en' });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    const names = (await env.bridge.calls()).calls.map((c) => c.cmd);
    assert.deepEqual(names.slice(0, 5), ['trevine_theme', 'trevine_lang', 'set_lang', 'get_snapshot', 'app_ready']);
    const setLang = (await env.bridge.calls()).calls.find((c) => c.cmd === 'set_lang');
    assert.deepEqual(setLang.args, { lang: 'en' });
    // The launcher's language wins over the German browser; the first start is drawn from the snapshot.
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.isVisible('#onboarding'), true);
    assert.equal(await page.textContent('#ob-suggested-path'), 'Suggested: /tmp/kestrin-data/Backups');
    assert.equal(await page.getAttribute('#search', 'placeholder'), 'Search');
    assert.equal(await page.locator('#btn-settings svg.ico').count(), 1);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
    });
    assert.ok(fonts.some((f) => f.startsWith('Inter')), `loaded fonts: ${fonts}`);
    assert.ok(fonts.includes('Jost 600'), `loaded fonts: ${fonts}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a launcher language other than de or en leaves the browser language', async () => {
    for (const [locale, lang] of [['de-AT', 'de'], ['en-US', 'en'], ['fr-FR', 'en']]) {
      await env.bridge.reset();
      await env.bridge.script('trevine_lang', { value: 'fr' });
      const { page, context } = await openPage(env.browser, env.bridge, { locale });
      assert.equal(await page.getAttribute('html', 'lang'), lang, locale);
      await context.close();
    }
  });

  test('a failing get_snapshot still reports ready and tells the core why', async () => {
    await env.bridge.snapshot({ error: 'Zustand nicht lesbar' });
    const { context } = await openPage(env.browser, env.bridge);
    const calls = (await env.bridge.calls()).calls;
    const uiError = calls.find((c) => c.cmd === 'ui_error');
    assert.ok(uiError, 'ui_error was sent');
    assert.match(uiError.args.message, /Zustand nicht lesbar/);
    assert.ok(calls.findIndex((c) => c.cmd === 'app_ready') > calls.findIndex((c) => c.cmd === 'get_snapshot'));
    await context.close();
  });

  test('uncaught errors and unhandled rejections go to the core, not to the user', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => {
      setTimeout(() => Promise.reject(new Error('abgelehnt')));
      setTimeout(() => Promise.reject('nur Text'));
      setTimeout(() => {
        throw new TypeError('geworfen');
      });
    });
    const messages = async () => (await env.bridge.calls()).calls.filter((c) => c.cmd === 'ui_error').map((c) => c.args.message);
    await waitFor(async () => (await messages()).length >= 3);
    const got = await messages();
    assert.ok(got.some((m) => m.startsWith('Error: abgelehnt\n')), got.join(' | '));
    assert.ok(got.includes('nur Text'), got.join(' | '));
    assert.ok(got.some((m) => /^Uncaught TypeError: geworfen @ .*:\d+$/.test(m)), got.join(' | '));
    assert.equal(await page.locator('.toast').count(), 0);
    await context.close();
  });

  test('invoke answers, rejects with the plain text, and events reach their handler in order', async () => {
    await env.bridge.snapshot(snapshotWith());
    const { page, context } = await openPage(env.browser, env.bridge);
    const snap = await page.evaluate(() => window.kestrin.invoke('get_snapshot', {}));
    assert.equal(snap.settings.backupDir, '/tmp/kestrin-backups');
    await env.bridge.script('open_url', { error: 'Dieser Link wird aus Sicherheitsgründen nicht geöffnet.' });
    const rejected = await page.evaluate(() =>
      window.kestrin.invoke('open_url', { url: 'http://x' }).then(
        () => 'fulfilled',
        (e) => ({ type: typeof e, e }),
      ),
    );
    assert.deepEqual(rejected, { type: 'string', e: 'Dieser Link wird aus Sicherheitsgründen nicht geöffnet.' });
    // A command of the real core, run as a task of its own, answers through the same path.
    const real = await page.evaluate(() => window.kestrin.invoke('list_releases', { id: 'nobody/none' }).catch((e) => e));
    assert.equal(real, 'Repository unbekannt');
    // A name the core does not know is refused by the real dispatcher, in its words.
    const unknown = await page.evaluate(() => window.kestrin.invoke('no_such_command', {}).catch((e) => e));
    assert.equal(typeof unknown, 'string');
    assert.match(unknown, /no_such_command/);

    await page.evaluate(() => {
      window.__got = [];
      return window.kestrin.listen('probe', (p) => window.__got.push(p)).then((un) => (window.__unlisten = un));
    });
    for (let i = 0; i < 5; i++) await env.bridge.event('probe', { i });
    await waitFor(() => page.evaluate(() => window.__got.length === 5));
    assert.deepEqual(await page.evaluate(() => window.__got.map((p) => p.i)), [0, 1, 2, 3, 4]);
    await page.evaluate(() => window.__unlisten());
    await env.bridge.event('probe', { i: 5 });
    await env.bridge.event('toast', { kind: 'success', text: 'danach' });
    await page.waitForSelector('.toast.success');
    assert.equal(await page.evaluate(() => window.__got.length), 5);

    // The page's own intake: an error log line lights the activity badge.
    assert.equal(await page.isHidden('#activity-badge'), true);
    await env.bridge.event('log', { time: '2026-01-01T00:00:00Z', level: 'error', message: 'x', repo: null });
    await page.waitForSelector('#activity-badge', { state: 'visible' });
    await context.close();
  });
});
