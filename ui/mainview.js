// The main view: first start, hero, add bar, the repository list with its rows, the status bar, the row
// menu and the activity dialog.
import { activityKind, aiEnabled, applySnapshot, call, dirty, hasBackupDir, state, store, unshownCopies } from './core.js';
import { dfLog, dfLong, intervalLabel, kat, L, nf0, rel, shortDate, size, t, tn } from './texts.js';
import { $, $$, applyWidths, attr, esc, ic, own, setClass, setHidden, setMarkup, setText } from './dom.js';
import { forgeName, isGitHub } from './forges.js';
import { nav } from './nav.js';
import { modal, showMenu, toast } from './machinery.js';
import { knownSort, listChanges, listedCounts, listedIdAt, listedIds, listedLength, listWhole } from './listing.js';
import { externChip, mirrorChip, pillHtml, progressHtml, relChip, repoAvatar } from './pieces.js';
import { addFromText, analyzeRepo, confirmRemove, copyText, focusAdd, mirrorNow, oneLine, openCompare, openFolder, pasteIntoField, updateRepo } from './actions.js';
// The list holds the picks: each list drawing ticks their boxes and hands the listed rows to the bulk bar.
import { pickToggle, prunePicks } from './bulk.js';

// ---------- Main view: pieces of markup ----------
function rowSubHtml(r) {
  const a = r.activity || {};
  const m = r.meta || {};
  const ai = r.ai || {};
  if (a.kind === 'downloading') return progressHtml(r);
  if (r.status === 'error' && r.remote && r.remote.error) {
    return `<div class="row-sub err" title="${esc(r.remote.error)}">${esc(r.remote.error)}</div>`;
  }
  if (ai.title) {
    const tip = [ai.summary, m.description].filter(Boolean).join('\n\n');
    const tag = ai.category && ai.category !== 'Sonstiges' ? `<span class="kat">${esc(kat(ai.category))}</span>` : '';
    return `<div class="row-ai"${attr('title', tip)}>${ic('sparkle')}<span class="ai-title">${esc(ai.title)}</span>${tag}</div>`;
  }
  if (r.analyzing) return `<div class="row-sub ai-busy">${ic('sparkle')} ${esc(t('row.ai.busy'))}</div>`;
  const commit = r.remote && r.remote.commit;
  const line = m.description || (commit && commit.message ? t('row.commit', { m: commit.message }) : '');
  if (line) return `<div class="row-sub" title="${esc(line)}">${esc(line)}</div>`;
  const checked = r.remote && r.remote.checkedAt;
  if (checked) readsClock = true;
  return `<div class="row-sub">${esc(checked ? t('row.geprueft', { rel: rel(checked) }) : t('nie.geprueft'))}</div>`;
}

const chip = (cls, icon, text, tip) =>
  `<span class="chip${cls ? ' ' + cls : ''}"${attr('title', tip)}>${icon ? ic(icon) : ''}${esc(text)}</span>`;
const actBtn = (act, icon, tip, extra, disabled) =>
  `<button type="button" class="icon-btn${extra ? ' ' + extra : ''}" data-act="${act}" title="${esc(tip)}"` +
  `${disabled ? ' disabled' : ''}>${ic(icon)}</button>`;

// Over the avatar; its checkbox stays out of the tab order and is ticked by the list drawing, since the
// avatar column is written once and never patched.
const PICK_BOX = () =>
  `<label class="pick" title="${esc(t('pick.tip'))}"><input type="checkbox" data-pick tabindex="-1">${ic('check')}</label>`;

