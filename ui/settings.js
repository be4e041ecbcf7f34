// The settings dialog: a navigation column of tabs and one page per tab. Every control saves at once with
// the whole settings input, and the dialog is drawn again from the snapshot the core answers, so it always
// shows what is stored.
import { aiEnabled, applySnapshot, call, state } from './core.js';
import { gross, intervalLabel, L, nf0, rel, t, tn } from './texts.js';
import { $, controlSelector, esc, ic, own } from './dom.js';
import { closeModal, modal, modalOpen, requestClose, toast } from './machinery.js';
import { btn, group, head, row, segmented, switchEl } from './pieces.js';
import { listResult } from './actions.js';
// The accounts tab is a page of this dialog.
import { accountKeyPending, accountsPage, dropAccountKey, wireAccountsPage } from './accounts.js';

const INTERVALS = [1, 3, 6, 12, 24, 48, 72, 168, 336];
const EFFORT_KEYS = ['low', 'medium', 'high', 'xhigh', 'max'];

// The tab shown when the dialog opens without one: the one shown last.
let settingsTab = 'general';

const TABS = [
  ['general', 'sliders', () => t('tab.general')],
  ['schedule', 'clock', () => t('tab.schedule')],
  ['storage', 'layers', () => t('tab.storage')],
  ['github', 'key', () => t('tab.github')],
  ['mirror', 'layers', () => L('Spiegeln', 'Mirroring')],
  ['ai', 'sparkle', () => t('tab.ai')],
  ['about', 'info', () => t('tab.about')],
];

const STEPPERS = {
  keepVersions: { min: 1, max: 50, step: 1, unit: () => '' },
  parallelDownloads: { min: 1, max: 8, step: 1, unit: () => '' },
  shrinkGuardPercent: { min: 10, max: 100, step: 10, unit: () => ' %' },
  rescueDays: { min: 30, max: 3650, step: 30, unit: () => L(' Tage', ' days') },
  parallelMirrors: { min: 1, max: 4, step: 1, unit: () => '' },
};

const MIRROR_PARTS = [
  ['releases', ['Releases mit Dateien', 'Releases with files'],
    ['Auch Vorabversionen und Nightlys. Dateien über 2 GB werden ausgelassen.', 'Pre-releases and nightlies too. Files above 2 GB are skipped.']],
  ['wiki', ['Wiki', 'Wiki'],
    ['Auf GitHub muss das Wiki der Sicherung einmal im Browser angelegt werden.', 'On GitHub the backup’s wiki has to be created once in the browser.']],
  ['lfs', ['Große Dateien (Git LFS)', 'Large files (Git LFS)'], ['Braucht Git LFS auf diesem PC.', 'Needs Git LFS on this PC.']],
  ['meta', ['Beschreibung und Themen', 'Description and topics'],
    ['Standard-Branch wird immer übernommen.', 'The default branch is always taken over.']],
];

const AI_KEYS_URL = 'https://console.anthropic.com/settings/keys';

// What the user typed into the AI key field and whether the field shows it, kept over every redraw while
// the dialog is open: the key is only stored by "Connect", and a redraw must not throw it away.
let keyDraft = { text: null, shown: false };

const settings = () => state.settings || {};
const storedKey = () => settings().aiApiKey || '';
// Typed text that would be lost: neither connected (it would be the stored key now) nor removed (blank).
const keyPending = () => keyDraft.text !== null && keyDraft.text.trim() !== '' && keyDraft.text !== storedKey();

// ---------- Saving ----------
const orNull = (v) => (v === undefined ? null : v);

