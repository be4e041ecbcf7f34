// Texts, plurals, sizes, relative times and intervals in both languages, and the theme rules.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, useBridge } from './harness.mjs';

describe('helpers', () => {
  const env = useBridge();

  // Each case: the helper call as page code, then the German and the English result.
  const cases = [
    ['t("zeit.eben")', 'gerade eben', 'just now'],
    ['t("hero.pruefe")', 'Prüfe Repositories …  von ', 'Checking repositories …  of '],
    ['t("iv.tage", { n: 3 })', 'alle 3 Tage', 'every 3 days'],
    ['t("kein.schluessel")', 'kein.schluessel', 'kein.schluessel'],
    ['t("kat.Spiel")', 'kat.Spiel', 'Game'],
    ['kat("Spiel")', 'Spiel', 'Game'],
    ['tn("n.repos", 1)', '1 Repository', '1 repository'],
    ['tn("n.repos", 0)', '0 Repositories', '0 repositories'],
    ['tn("n.repos", 1234)', '1.234 Repositories', '1,234 repositories'],
    ['size(1023)', '1023 B', '1023 B'],
    ['size(1024)', '1 KB', '1 KB'],
    ['size(1536000)', '1,5 MB', '1.5 MB'],
    ['size(5 * 1024 ** 3 + 300 * 1024 ** 2)', '5,3 GB', '5.3 GB'],
    ['size(null)', '–', '–'],
    ['rel(new Date(Date.now() - 44e3))', 'gerade eben', 'just now'],
    ['rel(new Date(Date.now() + 44e3))', 'gleich', 'shortly'],
    ['rel(new Date(Date.now() + 90 * 60e3))', 'in 2 Stunden', 'in 2 hours'],
    ['rel(new Date(Date.now() - 90 * 60e3))', 'vor 1 Stunde', '1 hour ago'],
    ['rel(new Date(Date.now() - 86400e3))', 'gestern', 'yesterday'],
    ['rel(new Date(Date.now() - 40 * 86400e3))', 'letzten Monat', 'last month'],
    ['rel("")', '', ''],
    ['intervalLabel(48)', 'alle 2 Tage', 'every 2 days'],
    ['intervalLabel(12)', 'alle 12 Stunden', 'every 12 hours'],
    ['intervalLabel(168)', 'wöchentlich', 'weekly'],
  ];

  for (const [locale, column] of [['de-DE', 1], ['en-GB', 2]]) {
    test(`the helper table in ${locale}`, async () => {
      const { page, context } = await openPage(env.browser, env.bridge, { locale });
      const got = await page.evaluate(
        (exprs) =>
          exprs.map((e) => {
            const { t, tn, kat, size, rel, intervalLabel } = window.__page;
            return new Function('t', 'tn', 'kat', 'size', 'rel', 'intervalLabel', `return ${e};`)(
              t, tn, kat, size, rel, intervalLabel);
          }),
        cases.map((c) => c[0]),
      );
      cases.forEach((c, i) => assert.equal(got[i], c[column], c[0]));
      await context.close();
    });
  }

  // setting, launcher theme, system scheme → the attribute and the page background.
  const themes = [
    ['system', null, 'light', null, 'rgb(247, 240, 225)'],
    ['system', null, 'dark', null, 'rgb(13, 17, 24)'],
    ['system', 'dark', 'light', 'dark', 'rgb(13, 17, 24)'],
    ['light', 'dark', 'dark', 'light', 'rgb(247, 240, 225)'],
    ['dark', 'light', 'light', 'dark', 'rgb(13, 17, 24)'],
  ];
  for (const [setting, launcher, scheme, attr, bg] of themes) {
    test(`theme "${setting}", launcher ${launcher}, system ${scheme}`, async () => {
      await env.bridge.script('trevine_theme', { value: launcher });
      await env.bridge.snapshot(snapshotWith({ theme: setting }));
      const { page, context } = await openPage(env.browser, env.bridge, { colorScheme: scheme });
      assert.equal(await page.getAttribute('html', 'data-theme'), attr);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bg);
      await context.close();
    });
  }

  test('icons: an unknown name is an empty 16 px drawing, and hydrating twice adds nothing', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const r = await page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML = icon('no-such-icon') + '<span data-icon="folder"></span><span data-icon="nope"></span>';
      document.body.appendChild(box);
      hydrateIcons(box);
      hydrateIcons(box);
      const unknown = box.querySelector('svg').getBoundingClientRect();
      return {
        size: [unknown.width, unknown.height, box.querySelector('svg').childElementCount],
        drawings: box.querySelectorAll('span svg').length,
        names: Object.keys(ICONS).length,
      };
    });
    assert.deepEqual(r, { size: [16, 16, 0], drawings: 2, names: 43 });
    await context.close();
  });

  test('without a theme attribute the page follows a change of the system scheme at once', async () => {
    const { page, context } = await openPage(env.browser, env.bridge, { colorScheme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(13, 17, 24)');
    await context.close();
  });
});
