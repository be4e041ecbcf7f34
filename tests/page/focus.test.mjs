// Where the focus goes when a dialog or menu closes: back to the control that opened it (or the one drawn in
// its place since), with its ring when the keyboard closed it; and a press beside any dialog closes it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, repoView, snapshotWith, useBridge, waitFor } from './harness.mjs';

const account = (forge, host, login) => ({ id: `${host}:${login}`, forge, host, login, name: null, avatarUrl: null, addedAt: '2026-01-01T00:00:00Z', missingScopes: [] });
const GH = account('github', 'github.com', 'octo');
const GL = account('gitlab', 'gitlab.com', 'tanuki');
const DRIVE = { id: 'g1', email: 'me@example.org', name: null, photo: null, ownClient: false, quotaUsage: null, quotaLimit: null, quotaTrash: null };

// The focused element as a selector-like text, and whether it shows its ring.
const focusNow = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return { on: a === document.body ? 'body' : a.outerHTML.slice(0, 160), ring: a.matches(':focus-visible') };
  });
const focusIs = (page, sel) => page.evaluate((sel) => document.activeElement === document.querySelector(sel), sel);
const settingsShown = (page) => page.waitForSelector('#modal .settings-nav');

describe('focus', () => {
  const env = useBridge({
    snapshot: () => snapshotWith({ accounts: [GH, GL], driveAccounts: [DRIVE] }, { repos: [repoView('a/alpha'), repoView('b/beta')] }),
  });

  const cases = [
    {
      what: 'Escape in the rule dialog returns to "Regel hinzufügen" in the settings',
      steps: async (page) => {
        await page.evaluate(() => window.__page.openSettings('github'));
        await settingsShown(page);
        await page.focus('#modal [data-acc="rule-add"]');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#modal [data-rf="source"]');
        await page.keyboard.press('Escape');
        await settingsShown(page);
      },
      back: '#modal [data-acc="rule-add"]',
    },
    {
      what: 'a cancelled removal of an account returns to its remove button',
      steps: async (page) => {
        await page.evaluate(() => window.__page.openSettings('github'));
        await settingsShown(page);
        await page.focus('#modal [data-acc="remove"][data-id="gitlab.com:tanuki"]');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#modal [data-ok]');
        await page.keyboard.press('Escape');
        await settingsShown(page);
      },
      back: '#modal [data-acc="remove"][data-id="gitlab.com:tanuki"]',
    },
    {
      what: 'Ctrl+comma puts the focus on the tab shown, not on the first',
      steps: async (page) => {
        await page.evaluate(() => window.__page.openSettings('github'));
        await settingsShown(page);
        await page.keyboard.press('Escape');
        await page.focus('#search');
        await page.keyboard.press('Control+,');
        await settingsShown(page);
      },
      back: '#modal .settings-nav [data-tab="github"]',
    },
    {
      what: 'closing the settings by keyboard returns to their button',
      steps: async (page) => {
        await page.focus('#btn-settings');
        await page.keyboard.press('Enter');
        await settingsShown(page);
        await page.keyboard.press('Tab');
        await page.keyboard.press('Escape');
      },
      back: '#btn-settings',
    },
    {
      what: 'a confirmation from the row menu returns to the row\'s "more" button',
      steps: async (page) => {
        await page.focus('[data-id="b/beta"] [data-act="more"]');
        await page.keyboard.press('Enter');
        await page.click('#menu button:has-text("Entfernen …")');
        await page.waitForSelector('#modal [data-ok]');
        await page.keyboard.press('Escape');
      },
      back: '[data-id="b/beta"] [data-act="more"]',
    },
    {
      what: 'a confirmation from the drawer returns to its button, drawn anew meanwhile',
      steps: async (page, env) => {
        await page.evaluate(() => window.__page.openDrawer('a/alpha'));
        await page.waitForSelector('#drawer.open [data-dact="remove"]');
        await page.focus('#drawer [data-dact="remove"]');
        await page.keyboard.press('Enter');
        await page.waitForSelector('#modal [data-ok]');
        const before = await page.evaluateHandle(() => document.querySelector('#drawer [data-dact="remove"]'));
        await env.bridge.event('repo-updated', repoView('a/alpha', { meta: { description: 'drawn again' } }));
        await page.waitForSelector('#drawer .drawer-desc');
        assert.equal(await before.evaluate((b) => b.isConnected), false);
        await page.keyboard.press('Escape');
      },
      back: '#drawer [data-dact="remove"]',
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const { page, context, errors } = await openPage(env.browser, env.bridge);
      await page.waitForSelector('[data-id="b/beta"]');
      await c.steps(page, env);
      await waitFor(() => focusIs(page, c.back));
      const now = await focusNow(page);
      assert.equal(now.ring, true, `no ring on ${now.on}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a press beside any dialog closes it, and asks first where a typed key would be lost', async () => {
    const dialogs = [
      { what: 'the bulk backup', open: async (page) => { await page.evaluate(() => window.__page.pickAll()); await page.click('.bulkbar [data-bulk="target"]'); } },
      { what: 'the bulk Drive backup', open: async (page) => { await page.evaluate(() => window.__page.pickAll()); await page.click('.bulkbar [data-bulk="drive"]'); } },
      { what: 'the settings', open: (page) => page.evaluate(() => window.__page.openSettings('general')) },
      // It hangs off the settings and gives them back.
      { what: 'the rule dialog', open: (page) => page.evaluate(() => window.__page.openRuleDialog()), then: '#modal .settings-nav' },
      { what: 'a removal', open: (page) => page.evaluate(() => window.__page.confirmRemove('a/alpha')) },
      { what: 'the activity', open: (page) => page.click('#btn-activity') },
      {
        what: 'the settings with a typed access key',
        open: async (page) => {
          await page.evaluate(() => window.__page.openSettings('github'));
          await page.fill('#modal [data-acc="key"]', 'ghp_typed');
        },
        then: '#modal h3:has-text("Eingegebenen Zugangsschlüssel verwerfen?")',
      },
    ];
    for (const d of dialogs) {
      const { page, context, errors } = await openPage(env.browser, env.bridge, { width: 1280, height: 800 });
      await page.waitForSelector('[data-id="b/beta"]');
      await d.open(page);
      await page.waitForSelector('#modal-layer:not([hidden]) #modal :is(button, input)');
      const box = await page.evaluate(() => document.getElementById('modal').getBoundingClientRect().toJSON());
      assert.ok(box.left > 40, d.what);
      await page.mouse.click(20, 400);
      if (d.then) {
        await page.waitForSelector(d.then);
      } else {
        await waitFor(async () => !(await page.isVisible('#modal-layer'))).catch(() => assert.fail(`${d.what} stays open`));
      }
      assert.deepEqual(errors, [], d.what);
      await context.close();
    }
  });
});
