// Layout at the three reference widths in both palettes: the breakpoints are checked, and screenshots are
// written to $KESTRIN_SHOTS (default /tmp/kestrin-page-shots) for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, snapshotWith, startBridge } from './harness.mjs';

const shots = process.env.KESTRIN_SHOTS || '/tmp/kestrin-page-shots';

// Sample rows in the list's classes, so the screenshots show the grid, chips, pills and slots.
function fillSample() {
  const $ = (s) => document.querySelector(s);
  $('#hero-icon').className = 'hero-icon warn';
  $('#hero-title').textContent = '2 Repositories mit Update';
  $('#hero-sub').textContent = 'Zuletzt geprüft vor 5 Minuten · nächste Prüfung in 3 Stunden';
  const sec = $('#hero-secondary');
  sec.hidden = false;
  sec.textContent = 'Neues zeigen';
  $('#hero-progress').hidden = false;
  $('#hero-bar').style.width = '40%';
  $('#btn-all-seen').hidden = false;
  $$('[data-count]').forEach((el, i) => (el.textContent = ['4', '2', '1', '', '1'][i]));
  const rows = [
    ['kestrel', 'wingbeat', 'current', 'Aktuell', 'vor 2 Stunden', 'a1b2c3d', 3, '12,4 MB', ''],
    ['octo-org', 'a-rather-long-repository-name-that-must-shorten', 'outdated', 'Update verfügbar', 'vor 3 Tagen', '9f8e7d6', 2, '1,2 GB', '<span class="chip forge">GitLab</span><span class="chip mono">dev</span>'],
    ['someone', 'broken', 'error', 'Fehler', 'noch nie', '', 0, '–', '<span class="chip">privat</span>'],
    ['tools', 'fetcher', 'busy', 'Lädt 42 %', 'gestern', '0c0ffee', 1, '88 KB', '<span class="chip warn">archiviert</span>'],
  ];
  $('#list').innerHTML = rows
    .map(([owner, name, st, pill, when, sha, n, sz, chips], i) => {
      const dot = st === 'busy' ? '<span class="spinner"></span>' : '<span class="dot"></span>';
      const slots = Array.from({ length: 5 }, (_, k) => `<span class="slot${k < n ? ' on' : ''}"></span>`).join('');
      const sub = st === 'error'
        ? '<div class="row-sub err">Repository nicht gefunden (HTTP 404)</div>'
        : i === 0
          ? `<div class="row-ai">${icon('sparkle')}<span class="ai-title">Ein Werkzeug für Flugdaten</span><span class="kat">Werkzeug</span></div>`
          : '<div class="row-sub">Rust · ★ 1.204</div>';
      const progress = st === 'busy' ? '<div class="row-progress"><div class="bar"><div class="bar-fill"></div></div><span class="fig">4,2 / 10 MB · 1,1 MB/s</span></div>' : '';
      return `<div class="row row-grid${i === 1 ? ' selected' : ''}" role="listitem" data-id="${owner}/${name}">
        <div class="avatar${i === 1 ? ' gl' : ''}">${owner[0].toUpperCase()}</div>
        <div class="c-title"><div class="title-line"><span class="owner">${owner}</span><span class="slash">/</span><span class="name">${name}</span>${chips}</div>${sub}${progress}</div>
        <div><span class="pill ${st}">${dot}${pill}</span></div>
        <div class="c-local${sha ? '' : ' none'}"><div class="l1">${when}</div><div class="l2">${sha}</div></div>
        <div class="c-versions"><div class="slots">${slots}</div><div class="size">${sz}</div></div>
        <div class="c-actions">${i === 1 ? `<button class="icon-btn news-btn">${icon('compare')}</button>` : ''}<button class="icon-btn">${icon('refresh')}</button><button class="icon-btn ai-btn${i === 0 ? ' has-ai' : ''}">${icon('sparkle')}</button>${sha ? `<button class="icon-btn">${icon('folder')}</button>` : '<span class="icon-slot"></span>'}<button class="icon-btn">${icon('more')}</button></div>
      </div>`;
    })
    .join('');
  // Widths go through the style object: the page's policy refuses style attributes in markup.
  $$('.row-progress .bar-fill').forEach((el) => (el.style.width = '42%'));
  $('#sb-folder-text').textContent = '/home/nutzer/Backups';
  $('#sb-size').textContent = '1,3 GB';
  $('#sb-next-text').textContent = 'Nächste Prüfung in 3 Stunden';
  function $$(s) {
    return Array.from(document.querySelectorAll(s));
  }
}

