// Dialogs hold the focus and keep the page behind them from acting; the reload keys and the paste flow.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, waitFor, useBridge } from './harness.mjs';

function view(id) {
  const [owner, name] = id.split('/');
  return {
    id, owner, name, host: 'github.com', key: `github.com:${id}`, branch: null, effectiveBranch: 'main',
    addedAt: '2026-01-01T00:00:00Z', status: 'current', news: false, seenAt: null, watchOnly: false, paused: false,
    noLocal: false, htmlUrl: `https://github.com/${id}`, compareUrl: null, activity: { kind: 'idle' }, remote: null,
    meta: {}, ai: null, analyzing: false, versions: [], localSize: 0, mirrorStatus: null,
  };
}

const cmds = async (bridge, name) => (await bridge.calls()).calls.filter((c) => c.cmd === name);
const inDialog = (page) => page.evaluate(() => document.getElementById('modal').contains(document.activeElement));
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());

describe('keyboard', () => {
  const env = useBridge({ snapshot: () => snapshotWith({}, { repos: [view('a/alpha')] }) });

  test('Tab and Shift+Tab stay inside an open dialog, and closing gives the focus back', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('[data-id="a/alpha"]');
    // Opened from a focused control, as from the keyboard.
    await page.focus('#hero-primary');
    await page.evaluate(() => window.__page.confirmRemove('a/alpha'));
    assert.equal(await focused(page), 'Entfernen');
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inDialog(page), true, `Tab ${i + 1} left the dialog`);
      seen.push(await focused(page));
    }
    assert.deepEqual(seen, ['Abbrechen', 'Entfernen', 'Abbrechen', 'Entfernen', 'Abbrechen']);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'Entfernen');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'Abbrechen');
    // Enter acts on the dialog's own button, never on the page behind it.
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#modal-layer'), false);
    assert.equal(await focused(page), 'hero-primary');
    assert.deepEqual(await cmds(env.bridge, 'update_all'), []);
    assert.deepEqual(await cmds(env.bridge, 'remove_repo'), []);

    // A focus moved behind the dialog by other means comes back into it.
    await page.click('#btn-activity');
    await page.waitForSelector('#modal:not(:empty)');
    await page.evaluate(() => document.getElementById('add-input').focus());
    assert.equal(await inDialog(page), true);
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), 'btn-activity');
    await context.close();
  });

  test('a row menu opened from the keyboard takes the focus: arrows, Home, End and Tab walk it, Escape gives it back', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('[data-id="a/alpha"]');
    const more = '[data-id="a/alpha"] [data-act="more"]';
    const onMore = () => page.evaluate((sel) => document.activeElement === document.querySelector(sel), more);
    await page.focus(more);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#menu:not([hidden])');
    const items = await page.$$eval('#menu button:not([disabled])', (bs) => bs.map((b) => b.textContent.trim()));
    assert.ok(items.length >= 3, items.join(' | '));
    const last = items[items.length - 1];
    const walk = [
      ['ArrowDown', items[1]], ['ArrowUp', items[0]], ['ArrowUp', last], ['ArrowDown', items[0]],
      ['End', last], ['Home', items[0]], ['Shift+Tab', last], ['Tab', items[0]],
    ];
    assert.equal(await focused(page), items[0]);
    for (const [key, want] of walk) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), want, key);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#menu'), false);
    assert.equal(await onMore(), true);

    // Enter on an item runs it; the dialog it opens gives the focus back to the row's button.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#menu:not([hidden])');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modal-layer:not([hidden])');
    assert.equal(await page.isVisible('#menu'), false);
    await page.keyboard.press('Escape');
    await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), more);

    // Opened by the mouse, the menu leaves the focus where it was.
    await page.hover('[data-id="a/alpha"]');
    await page.click(more);
    await page.waitForSelector('#menu:not([hidden])');
    assert.equal(await page.evaluate(() => document.getElementById('menu').contains(document.activeElement)), false);
    await context.close();
  });

  test('no shortcut of the page acts while a dialog is open, nor a reload without a backup folder', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('[data-id="a/alpha"]');
    await env.bridge.clipboard('https://github.com/x/y');
    await page.evaluate(() => window.__page.modal({ html: '<div class="modal-body">offen <button type="button">x</button></div>' }));
    for (const key of ['F5', 'Control+r', 'Control+v', 'Control+a', 'Control+l', 'Control+f', 'Control+,', 'Enter']) {
      await page.keyboard.press(key);
      assert.equal(await page.isVisible('#modal-layer'), true, key);
      assert.equal(await inDialog(page), true, key);
    }
    assert.equal(await page.textContent('#modal .modal-body'), 'offen x');
    assert.equal(await page.evaluate(() => window.__page.state.picked.size), 0);
    // (The clipboard may be read all the same: the page looks at it whenever the window gains focus.)
    for (const cmd of ['update_all', 'add_repos']) assert.deepEqual(await cmds(env.bridge, cmd), [], cmd);
    await page.keyboard.press('Escape');

    // The first-start card: no backup folder, nothing to check.
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith({ backupDir: null }));
    assert.equal(await page.isVisible('#onboarding'), true);
    await page.click('#onboarding h1');
    for (const key of ['F5', 'Control+r']) await page.keyboard.press(key);
    assert.deepEqual(await cmds(env.bridge, 'update_all'), []);

    // With a folder and no dialog, F5 does check.
    await page.evaluate((snap) => window.__page.applySnapshot(snap), snapshotWith());
    await page.keyboard.press('F5');
    await waitFor(async () => (await cmds(env.bridge, 'update_all')).length === 1);
    await context.close();
  });

  test('Enter acts on the focused control; the row under the pointer opens only when nothing has the focus', async () => {
    const drawerId = (page) => page.evaluate(() => window.__page.state.drawerId);
    const cases = [
      {
        what: 'the filter "Aktuell"',
        focus: '#filters [data-filter="current"]',
        done: (page) => page.evaluate(() => window.__page.state.filter === 'current'),
        drawer: null,
      },
      {
        what: "the hero's button",
        focus: '#hero-primary',
        done: async () => (await cmds(env.bridge, 'update_all')).length === 1,
        drawer: null,
      },
      {
        what: "another row's update button",
        focus: '[data-id="a/alpha"] [data-act="update"]',
        done: async () => (await cmds(env.bridge, 'update_repo')).some((c) => c.args.id === 'a/alpha'),
        drawer: null,
      },
      {
        // Escape closed the drawer while its close button had the focus: the closed drawer keeps none.
        what: "the closed drawer's close button",
        prepare: async (page) => {
          await page.evaluate(() => window.__page.openDrawer('a/alpha'));
          await page.waitForSelector('#drawer.open [data-dact="close"]');
          await page.focus('#drawer [data-dact="close"]');
          await page.keyboard.press('Escape');
          await waitFor(async () => (await drawerId(page)) === null);
        },
        done: async (page) => (await drawerId(page)) === 'b/beta',
        drawer: 'b/beta',
      },
      { what: 'nothing', done: async (page) => (await drawerId(page)) === 'b/beta', drawer: 'b/beta' },
    ];
    for (const c of cases) {
      await env.bridge.reset();
      await env.bridge.snapshot(snapshotWith({}, { repos: [view('a/alpha'), view('b/beta')] }));
      const { page, context, errors } = await openPage(env.browser, env.bridge);
      await page.waitForSelector('[data-id="b/beta"]');
      if (c.prepare) await c.prepare(page);
      if (c.focus) await page.focus(c.focus);
      await page.hover('[data-id="b/beta"] .c-status');
      await page.keyboard.press('Enter');
      await waitFor(() => c.done(page));
      assert.equal(await drawerId(page), c.drawer, c.what);
      assert.deepEqual(errors, [], c.what);
      await context.close();
    }
  });

  test('the paste flow: the Paste button, Ctrl+V outside a field, and an ordinary paste inside one', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('[data-id="a/alpha"]');
    await env.bridge.script('add_repos', { value: { added: ['x/y'], duplicates: [], failed: [], owners: [] } });

    await env.bridge.clipboard('see https://github.com/x/y\n');
    await page.click('#paste-btn');
    await waitFor(async () => (await cmds(env.bridge, 'add_repos')).length === 1);
    assert.deepEqual((await cmds(env.bridge, 'add_repos'))[0].args, { input: 'see https://github.com/x/y' });
    await page.waitForSelector('.toast.success');

    // Outside a field Ctrl+V reads the clipboard the same way.
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await env.bridge.clipboard('https://github.com/x/y');
    await page.click('#hero-title');
    await page.keyboard.press('Control+v');
    await waitFor(async () => (await cmds(env.bridge, 'add_repos')).length === 2);

    // Without links the text stays in the field for the user to look at.
    await env.bridge.clipboard('nothing to see');
    await page.click('#paste-btn');
    await page.waitForSelector('.toast.warn');
    assert.equal(await page.inputValue('#add-input'), 'nothing to see');
    assert.equal((await cmds(env.bridge, 'add_repos')).length, 2);

    // Inside a field Ctrl+V is the field's own paste: the page neither reads the clipboard nor adds.
    await page.fill('#add-input', '');
    await page.focus('#add-input');
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'v', ctrlKey: true, bubbles: true, cancelable: true });
      document.getElementById('add-input').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, false);
    await env.bridge.clipboard('https://github.com/x/y');
    await page.keyboard.press('Control+v');
    await waitFor(async () => (await cmds(env.bridge, 'add_repos')).length === 2);
    await context.close();
  });
});