// The six columns of a row, each one element, so that a row can be patched column by column.
function rowColumns(r) {
  const m = r.meta || {};
  const busy = activityKind(r) !== 'idle';
  const versions = r.versions || [];
  const keep = (state.settings && state.settings.keepVersions) || 1;

  let chips = '';
  if (r.branch) chips += chip('mono', 'branch', r.branch, t('chip.branch.tip'));
  if (!isGitHub(r.host)) chips += chip('forge', '', forgeName(r.host), r.host);
  chips += externChip(r) + mirrorChip(r) + relChip(r);
  if (m.isPrivate) chips += chip('', 'lock', t('chip.privat'), t('chip.privat.tip'));
  if (r.paused) chips += chip('', 'pause', t('chip.pausiert'));
  if (r.watchOnly) chips += chip('', 'eye', t('chip.beob'), t('chip.beob.tip'));
  if (m.archived) chips += chip('warn', '', t('chip.arch'), t('chip.arch.tip'));
  const title =
    `<div class="c-title"><div class="title-line" title="${esc(`${r.owner}/${r.name}`)}"><span class="owner">${esc(r.owner)}</span><span class="slash">/</span>` +
    `<span class="name">${esc(r.name)}</span>${chips}</div>${rowSubHtml(r)}</div>`;

  let local;
  const newest = versions[0];
  if (r.noLocal) {
    const tip = L('Nichts auf diesem PC – nur in den Sicherungen', 'Nothing on this PC – only in the backups');
    local =
      `<div class="c-local" title="${esc(tip)}">` +
      `<div class="l1">${ic('cloud')} ${esc(L('Nur Sicherungen', 'Backups only'))}</div></div>`;
  } else if (newest) {
    local =
      `<div class="c-local" title="${esc(dfLong.format(new Date(newest.created)))}">` +
      `<div class="l1">${esc(shortDate(newest.created))}</div><div class="l2">${esc(newest.sha)}</div></div>`;
  } else {
    local = '<div class="c-local none"><div class="l1">—</div></div>';
  }

  const slotCount = Math.min(keep, 10);
  let slots = '';
  for (let i = 0; i < slotCount; i += 1) slots += `<span class="slot${i < versions.length ? ' on' : ''}"></span>`;
  const vers =
    `<div class="c-versions" title="${esc(t('row.slots.tip', { n: versions.length, k: keep }))}"><div class="slots">${slots}</div>` +
    `<div class="size">${esc(versions.length ? size(r.localSize || 0) : '–')}</div></div>`;

  let acts = '';
  if (r.news) {
    acts += actBtn('compare', 'compare', t('row.compare.tip'), 'news-btn');
    acts += actBtn('seen', 'check', t('gesehen.markieren'));
  }
  const stale = r.status === 'outdated' || r.status === 'missing';
  acts += actBtn('update', 'refresh', t(stale ? 'jetzt.aktualisieren' : 'pruefen.aktualisieren'), busy ? 'spin' : '', busy);
  if (aiEnabled()) {
    const has = !!(r.ai && r.ai.title);
    acts += actBtn('ai', 'sparkle', t(has ? 'ki.erneut' : 'ki.einordnen'),
      ['ai-btn', has ? 'has-ai' : '', r.analyzing ? 'pulse' : ''].filter(Boolean).join(' '), r.analyzing);
  }
  if (r.watchOnly || r.noLocal) acts += '<span class="icon-slot"></span>';
  else acts += actBtn('folder', 'folder', t('ordner.oeffnen'), '', !versions.length);
  acts += actBtn('more', 'more', t('weitere'));

  return [
    `<div class="c-avatar"><div class="pick-wrap">${repoAvatar(r)}${PICK_BOX()}</div></div>`,
    title,
    `<div class="c-status">${pillHtml(r)}</div>`,
    local,
    vers,
    `<div class="c-actions">${acts}</div>`,
  ];
}

// Columns are made once per view the core sent (a changed repository arrives as a new record), and again
// for the rows that show a relative time when the clock moves on. `timed` tells which columns read it.
const columnCache = new WeakMap();
let readsClock = false;
function cachedColumns(r) {
  let hit = columnCache.get(r);
  if (!hit) {
    readsClock = false;
    hit = { cols: rowColumns(r), timed: readsClock };
    columnCache.set(r, hit);
  }
  return hit;
}


// ---------- Main view: drawing ----------
export let renderCount = 0;

// The first start, or the hero, the list and the status bar; the drawer draws itself.
export function renderFrame() {
  const ready = hasBackupDir();
  setHidden($('#onboarding'), ready);
  setHidden($('#main'), !ready);
  const sb = $('#statusbar');
  if (sb.style.visibility !== (ready ? '' : 'hidden')) sb.style.visibility = ready ? '' : 'hidden';
  if (!ready) {
    // The suggestion lies beside the program only when it runs portable, else in the home folder.
    const suggested = $('#ob-suggested [data-t]');
    const key = state.paths && state.paths.portable ? 'ob.daneben' : 'ob.home';
    if (suggested.dataset.t !== key) suggested.dataset.t = key;
    setText(suggested, t(key));
    setText($('#ob-suggested-path'), t('ob.vorschlag', {
      p: (state.paths && state.paths.suggestedBackupDir) || '',
    }));
    return;
  }
  const c = dirty.list ? renderList() : renderChanges();
  renderHero(c);
  renderStatusbar();
}