// The whole settings input, from the stored settings with one key replaced. The secrets go back as the
// core gave them (null or the mask), which it reads as "unchanged".
function settingsInput(key, value) {
  const s = settings();
  const input = {
    autoCheck: orNull(s.autoCheck),
    intervalHours: orNull(s.intervalHours),
    autoDownload: orNull(s.autoDownload),
    checkOnStartup: orNull(s.checkOnStartup),
    keepVersions: orNull(s.keepVersions),
    parallelDownloads: orNull(s.parallelDownloads),
    autostart: orNull(s.autostart),
    closeToTray: orNull(s.closeToTray),
    notifications: orNull(s.notifications),
    watchByDefault: s.watchByDefault === true,
    autoAdopt: s.autoAdopt !== false,
    githubToken: orNull(s.githubToken),
    theme: orNull(s.theme),
    aiApiKey: orNull(s.aiApiKey),
    aiModel: orNull(s.aiModel),
    aiEffort: orNull(s.aiEffort),
    aiAuto: orNull(s.aiAuto),
    mirrorPrune: orNull(s.mirrorPrune),
    mirrorPrivate: orNull(s.mirrorPrivate),
    shrinkGuardPercent: orNull(s.shrinkGuardPercent),
    rescueDays: orNull(s.rescueDays),
    parallelMirrors: orNull(s.parallelMirrors),
    mirrorParts: orNull(s.mirrorParts),
  };
  input[key] = value;
  return input;
}

// Saves go one after another, each made from the settings the one before it stored: two quick changes
// both built from the same old settings would have the second undo the first.
let saving = Promise.resolve();

function saveSetting(key, value) {
  const run = async () => {
    let ok = false;
    try {
      applySnapshot(await call('save_settings', { settings: settingsInput(key, value) }));
      ok = true;
    } catch (_) {
      // The error toast is shown; the redraw puts every control back to the stored value.
    }
    renderSettings();
    return ok;
  };
  const done = saving.then(run, run);
  saving = done;
  return done;
}

// A folder dialog of the core: a snapshot comes back unless the user cancelled it.
async function chooseFolder(cmd) {
  let snap = null;
  try {
    snap = await call(cmd);
  } catch (_) {
    return false;
  }
  if (!snap) return false;
  applySnapshot(snap);
  renderSettings();
  return true;
}

async function chooseDir() {
  if (await chooseFolder('choose_backup_dir')) toast(t('ordner.geaendert'), 'success');
}

// ---------- Controls ----------
const keySwitch = (key, on, disabled) => switchEl(`data-key="${key}"`, on, disabled);

function stepper(key) {
  const b = STEPPERS[key];
  const v = Number(settings()[key]);
  return (
    `<div class="stepper"><button type="button" data-step="${key}" data-dir="-1"${v <= b.min ? ' disabled' : ''}>−</button>` +
    `<span class="val">${esc(nf0.format(v) + b.unit())}</span>` +
    `<button type="button" data-step="${key}" data-dir="1"${v >= b.max ? ' disabled' : ''}>+</button></div>`
  );
}

// The value a stepper click gives: one step on, kept in the range and never against the click's direction.
function stepValue(key, value, dir) {
  const b = STEPPERS[key];
  const next = Math.min(b.max, Math.max(b.min, value + dir * b.step));
  return dir > 0 ? Math.max(next, value) : Math.min(next, value);
}

const pathBox = (p) => `<div class="path s-path">${esc(p || '–')}</div>`;

// ---------- Pages ----------
function generalPage(s) {
  const themes = [['system', L('System', 'System')], ['light', L('Hell', 'Light')], ['dark', L('Dunkel', 'Dark')]];
  return (
    head(t('tab.general'), esc(t('gen.lead'))) +
    group(t('gen.system'),
      row(t('gen.autostart'), t('gen.autostart.d'), keySwitch('autostart', !!s.autostart)) +
      row(t('gen.tray'), t('gen.tray.d'), keySwitch('closeToTray', !!s.closeToTray)) +
      row(t('gen.notif'), t('gen.notif.d'), keySwitch('notifications', !!s.notifications))) +
    group(t('gen.darst'), row(t('gen.theme'), t('gen.theme.d'), segmented('data-theme', themes, s.theme || 'system')))
  );
}