describe('first start', () => {
  const env = useBridge();

  test('the suggested folder and its button follow where the data lives', async () => {
    const cases = [
      { portable: false, lang: null, button: 'Im Home-Ordner speichern', where: (p) => `${p.home}/Kestrin-Backups`, take: true },
      { portable: true, lang: null, button: 'Neben dem Programm speichern', where: (p) => `${p.program}/Backups`, take: true },
      { portable: false, lang: 'en', button: 'Save in my home folder', where: (p) => `${p.home}/Kestrin-Backups`, take: false },
    ];
    for (const c of cases) {
      const paths = await env.bridge.reset({ portable: c.portable });
      await env.bridge.snapshot({ real: true });
      if (c.lang) await env.bridge.script('trevine_lang', { value: c.lang });
      const { page, context, errors } = await openPage(env.browser, env.bridge);
      assert.equal(await page.isVisible('#onboarding'), true);
      assert.equal((await page.textContent('#ob-suggested')).trim(), c.button);
      const label = c.lang === 'en' ? 'Suggested' : 'Vorschlag';
      assert.equal(await page.textContent('#ob-suggested-path'), `${label}: ${c.where(paths)}`);
      if (c.take) {
        await page.click('#ob-suggested');
        await page.waitForSelector('#main:not([hidden])');
        assert.equal(await page.textContent('#sb-folder-text'), c.where(paths));
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