let heroSecondary = null;

function setButton(btn, icon, label) {
  setMarkup(btn, ic(icon) + `<span>${esc(label)}</span>`);
}

function renderHero(counted) {
  const s = state.settings || {};
  const run = state.run || {};
  const c = counted || listedCounts();
  const box = $('#hero-icon');
  const title = $('#hero-title');
  const sub = $('#hero-sub');
  const primary = $('#hero-primary');
  const second = $('#hero-secondary');
  const progress = $('#hero-progress');
  // Drawn into locals first and written once at the end, so that an unchanged hero costs no writes.
  let secondHidden = true;
  heroSecondary = null;
  let progressHidden = true;
  state.heroAction = null;
  let disabled = false;
  const primaryHidden = c.all === 0 && !run.running;
  let primaryClass = 'btn btn-primary';
  let titleText = '';
  let subText = '';
  let secondText = null;
  let boxClass = '';
  let boxInner = '';
  let button = ['refresh', t('alle.pruefen')];

  const nextText = s.autoCheck && state.nextCheckAt ? t('hero.next', { rel: rel(state.nextCheckAt) }) : t('hero.auto.aus');
  const lastText = s.lastFullCheck ? t('hero.last', { rel: rel(s.lastFullCheck) }) : t('nie.geprueft');
  const look = (cls, inner) => {
    boxClass = cls;
    boxInner = inner;
  };
  const write = () => {
    setClass(box, 'hero-icon' + (boxClass ? ' ' + boxClass : ''));
    setMarkup(box, boxInner);
    setText(title, titleText);
    setText(sub, subText);
    setButton(primary, button[0], button[1]);
    setClass(primary, primaryClass);
    if (primary.disabled !== disabled) primary.disabled = disabled;
    setHidden(primary, primaryHidden);
    if (secondText !== null) setText(second, secondText);
    setHidden(second, secondHidden);
    setHidden(progress, progressHidden);
  };

  if (run.running) {
    look('busy', '<span class="spinner"></span>');
    titleText = run.cancelling ? t('hero.abbruch') : t('hero.pruefe', { done: run.done, total: run.total });
    const loading = [];
    for (const r of state.repos.values()) if (activityKind(r) === 'downloading') loading.push(r.name);
    subText = loading.length
      ? t('hero.lade', { names: loading.slice(0, 3).join(', ') + (loading.length > 3 ? ' …' : '') })
      : t('hero.vergleiche');
    progressHidden = false;
    const bar = $('#hero-bar');
    const width = (run.total > 0 ? Math.max(4, (run.done / run.total) * 100) : 0) + '%';
    if (bar.style.width !== width) bar.style.width = width;
    button = ['stop', t('abbrechen')];
    primaryClass = 'btn';
    disabled = !!run.cancelling;
    return write();
  }
  if (c.all === 0) {
    look('', ic('archive'));
    titleText = t('hero.bereit');
    subText = t('hero.bereit.sub');
    button = ['refresh', t('alle.pruefen')];
    return write();
  }
  if (c.busy > 0) {
    look('busy', '<span class="spinner"></span>');
    titleText = c.busy === 1 ? t('hero.busy.1') : t('hero.busy.n', { n: c.busy });
    subText = `${lastText} · ${nextText}`;
    button = ['refresh', t('alle.pruefen')];
    return write();
  }
  if (c.error > 0 && (c.attention === 0 || c.mirror > 0)) {
    look('err', ic('alert'));
    // The count holds check failures and backups that need the user; each is named for what it is, and
    // those that need the user for where they stopped: every one at its working location, or backups.
    const failed = c.error - c.mirror;
    const needs = c.work === c.mirror ? ['hero.work.1', 'hero.work.n'] : ['hero.mirror.1', 'hero.mirror.n'];
    const backups = c.mirror === 1 ? t(needs[0]) : t(needs[1], { n: c.mirror });
    if (!failed) {
      titleText = backups;
      subText = t('hero.mirror.sub');
    } else {
      titleText = failed === 1 ? t('hero.err.1') : t('hero.err.n', { n: failed });
      subText = t('hero.err.sub', { last: lastText });
      if (c.mirror > 0) subText = `${backups} · ${subText}`;
    }
    button = ['refresh', t('erneut')];
    secondHidden = false;
    secondText = t('fehler.zeigen');
    heroSecondary = () => setFilter('error');
    return write();
  }
  if (c.attention > 0) {
    look('warn', ic('downCircle'));
    titleText = c.attention === 1 ? t('hero.upd.1') : t('hero.upd.n', { n: c.attention });
    const parts = [];
    if (c.outdated > 0) parts.push(t('hero.mitneu', { n: c.outdated }));
    if (c.missing > 0) parts.push(t('hero.nichtges', { n: c.missing }));
    if (c.error > 0) parts.push(t('mit.fehler', { n: c.error }));
    parts.push(lastText);
    subText = parts.join(' · ');
    button = ['download', t('alle.aktualisieren')];
    return write();
  }
  if (c.news > 0) {
    look('warn', ic('eye'));
    titleText = c.news === 1 ? t('hero.news.1') : t('hero.news.n', { n: c.news });
    subText = t('hero.news.sub', { last: lastText, next: nextText });
    button = ['compare', t('neues.zeigen')];
    state.heroAction = 'news';
    return write();
  }
  look('ok', ic('checkCircle'));
  titleText = t('hero.ok');
  let watched = 0;
  for (const r of state.repos.values()) if (r.watchOnly) watched += 1;
  const parts = [];
  if (c.all - watched > 0) parts.push(t('gesichert', { x: tn('n.repos', c.all - watched) }));
  if (watched > 0) parts.push(t('hero.beob', { n: watched }));
  if (!parts.length) parts.push(tn('n.repos', c.all));
  subText = `${parts.join(' · ')} · ${lastText} · ${nextText}`;
  button = ['refresh', t('jetzt.pruefen')];
  write();
}