function intervalSelect(s) {
  const current = Number(s.intervalHours);
  let options = INTERVALS.map((h) => `<option value="${h}"${h === current ? ' selected' : ''}>${esc(gross(intervalLabel(h)))}</option>`).join('');
  if (!INTERVALS.includes(current)) options += `<option value="${current}" selected>${esc(intervalLabel(current))}</option>`;
  return `<select class="field" data-key="intervalHours">${options}</select>`;
}

function schedulePage(s) {
  const auto = !!s.autoCheck;
  const next = auto && state.nextCheckAt ? t('sch.next', { rel: rel(state.nextCheckAt) }) : '';
  return (
    head(t('tab.schedule'), esc(t('sch.lead'))) +
    group('',
      row(t('sch.auto'), t('sch.auto.d'), keySwitch('autoCheck', auto)) +
      row(t('sch.freq'), next, intervalSelect(s), auto ? '' : 'disabled') +
      row(t('sch.dl'), t('sch.dl.d'), keySwitch('autoDownload', !!s.autoDownload, !auto)) +
      row(t('sch.watch'), t('sch.watch.d'), keySwitch('watchByDefault', s.watchByDefault === true)) +
      row(t('sch.start'), t('sch.start.d'), keySwitch('checkOnStartup', !!s.checkOnStartup)))
  );
}

function storagePage(s) {
  const folder = `<div class="s-btns">${btn('data-sact="open-backup"', esc(t('oeffnen')))}${btn('data-sact="choose-backup"', esc(t('aendern')))}</div>`;
  return (
    head(t('tab.storage'), esc(t('sto.lead'))) +
    group(t('sto.ordner'), `<div class="setting s-folder">${pathBox(s.backupDir)}${folder}</div>`) +
    `<p class="s-note">${esc(t('sto.drive'))}</p>` +
    group(t('sto.liste'),
      row(t('sto.adopt'), t('sto.adopt.d'), keySwitch('autoAdopt', s.autoAdopt !== false)) +
      row(t('sto.scan'), t('sto.scan.d'), btn('data-sact="scan"', esc(t('sto.scan.btn')))) +
      row(t('sto.liste'), t('sto.liste.d'),
        `<div class="s-btns">${btn('data-sact="export"', esc(t('sto.export')))}${btn('data-sact="import"', esc(t('sto.import')))}</div>`)) +
    group(t('sto.versionen'),
      row(t('sto.keep'), t('sto.keep.d'), stepper('keepVersions')) +
      row(t('sto.par'), t('sto.par.d'), stepper('parallelDownloads')))
  );
}

// The copies folder: the one set, else "Kopien" in the data folder.
function copiesFolder(s) {
  if (s.mirrorDir) return s.mirrorDir;
  const data = (state.paths && state.paths.dataDir) || '';
  return data ? `${data.replace(/\/+$/, '')}/Kopien` : '';
}