describe('layout', () => {
  let bridge, browser;
  before(async () => {
    mkdirSync(shots, { recursive: true });
    bridge = await startBridge();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    bridge?.stop();
  });

  for (const theme of ['light', 'dark']) {
    for (const width of [1120, 1000, 880]) {
      test(`${theme} at ${width} px`, async () => {
        await bridge.reset();
        await bridge.snapshot(snapshotWith({ theme }));
        const { page, context, errors } = await openPage(browser, bridge, { width, height: 720, reducedMotion: 'reduce' });
        await page.evaluate(fillSample);
        await page.evaluate(() => document.fonts.ready);
        const shown = await page.evaluate(() => {
          const vis = (s) => getComputedStyle(document.querySelector(s)).display !== 'none';
          return {
            versions: vis('.row .c-versions'),
            versionsHead: vis('#colhead .c-versions'),
            local: vis('.row .c-local'),
            secondary: vis('#hero-secondary'),
            sortLabel: vis('.sort-label'),
          };
        });
        assert.equal(shown.versions, width > 1040);
        assert.equal(shown.versionsHead, width > 1040);
        assert.equal(shown.local, width > 900);
        assert.equal(shown.secondary, width > 900);
        assert.equal(shown.sortLabel, width > 900);
        // The page itself never scrolls sideways.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        await page.screenshot({ path: path.join(shots, `main-${theme}-${width}.png`) });
        if (width === 1120) {
          await page.evaluate(() => {
            window.__page.showMenu(700, 300, [
              { icon: 'eye', label: 'Details', kbd: 'Enter', run() {} },
              { icon: 'link', label: 'Link kopieren', run() {} },
              '-',
              { icon: 'trash', label: 'Entfernen …', danger: true, run() {} },
            ]);
            window.__page.toast('2 Repositories gesichert', 'success');
            window.__page.toast('1 mit Fehler', 'warn', { label: 'Anzeigen', run() {} });
          });
          await page.screenshot({ path: path.join(shots, `menu-${theme}-${width}.png`) });
          await page.evaluate(() => {
            window.__page.hideMenu();
            window.__page.modal({
              html: `<div class="modal-head"><div class="modal-icon">${icon('trash')}</div><h3>Repository entfernen?</h3></div>
                <div class="modal-body"><p>Kestrin beobachtet <b>octo/hello</b> dann nicht mehr.</p>
                <label class="check"><input type="checkbox"> Gespeicherte Sicherungen löschen</label></div>
                <div class="modal-foot"><button class="btn left" data-close>Abbrechen</button><button class="btn btn-danger">Entfernen</button></div>`,
            });
          });
          await page.screenshot({ path: path.join(shots, `dialog-${theme}-${width}.png`) });
          await page.evaluate(() => {
            window.__page.closeModal();
            document.querySelectorAll('.toast').forEach((t) => t.remove());
            window.__page.applySnapshot({ ...window.__page.state, settings: { ...window.__page.state.settings, backupDir: null }, repos: [] });
          });
          // Even reduced, the status bar's change of visibility is a transition: let it end first.
          await page.waitForTimeout(100);
          assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sb-folder')).visibility), 'hidden');
          await page.screenshot({ path: path.join(shots, `first-start-${theme}.png`) });
        }
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