// The rows of #list by repository id, and the markup and classes last written into each.
const rowsById = new Map();
const rowMarkup = new WeakMap();
const rowClass = new WeakMap();
const parser = document.createElement('template');

function patchRow(row, cols) {
  const old = rowMarkup.get(row);
  if (old === cols) return;
  if (!old || old.length !== cols.length || row.children.length !== cols.length) {
    row.innerHTML = cols.join('');
    applyWidths(row);
  } else {
    // The first column holds the avatar: left alone, its picture is never loaded twice. The changed
    // columns are parsed together, apart from the page.
    const changed = [];
    for (let i = 1; i < cols.length; i += 1) if (old[i] !== cols[i]) changed.push(i);
    parser.innerHTML = changed.map((i) => cols[i]).join('');
    const fresh = Array.from(parser.content.children);
    const places = changed.map((i) => row.children[i]);
    places.forEach((el, k) => {
      el.replaceWith(fresh[k]);
      applyWidths(fresh[k]);
    });
  }
  rowMarkup.set(row, cols);
}

// Rows out of sight hold no markup until they come near, and take changes only then, so that a list of
// thousands costs the memory and work of the rows one can see. `rowView` is the view a row shows,
// `dueView` the one it is to show once near; `timedRows` the rows whose markup reads the clock.
let nearby;
const nearRows = new WeakSet();
const rowView = new WeakMap();
const dueView = new WeakMap();
const timedRows = new Set();
// Rows this near the top are drawn when made, so that a new list never shows empty rows in sight.
const EAGER_ROWS = 30;