function mirrorPage(s) {
  const parts = s.mirrorParts || {};
  const folder = `<div class="s-btns">${btn('data-sact="open-mirror"', esc(t('oeffnen')))}${btn('data-sact="choose-mirror"', esc(t('aendern')))}</div>`;
  return (
    head(L('Spiegeln', 'Mirroring'),
      L('Jedes Repository hat einen <strong>Arbeitsort</strong> (dort entsteht Neues) und beliebig viele <strong>Sicherungen</strong> auf deinen anderen Konten. Kestrin hält die Sicherungen 1:1 gleich: alle Branches, Tags, Releases mit Dateien, Wiki und große Dateien.',
        'Every repository has a <strong>working location</strong> (where new work happens) and any number of <strong>backups</strong> on your other accounts. Kestrin keeps the backups identical: all branches, tags, releases with files, wiki and large files.')) +
    group(L('Vollständige lokale Kopien', 'Full local copies'),
      `<div class="setting s-folder">${pathBox(copiesFolder(s))}${folder}</div>` +
      `<div class="setting s-sub">${esc(L('Hier liegt von jedem gespiegelten Repository die komplette Git-Geschichte. Daraus kann Kestrin einen gelöschten Arbeitsort wiederherstellen.',
        'The complete Git history of every mirrored repository lives here. Kestrin can restore a deleted working location from it.'))}</div>`) +
    group(L('Was mitkommt', 'What is included'),
      MIRROR_PARTS.map(([k, label, desc]) => row(L(...label), L(...desc), switchEl(`data-part="${k}"`, parts[k] !== false))).join('')) +
    group(L('Schutz', 'Protection'),
      row(L('Gelöschtes auch in der Sicherung löschen', 'Delete removed items in the backup too'),
        L('Echte 1:1-Kopie. Jeder gelöschte Stand bleibt trotzdem in der lokalen Kopie gerettet.', 'A true 1:1 copy. Every deleted state is still kept in the local copy.'),
        keySwitch('mirrorPrune', !!s.mirrorPrune)) +
      row(L('Neue Sicherungen privat anlegen', 'Create new backups as private'),
        L('Aus: gleiche Sichtbarkeit wie der Arbeitsort.', 'Off: same visibility as the working location.'), keySwitch('mirrorPrivate', !!s.mirrorPrivate)) +
      row(L('Anhalten, wenn plötzlich viel fehlt', 'Stop when a lot suddenly vanishes'),
        L('Fehlt am Arbeitsort auf einmal dieser Anteil der Branches (Hack, Versehen), übernimmt Kestrin nichts und fragt dich.',
          'If this share of branches suddenly vanishes at the working location (hack, mistake), Kestrin takes nothing over and asks you.'),
        stepper('shrinkGuardPercent')) +
      row(L('Gerettete Stände aufheben', 'Keep rescued states'),
        L('So lange bleiben überschriebene oder gelöschte Stände in der lokalen Kopie.', 'How long overwritten or deleted states stay in the local copy.'),
        stepper('rescueDays')) +
      row(L('Gleichzeitig spiegeln', 'Mirror at the same time'),
        L('Mehr geht schneller, braucht aber mehr Leitung.', 'More is faster but uses more bandwidth.'), stepper('parallelMirrors'))) +
    `<p class="s-note">${esc(L('Gespiegelt wird bei jedem automatischen Lauf und mit „Alle prüfen“. Issues und Pull Requests lassen sich nicht zwischen Portalen übertragen.',
      'Mirroring runs with every automatic run and with “Check all”. Issues and pull requests can’t be moved between portals.'))}</p>`
  );
}

const models = () => settings().aiModels || [];
const currentModel = () => models().find((m) => m.id === settings().aiModel) || null;
// Without a model list there is nothing to choose from but "low".
function offeredEfforts() {
  if (!models().length) return [];
  const m = currentModel();
  if (!m) return EFFORT_KEYS.slice();
  const listed = m.efforts || [];
  return EFFORT_KEYS.filter((k) => listed.includes(k));
}

