// The page's entry module: the only one that runs anything on load. It wires the layers together (the
// views to the store's changes, the navigation table and the page-wide keys to the views that act),
// reports page errors to the core, takes the core's events into the store and starts the page.
//
// The modules import in one direction, each only from the layers below it:
//   texts dom icons forges nav  texts and formats, DOM helpers, icons, the forges' names, the navigation table
//   core                        the shell's commands and events, the store, the changes the views subscribe to
//   machinery                   menus, dialog layer, toasts, keys, link drops, clipboard suggestion, window
//   listing pieces actions      the list's model, the markup and readers the views share, their shared actions
//   the views                   one imports another only where it holds it: the drawer the release and
//                               mirroring sections, the settings the accounts tab, the main view the picks
//   app                         this module
import { applySnapshot, call, hasBackupDir, invoke, listen, removeRepo, renderAll, reportError, scheduleRender, setLauncherTheme, shell, state, subscribe, takeProgress, upsert } from './core.js';
import { buildFormats, intervalLabel, kat, LANG, nf0, rel, setLang, shortDate, size, t, T, texte, tn } from './texts.js';
import { $, setHidden } from './dom.js';
import { forgeName, isGitHub } from './forges.js';
import { nav } from './nav.js';
import { checkClipboard, closeModal, hideMenu, modal, modalOpen, pageActions, showMenu, toast, wire } from './machinery.js';
import { counts, displayStatus, filteredSorted } from './listing.js';
import { accOptions, backupsHoldState, driveQuota, isRelStep, keepChoices, mirrorChip } from './pieces.js';
import { addFromText, confirmRemove, focusAdd, listResult, mirrorNow, openCompare, pasteIntoField } from './actions.js';
import { markSelectedRow, moveTimesOn, renderCount, renderFrame, renderList, updateAll, wireMain } from './mainview.js';
import { closeDrawer, confirmDeleteVersion, drawerOpen, openDrawer, renderDrawer, wireDrawer } from './drawer.js';
import { notesText, openReleases, releasesUrl, saveRel, sortAssets } from './releases.js';
import { openSettings } from './settings.js';
import { bulkEach, pickAll, pickClear, picked, pickToggle } from './bulk.js';
import { confirmNoLocal, confirmSwitch, openAddTarget, openDriveDialog, targetPreselection } from './mirroring.js';
import { openMyRepos, openOwnerImport, openRuleDialog, rulePreselection, tokenUrl } from './accounts.js';

// ---------- Wiring ----------
// The store tells the views when to draw: the main view first, then the drawer over it.
subscribe('draw', (full) => {
  renderFrame();
  if (hasBackupDir()) renderDrawer(!!full);
});
subscribe('list', () => renderList());
subscribe('selected', markSelectedRow);
subscribe('failed', (text) => toast(text, 'error'));

Object.assign(nav, { openSettings, openDrawer, closeDrawer, drawerOpen, openReleases, openOwnerImport, openMyRepos, openAddTarget });
Object.assign(pageActions, { updateAll, pickAll, pickClear, focusAdd, pasteIntoField, addFromText });

// The clock moved on: every relative time the page shows, the drawer's included.
function moveClock() {
  if (!hasBackupDir()) return;
  moveTimesOn();
  renderDrawer(true);
}

window.addEventListener('error', (e) => {
  const file = String(e.filename || '').split(/[\\/]/).pop();
  reportError(`${e.message} @ ${file}:${e.lineno}`);
});
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  reportError(r && r.stack ? r.stack : r);
});

// ---------- Events from the core ----------
function onRunFinished(s) {
  if (s.trigger === 'auto' && document.hidden) return;
  if (s.cancelled) return toast(t('run.abgebrochen'), 'info');
  if (s.offline) return toast(t('run.offline'), 'warn', null, 6000);
  const updated = s.updated || [];
  const outdated = s.outdated || [];
  const failed = s.failed || [];
  const parts = [];
  if (updated.length) parts.push(t('gesichert', { x: tn('n.repos', updated.length) }));
  if (outdated.length) parts.push(t('run.mitupdate', { n: nf0.format(outdated.length) }));
  if (failed.length) parts.push(t('mit.fehler', { n: nf0.format(failed.length) }));
  const line = parts.length ? parts.join(' · ') : t(s.checked > 0 ? 'hero.ok' : 'run.nichts');
  const show = {
    label: t('anzeigen'),
    run: () => {
      state.filter = 'error';
      renderAll();
    },
  };
  toast(line, failed.length ? 'warn' : 'success', failed.length ? show : null);
}

const EVENTS = [
  ['snapshot', (snap) => applySnapshot(snap)],
  ['repo-updated', (view) => upsert(view)],
  [
    'repo-removed',
    (id) => {
      if (state.drawerId === id) closeDrawer();
      removeRepo(id);
    },
  ],
  ['repo-progress', takeProgress],
  ['run-state', (run) => { state.run = run; scheduleRender(); }],
  ['next-check', (at) => { state.nextCheckAt = at; scheduleRender(); }],
  ['run-finished', onRunFinished],
  ['toast', (p) => toast(p.text, p.kind)],
  [
    'log',
    (entry) => {
      if (entry.level !== 'error') return;
      state.unseenErrors += 1;
      setHidden($('#activity-badge'), false);
    },
  ],
];


// ---------- Start ----------
const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));

async function init() {
  try {
    try {
      setLauncherTheme(await call('trevine_theme', {}, { quiet: true }));
    } catch (_) {
      setLauncherTheme(null);
    }
    try {
      const lang = await call('trevine_lang', {}, { quiet: true });
      if (lang === 'de' || lang === 'en') setLang(lang);
    } catch (_) {
      // The navigator's language stays.
    }
    buildFormats();
    texte();
    Promise.resolve()
      .then(() => invoke('set_lang', { lang: LANG }))
      .catch(() => {});
    hydrateIcons();
    wire();
    wireDrawer();
    wireMain();
    setInterval(() => {
      if (!document.hidden) moveClock();
    }, 30000);
    for (const [name, handler] of EVENTS) await listen(name, handler);
    applySnapshot(await invoke('get_snapshot'));
    await nextFrame();
    await nextFrame();
    invoke('app_ready').catch(() => {});
    setTimeout(checkClipboard, 600);
  } catch (e) {
    console.error(e);
    reportError(e && e.stack ? e.stack : e);
    Promise.resolve()
      .then(() => invoke('app_ready'))
      .catch(() => {});
  }
}

// The desktop shell offers no such hook; the page test bridge does, to check the helpers and the shared
// interaction pieces directly.
if (typeof shell.__testHook === 'function') {
  shell.__testHook({ t, tn, size, rel, shortDate, intervalLabel, kat, state, call, showMenu, hideMenu, modal,
    closeModal, modalOpen, toast, applySnapshot, counts, filteredSorted, displayStatus, forgeName, isGitHub,
    listResult, confirmRemove, confirmDeleteVersion, renderAll, renderCount: () => renderCount, T, upsert,
    openDrawer, closeDrawer, openReleases, saveRel, releasesUrl, sortAssets, notesText, isRelStep, openCompare,
    openSettings, tokenUrl, driveQuota, accOptions, rulePreselection, openOwnerImport, openMyRepos, openRuleDialog,
    mirrorNow, openAddTarget, openDriveDialog, confirmNoLocal, confirmSwitch, keepChoices, targetPreselection, mirrorChip, backupsHoldState,
    pickToggle, pickAll, pickClear, picked, bulkEach });
}


// The formats of the navigator's language serve until init knows the launcher's.
buildFormats();
init();