function drawRow(row, r) {
  dueView.delete(row);
  unshownCopies.delete(r);
  const hit = cachedColumns(r);
  patchRow(row, hit.cols);
  tickPick(row, r.id);
  rowView.set(row, r);
  if (hit.timed) timedRows.add(row);
  else timedRows.delete(row);
}
function showView(row, r) {
  if (dueView.has(row) ? dueView.get(row) === r : rowView.get(row) === r) return;
  if (nearRows.has(row)) drawRow(row, r);
  else dueView.set(row, r);
}
// Rows the observer has reported far away take their classes only once near too: picking all of
// thousands then restyles the rows one can see, not the whole list. `data-near` marks the near rows for
// the styles that would otherwise touch every row.
const farRows = new WeakSet();
const classDue = new WeakSet();
function onNear(entries) {
  for (const e of entries) {
    const row = e.target;
    if (!e.isIntersecting) {
      nearRows.delete(row);
      farRows.add(row);
      row.removeAttribute('data-near');
      continue;
    }
    nearRows.add(row);
    farRows.delete(row);
    row.setAttribute('data-near', '');
    if (dueView.has(row)) drawRow(row, dueView.get(row));
    if (classDue.has(row)) {
      const r = state.repos.get(row.dataset.id);
      if (r) setRowClass(row, r);
    }
  }
}
function watchRow(row) {
  if (nearby === undefined) {
    nearby = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(onNear, { root: $('#content'), rootMargin: '800px 0px' })
      : null;
  }
  if (nearby) nearby.observe(row);
  else {
    nearRows.add(row);
    row.setAttribute('data-near', '');
  }
}
// Repositories the list has shown: a row made for any other joins the list and fades in once. The first
// drawing fades nothing (the window shows only after it).
const shownIds = new Set();
let listDrawn = false;
const entering = new WeakSet();
function enter(row) {
  entering.add(row);
  row.addEventListener('animationend', function done(e) {
    if (e.target !== row) return;
    row.removeEventListener('animationend', done);
    entering.delete(row);
    row.classList.remove('entering');
    rowClass.set(row, row.className);
  });
}

function dropRow(id, row) {
  if (nearby) nearby.unobserve(row);
  row.remove();
  rowsById.delete(id);
  timedRows.delete(row);
}

// A row for a repository the list shows now, at place `at` of the list.
function makeRow(r, at) {
  const row = document.createElement('div');
  row.dataset.id = r.id;
  row.setAttribute('role', 'listitem');
  rowsById.set(r.id, row);
  if (at < EAGER_ROWS) drawRow(row, r);
  watchRow(row);
  if (listDrawn && !shownIds.has(r.id)) enter(row);
  shownIds.add(r.id);
  return row;
}

// A frame in which some repositories changed: their rows alone are drawn, moved, added or taken out, and
// the counts follow them; the whole list is made again only when that cannot be done row by row.
function renderChanges() {
  if (!dirty.ids.size) return listedCounts();
  const changes = listChanges(dirty.ids);
  if (!changes) return renderList();
  dirty.ids.clear();
  const list = $('#list');
  for (const id of changes.gone) {
    const row = rowsById.get(id);
    if (row) dropRow(id, row);
  }
  // In list order, so that the row before each one stands where it belongs already.
  let entered = false;
  for (const { r, at } of changes.placed) {
    let row = rowsById.get(r.id);
    if (!row) {
      row = makeRow(r, at);
      entered = true;
    }
    showView(row, r);
    setRowClass(row, r);
    const prev = at > 0 ? rowsById.get(listedIdAt(at - 1)) : null;
    if (prev ? row.previousElementSibling !== prev : list.firstElementChild !== row) {
      if (prev) prev.after(row);
      else list.prepend(row);
    }
  }
  const c = listedCounts();
  // Rows in or out of the list change what the bulk bar offers.
  if (changes.gone.length || entered) prunePicks(listedIds);
  drawListFrame(c, listedLength());
  return c;
}

// The clock moved on: the relative times of the hero, the status bar and the rows that show one.
export function moveTimesOn() {
  if (!hasBackupDir()) return;
  for (const row of Array.from(timedRows)) {
    const r = rowView.get(row);
    if (!r) continue;
    columnCache.delete(r);
    rowView.delete(row);
    showView(row, dueView.get(row) || r);
  }
  renderHero();
  renderStatusbar();
}

function tickPick(row, id) {
  const box = row.firstElementChild && row.firstElementChild.querySelector('[data-pick]');
  const want = state.picked.has(id);
  if (box && box.checked !== want) box.checked = want;
}

function setRowClass(row, r) {
  if (farRows.has(row)) {
    classDue.add(row);
    return;
  }
  classDue.delete(row);
  let cls = 'row row-grid';
  if (entering.has(row)) cls += ' entering';
  if (r.paused) cls += ' is-paused';
  if (state.drawerId === r.id) cls += ' selected';
  if (state.picked.has(r.id)) cls += ' picked';
  if (rowClass.get(row) !== cls) {
    row.className = cls;
    rowClass.set(row, cls);
  }
  tickPick(row, r.id);
}