function aiPage(s) {
  const list = models();
  // Connected is a stored key whose model list came through: the list of a key gone since proves nothing.
  const connected = aiEnabled() && list.length > 0;
  const value = keyDraft.text !== null ? keyDraft.text : storedKey();
  const keyRow =
    `<div class="setting stack"><div class="s-text"><div class="s-t">${esc(t('ai.key'))}</div><div class="s-d">${esc(t('ai.key.d'))}</div></div>` +
    `<div class="s-keyline"><input class="field s-key" type="${keyDraft.shown ? 'text' : 'password'}" data-ai="key" value="${esc(value)}" ` +
    `placeholder="sk-ant-…" spellcheck="false" autocomplete="off">` +
    btn('data-ai="show"', esc(t(keyDraft.shown ? 'verbergen' : 'zeigen'))) +
    btn('data-ai="connect"', esc(t(connected ? 'ai.neuladen' : 'verbinden')), 'btn-primary') +
    '</div>' +
    `<div class="s-keystate"><span class="s-status${connected ? ' ok' : ''}">${connected ? ic('check') : ''}` +
    `${esc(connected ? tn('ai.verbunden', list.length) : t('ai.nicht'))}</span>` +
    `<button type="button" class="btn btn-sm btn-plain s-link" data-ai="console">${esc(t('ai.erstellen'))}</button></div></div>`;

  const modelList = connected
    ? list.map((m) => `<option value="${esc(m.id)}"${m.id === s.aiModel ? ' selected' : ''}>${esc(m.displayName || m.id)}</option>`).join('')
    : `<option value="${esc(s.aiModel || '')}" selected>${esc(s.aiModel || '–')}</option>`;
  const efforts = offeredEfforts();
  const shown = efforts.length ? efforts : ['low'];
  const missing = Array.from(state.repos.values()).filter((r) => !r.ai).length;
  const keySet = aiEnabled();
  return (
    head(t('ki.titel'), esc(t('ai.lead'))) +
    group(t('ai.keygruppe'), keyRow) +
    group(t('ai.analyse'),
      row(t('ai.modell'), t('ai.modell.d'), `<select class="field s-model" data-ai="model">${modelList}</select>`,
        connected ? '' : 'disabled') +
      row(t('ai.aufwand'), t('ai.aufwand.d'), segmented('data-effort', shown.map((k) => [k, t('eff.' + k)]), s.aiEffort),
        connected && efforts.length ? 'wrap' : 'wrap disabled') +
      row(t('ai.auto'), t('ai.auto.d'), keySwitch('aiAuto', !!s.aiAuto), keySet ? '' : 'disabled') +
      row(t('ai.alle'), missing ? tn('ai.warten', missing) : t('ai.alleda'), btn('data-ai="all"', esc(t('ai.jetzt'))),
        keySet && missing ? '' : 'disabled')) +
    `<p class="s-note">${esc(t('ai.hinweis'))}</p>`
  );
}

function aboutPage() {
  const p = state.paths || {};
  const K = t('k.strg');
  const keys = [
    [`${K} + V`, t('k.v')],
    [`${K} + R / F5`, t('alle.pruefen')],
    [`${K} + F`, t('suche')],
    [`${K} + L`, t('k.l')],
    [`${K} + ,`, t('einstellungen')],
    ['Esc', t('schliessen')],
  ];
  return (
    head(t('ab.titel'), '') +
    `<div class="s-about"><img src="icon.png" width="56" height="56" alt=""><div><div class="s-name">Kestrin</div>` +
    `<div class="s-d">${esc(t('ab.version', { v: state.version || '' }))}</div></div></div>` +
    group(t('ab.daten'),
      `<div class="setting"><div class="s-text"><div class="s-t">${esc(t('ab.config'))}</div>` +
      `<div class="s-d s-sel">${esc(p.configFile || '–')}</div></div>${btn('data-sact="open-data"', esc(t('oeffnen')))}</div>` +
      row(t('ab.modus'), t(p.portable ? 'ab.portabel' : 'ab.profil'), '')) +
    group(t('ab.kurz'), keys.map(([k, label]) => row(label, '', `<kbd class="chip s-kbd">${esc(k)}</kbd>`)).join(''))
  );
}

const PAGES = { general: generalPage, schedule: schedulePage, storage: storagePage, github: accountsPage, mirror: mirrorPage, ai: aiPage, about: aboutPage };

// ---------- Drawing ----------
function navHtml(tab) {
  const buttons = TABS
    .map(([id, icon, label]) => `<button type="button" data-tab="${id}"${id === tab ? ' class="active"' : ''}>${ic(icon)}<span>${esc(label())}</span></button>`)
    .join('');
  return `<nav class="settings-nav"><h2 class="s-nav-title">${esc(t('einstellungen'))}</h2>${buttons}<div class="s-nav-foot">${esc(t('nav.foot'))}</div></nav>`;
}

const settingsBox = () => (modalOpen() ? $('#modal.settings-modal > .settings') : null);

function takeKeyField(box) {
  const field = $('[data-ai="key"]', box);
  if (field && field.value !== storedKey()) keyDraft.text = field.value;
}

let drawnTab = null;