// The drawer opened or closed: only the row marked before and the one marked now change.
export function markSelectedRow(id) {
  for (const [rid, row] of rowsById) {
    const want = rid === id;
    if (row.classList.contains('selected') === want) continue;
    const r = state.repos.get(rid);
    if (r) setRowClass(row, r);
  }
}

// The whole list made again: after a new store, and when the filter, the search, the order or the picks
// changed. Answers the counts.
export function renderList() {
  renderCount += 1;
  dirty.list = false;
  dirty.ids.clear();
  const wanted = listWhole();
  const c = listedCounts();
  const list = $('#list');
  const ids = new Set(wanted.map((r) => r.id));
  for (const [id, el] of rowsById) if (!ids.has(id)) dropRow(id, el);
  let prev = null;
  wanted.forEach((r, index) => {
    const row = rowsById.get(r.id) || makeRow(r, index);
    showView(row, r);
    setRowClass(row, r);
    if (prev ? prev.nextElementSibling !== row : list.firstElementChild !== row) {
      if (prev) prev.after(row);
      else list.prepend(row);
    }
    prev = row;
  });

  listDrawn = true;
  prunePicks(() => wanted.map((r) => r.id));
  drawListFrame(c, wanted.length);
  return c;
}

// What stands around the rows: the counts in the list's head, the filters and the empty states.
function drawListFrame(c, listedCount) {
  const head = $('.list-head');
  $$('[data-count]', head).forEach((el) => {
    const n = c[el.dataset.count] || 0;
    setText(el, n ? nf0.format(n) : '');
  });
  $$('#filters [data-filter]').forEach((b) => b.classList.toggle('active', b.dataset.filter === state.filter));
  setHidden($('#btn-all-seen'), !(c.news > 0));

  setHidden($('#colhead'), listedCount === 0);
  setHidden($('.list-head'), c.all === 0);
  const empty = $('#empty');
  if (listedCount) {
    setHidden(empty, true);
    return;
  }
  setHidden(empty, false);
  const paste = $('#empty-paste');
  if (c.all === 0) {
    setText($('#empty-title'), t('leer.titel'));
    setText($('#empty-text'), t('leer.text'));
    setHidden(paste, false);
    return;
  }
  setHidden(paste, true);
  const q = state.query;
  setText($('#empty-title'), t(q.trim() ? 'leer.treffer' : 'leer.nichts'));
  let text;
  if (q.trim()) text = t('leer.query', { q });
  else if (state.filter === 'error') text = t('leer.keinefehler');
  else if (state.filter === 'attention') text = t('leer.aktuell');
  else text = t('leer.ansicht');
  setText($('#empty-text'), text);
}

function renderStatusbar() {
  const s = state.settings || {};
  setText($('#sb-folder-text'), s.backupDir || '–');
  let files = 0;
  let bytes = 0;
  for (const r of state.repos.values()) {
    files += (r.versions || []).length;
    bytes += r.localSize || 0;
  }
  const keep = s.keepVersions || 1;
  setText($('#sb-size'), `${tn('n.sich', files)} · ${size(bytes)} · ${tn('sb.staende', keep)}`);
  let next;
  if (s.autoCheck) {
    next = t('sb.auto', { iv: intervalLabel(s.intervalHours || 24) });
    if (state.nextCheckAt && !(state.run && state.run.running)) next += t('sb.next', { rel: rel(state.nextCheckAt) });
  } else {
    next = t('sb.aus');
  }
  setText($('#sb-next-text'), next);
}

function setFilter(f) {
  state.filter = f;
  renderList();
}


// ---------- Main view: actions ----------
export async function updateAll() {
  if (state.run.running) {
    call('cancel_run').catch(() => {});
    return;
  }
  try {
    if ((await call('update_all', { checkOnly: false })) === false) toast(t('laeuft.schon'), 'info');
  } catch (_) {
    // shown by call
  }
}

async function checkAll() {
  if (state.run.running) return toast(t('laeuft.schon'), 'info');
  try {
    if ((await call('update_all', { checkOnly: true })) === false) toast(t('laeuft.schon'), 'info');
  } catch (_) {
    // shown by call
  }
}

const LOG_ICONS = { success: 'checkCircle', error: 'alertCircle', warn: 'alert' };