function renderSettings() {
  const box = settingsBox();
  if (!box) return;
  const tab = PAGES[settingsTab] ? settingsTab : 'general';
  takeKeyField(box);
  const page = $('.settings-page', box);
  const top = page && drawnTab === tab ? page.scrollTop : 0;
  const focused = box.contains(document.activeElement) ? controlSelector(document.activeElement) : null;
  box.innerHTML =
    navHtml(tab) +
    `<div class="settings-main"><div class="settings-strip"><button type="button" class="icon-btn settings-close" data-sact="close" title="${esc(t('schliessen'))}">${ic('x')}</button></div>` +
    `<div class="settings-page" data-page="${tab}">${PAGES[tab](settings())}</div></div>`;
  drawnTab = tab;
  $('.settings-page', box).scrollTop = top;
  if (tab === 'github') wireAccountsPage($('.settings-page', box), renderSettings);
  if (focused) {
    let el = $(focused, box);
    if (el && el.disabled) el = el.closest('.stepper') ? $('button:not(:disabled)', el.closest('.stepper')) : null;
    if (el) el.focus({ preventScroll: true });
  }
}

// ---------- Handlers ----------
async function connectAi(box) {
  const field = $('[data-ai="key"]', box);
  const text = field ? field.value : '';
  if (!text.trim()) {
    if (!storedKey()) return field && field.focus();
    // The blanks are not kept as typed text: the field shows the stored state again after the save.
    keyDraft.text = null;
    field.value = '';
    if (await saveSetting('aiApiKey', '')) toast(t('ai.entfernt'), 'success');
    return undefined;
  }
  const main = $('[data-ai="connect"]', box);
  main.disabled = true;
  main.innerHTML = `<span class="spinner"></span><span>${esc(t('verbinde'))}</span>`;
  // The mask untouched asks the core to use the key it holds; the page never has it.
  const apiKey = text === storedKey() ? null : text.trim();
  try {
    const snap = await call('ai_list_models', { apiKey });
    applySnapshot(snap);
    // Stored now: the field shows the stored key as the core gives it, so the redraw takes nothing typed
    // from it and closing has no unsaved key to ask about.
    keyDraft.text = null;
    const now = $('[data-ai="key"]', box);
    if (now) now.value = storedKey();
    toast(tn('ai.ok', ((snap.settings || {}).aiModels || []).length), 'success');
  } catch (_) {
    // The error toast is shown; what was typed stays in the field.
    if (field) keyDraft.text = text;
  }
  renderSettings();
  return undefined;
}

async function chooseModel(id) {
  if (!(await saveSetting('aiModel', id))) return;
  const m = currentModel();
  const listed = (m && m.efforts) || [];
  if (listed.length && !listed.includes(settings().aiEffort)) await saveSetting('aiEffort', listed.includes('low') ? 'low' : listed[0]);
}

const quiet = (p) => Promise.resolve(p).catch(() => {});

function onClick(e, box) {
  const el = e.target.closest('button');
  if (!el || !box.contains(el) || el.disabled) return;
  const d = el.dataset;
  if (d.tab) {
    settingsTab = d.tab;
    renderSettings();
    return;
  }
  if (d.step) {
    const v = Number(settings()[d.step]);
    saveSetting(d.step, stepValue(d.step, v, Number(d.dir)));
    return;
  }
  if (d.theme) {
    saveSetting('theme', d.theme);
    return;
  }
  if (d.effort) {
    saveSetting('aiEffort', d.effort);
    return;
  }
  switch (d.sact) {
    case 'close': return requestClose();
    case 'open-backup': return quiet(call('open_backup_dir'));
    case 'choose-backup': return chooseDir();
    case 'scan': return call('scan_backup_dir').then((res) => listResult(res, 'adopt'), () => {});
    case 'export':
      return call('export_list').then((p) => {
        if (p) toast(t('export.ok', { p }), 'success', null, 6000);
      }, () => {});
    case 'import': return call('import_list').then((res) => listResult(res, 'import'), () => {});
    case 'open-mirror': return quiet(call('open_mirror_dir'));
    case 'choose-mirror': return chooseFolder('choose_mirror_dir');
    case 'open-data': return quiet(call('open_data_dir'));
    default: break;
  }
  switch (d.ai) {
    case 'show': {
      takeKeyField(box);
      keyDraft.shown = !keyDraft.shown;
      return renderSettings();
    }
    case 'connect': return connectAi(box);
    case 'console': return quiet(call('open_url', { url: AI_KEYS_URL }));
    case 'all':
      return call('ai_analyze_missing').then(() => toast(t('ai.laeuft'), 'info'), () => {});
    default: return undefined;
  }
}