async function openActivity() {
  state.unseenErrors = 0;
  $('#activity-badge').hidden = true;
  let entries = [];
  try {
    entries = (await call('get_logs', {}, { quiet: true })) || [];
  } catch (_) {
    entries = [];
  }
  const items = entries.length
    ? entries
        .map((e) => {
          const level = own(LOG_ICONS, e.level) ? e.level : 'info';
          const repo = e.repo ? `<span class="log-repo">${esc(e.repo)}</span> – ` : '';
          const when = e.time ? dfLog.format(new Date(e.time)) : '';
          return (
            `<div class="log-item ${level}">${ic(LOG_ICONS[level] || 'info')}` +
            `<div class="msg">${repo}${esc(e.message)}</div><div class="log-time">${esc(when)}</div></div>`
          );
        })
        .join('')
    : `<p class="muted">${esc(t('akt.leer'))}</p>`;
  modal({
    wide: true,
    html:
      `<div class="modal-head"><h3>${esc(t('aktivitaet'))}</h3><span class="tb-spacer"></span>` +
      `<button type="button" class="icon-btn" data-close title="${esc(t('schliessen'))}">${ic('x')}</button></div>` +
      `<div class="modal-body"><p class="intro">${esc(t('akt.text'))}</p><div class="log-list">${items}</div></div>` +
      `<div class="modal-foot"><span class="left muted">${esc(t('akt.log'))}</span>` +
      `<button type="button" class="btn" data-data-dir>${esc(t('akt.ordner'))}</button>` +
      `<button type="button" class="btn btn-primary" data-close>${esc(t('fertig'))}</button></div>`,
    onMount(m) {
      $('[data-data-dir]', m).addEventListener('click', () => call('open_data_dir').catch(() => {}));
    },
  });
}

function rowMenu(id, x, y) {
  const r = state.repos.get(id);
  if (!r) return;
  const busy = activityKind(r) !== 'idle';
  const items = [
    { icon: 'refresh', label: t('pruefen.aktualisieren'), disabled: busy, run: () => updateRepo(id) },
    { icon: 'download', label: t('neu.herunterladen'), disabled: busy, run: () => updateRepo(id, true) },
  ];
  items.push(
    { icon: 'sparkle', label: t(r.ai && r.ai.title ? 'ki.erneut' : 'ki.einordnen'), disabled: !!r.analyzing, run: () => analyzeRepo(id) },
    '-',
    { icon: 'folder', label: t('ordner.oeffnen'), disabled: !(r.versions || []).length, run: () => openFolder(id) },
    { icon: 'external', label: t('auf.oeffnen', { f: forgeName(r.host) }),
      run: () => call('open_url', { url: r.htmlUrl }).catch(() => {}) },
    { icon: 'copy', label: t('link.kopieren'), run: () => copyText(r.htmlUrl) },
  );
  items.push({ icon: 'info', label: t('details'), kbd: 'Enter', run: () => nav.openDrawer(id) }, '-');
  items.push({ icon: 'layers', label: L('Sicherung hinzufügen …', 'Add backup …'), run: () => nav.openAddTarget(id) });
  if ((r.targets || []).length) items.push({ icon: 'refresh', label: L('Jetzt spiegeln', 'Mirror now'), disabled: busy, run: () => mirrorNow(id) });
  items.push({ icon: 'archive', label: 'Releases …', run: () => nav.openReleases(id) }, '-');
  if (r.news) {
    items.push(
      { icon: 'compare', label: t('menu.compare'), run: () => openCompare(id) },
      { icon: 'check', label: t('gesehen.markieren'), run: () => call('mark_seen', { id }).catch(() => {}) },
    );
  }
  items.push(
    r.watchOnly
      ? { icon: 'download', label: t('menu.sichern'), run: () => call('set_watch_only', { id, on: false }).catch(() => {}) }
      : { icon: 'eye', label: t('menu.beob'), run: () => call('set_watch_only', { id, on: true }).catch(() => {}) },
    r.paused
      ? { icon: 'play', label: t('opt.auto'), run: () => call('set_paused', { id, paused: false }).catch(() => {}) }
      : { icon: 'pause', label: t('pausieren'), run: () => call('set_paused', { id, paused: true }).catch(() => {}) },
    { icon: 'trash', label: t('entfernen.dots'), danger: true, disabled: busy, run: () => confirmRemove(id) },
  );
  showMenu(x, y, items);
}


// ---------- Main view: handlers ----------
export function wireMain() {
  $('#mine-btn').addEventListener('click', () => nav.openMyRepos());
  $('#btn-activity').addEventListener('click', openActivity);
  $('#btn-settings').addEventListener('click', () => nav.openSettings());

  const search = $('#search');
  const onSearch = () => {
    state.query = search.value;
    $('#search-clear').hidden = !search.value;
    renderList();
  };
  search.addEventListener('input', onSearch);
  $('#search-clear').addEventListener('click', () => {
    search.value = '';
    onSearch();
    search.focus();
  });

  const firstStart = (cmd) => async () => {
    let snap = null;
    try {
      snap = await call(cmd);
    } catch (_) {
      return;
    }
    if (!snap) return;
    applySnapshot(snap);
    setTimeout(focusAdd, 50);
  };
  $('#ob-choose').addEventListener('click', firstStart('choose_backup_dir'));
  $('#ob-suggested').addEventListener('click', firstStart('use_suggested_backup_dir'));

  $('#hero-primary').addEventListener('click', () => {
    if (state.heroAction === 'news') setFilter('news');
    else updateAll();
  });
  $('#hero-secondary').addEventListener('click', () => {
    if (heroSecondary) heroSecondary();
  });

  $$('#filters [data-filter]').forEach((b) => b.addEventListener('click', () => setFilter(b.dataset.filter)));
  $('#btn-all-seen').addEventListener('click', () => call('mark_seen', { id: null }).catch(() => {}));
  const sort = $('#sort');
  sort.value = knownSort(state.sort) ? state.sort : 'status';
  sort.addEventListener('change', () => {
    state.sort = sort.value;
    store('sort', sort.value);
    renderList();
  });
  $('#btn-check-only').addEventListener('click', checkAll);

  const list = $('#list');
  list.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (!row) return;
    const id = row.dataset.id;
    if (e.target.closest('.pick')) {
      // The label would tick its checkbox itself; the list drawing does that from the selection.
      e.preventDefault();
      return pickToggle(id, e.shiftKey);
    }
    const btn = e.target.closest('[data-act]');
    if (!btn && (e.ctrlKey || e.metaKey || e.shiftKey)) return pickToggle(id, e.shiftKey);
    if (!btn && state.picked.size) return pickToggle(id, false);
    if (btn) {
      switch (btn.dataset.act) {
        case 'update': return updateRepo(id);
        case 'folder': return openFolder(id);
        case 'compare': return openCompare(id);
        case 'seen': return call('mark_seen', { id }).catch(() => {});
        case 'ai': return analyzeRepo(id);
        case 'releases': return nav.openReleases(id);
        case 'more': {
          const b = btn.getBoundingClientRect();
          return rowMenu(id, b.right - 220, b.bottom + 4);
        }
        default: return undefined;
      }
    }
    return nav.openDrawer(id);
  });
  list.addEventListener('dblclick', (e) => {
    const row = e.target.closest('.row');
    if (row && !e.target.closest('button, .pick')) openFolder(row.dataset.id);
  });
  // A Shift click picks a range; the text between the two rows is not selected with it.
  list.addEventListener('mousedown', (e) => {
    if (e.shiftKey && e.target.closest('.row')) e.preventDefault();
  });
  list.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('.row');
    if (!row) return;
    e.preventDefault();
    rowMenu(row.dataset.id, e.clientX, e.clientY);
  });

  const input = $('#add-input');
  $('#addbar').addEventListener('submit', (e) => {
    e.preventDefault();
    addFromText(input.value, { fromField: true });
  });
  input.addEventListener('input', () => $('#add-field').classList.remove('invalid'));
  input.addEventListener('paste', (e) => {
    const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
    if (!/[\r\n]/.test(text)) return;
    e.preventDefault();
    input.value = oneLine(text);
  });
  $('#paste-btn').addEventListener('click', pasteIntoField);
  $('#empty-paste').addEventListener('click', pasteIntoField);

  $('#sb-folder').addEventListener('click', () => call('open_backup_dir').catch(() => {}));
  $('#sb-next').addEventListener('click', () => {
    nav.openSettings('schedule');
  });
}