function onChange(e) {
  const el = e.target;
  const d = el.dataset || {};
  if (el.type === 'checkbox' && d.key) return saveSetting(d.key, el.checked);
  if (el.type === 'checkbox' && d.part) {
    const parts = { ...(settings().mirrorParts || {}), [d.part]: el.checked };
    return saveSetting('mirrorParts', parts);
  }
  if (el.tagName === 'SELECT' && d.key) return saveSetting(d.key, Number(el.value));
  if (el.tagName === 'SELECT' && d.ai === 'model') return chooseModel(el.value);
  return undefined;
}

function onKeyInput(e) {
  if (e.target.dataset && e.target.dataset.ai === 'key') keyDraft.text = e.target.value;
}

// Closing with a typed key that was never connected asks first; the answer "Back" returns to it.
function holdClose() {
  const box = settingsBox();
  if (box) takeKeyField(box);
  if (keyPending()) {
    askDiscard(L('Eingegebenen API-Key verwerfen?', 'Discard the API key you entered?'), 'ai', 'input[data-ai="key"]', () => {
      keyDraft = { text: null, shown: false };
    });
    return true;
  }
  if (accountKeyPending()) {
    askDiscard(L('Eingegebenen Zugangsschlüssel verwerfen?', 'Discard the access key you entered?'), 'github', 'input[data-acc="key"]', dropAccountKey);
    return true;
  }
  return false;
}

// `field` is the key field the way back returns to.
function askDiscard(title, tab, field, discardKey) {
  let discard = false;
  modal({
    html:
      `<div class="modal-head"><div class="modal-icon neutral">${ic('key')}</div>` +
      `<h3>${esc(title)}</h3></div>` +
      `<div class="modal-body"><p>${esc(L('Er ist noch nicht gespeichert – erst „Verbinden“ prüft und speichert ihn.', 'It isn’t saved yet – only “Connect” checks and saves it.'))}</p></div>` +
      `<div class="modal-foot"><button type="button" class="btn" data-discard>${esc(L('Verwerfen', 'Discard'))}</button>` +
      `<button type="button" class="btn btn-primary" data-close>${esc(L('Zurück', 'Back'))}</button></div>`,
    onMount(m) {
      $('[data-close]', m).focus();
      $('[data-discard]', m).addEventListener('click', () => {
        discard = true;
        discardKey();
        closeModal();
      });
    },
    onClose() {
      if (!discard) openSettings(tab, { keepKey: true, focus: field });
    },
  });
}

// `opts.keepKey` reopens with what was typed into the key field (the way back from a dialog that took the
// settings' place); `opts.focus` names the control that gets the focus, else the tab shown has it.
export function openSettings(tab, opts) {
  if (typeof tab === 'string' && own(PAGES, tab)) settingsTab = tab;
  if (!(opts && opts.keepKey)) keyDraft = { text: null, shown: false };
  drawnTab = null;
  modal({
    wide: true,
    cls: 'settings-modal',
    html: '<div class="settings"></div>',
    holdClose,
    onMount(m) {
      m.style.maxWidth = '780px';
      const box = $('.settings', m);
      box.addEventListener('click', (e) => onClick(e, box));
      box.addEventListener('change', onChange);
      box.addEventListener('input', onKeyInput);
      renderSettings();
      const wanted = opts && opts.focus ? $(opts.focus, box) : null;
      (wanted && !wanted.disabled ? wanted : $('.settings-nav button.active', box)).focus();
    },
  });
}
