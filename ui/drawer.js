// The detail drawer: one repository in full, sliding in over the list. Drawn from the store alone; its
// clicks go first to the section handlers (mirroring and Drive, releases, each in its own module), then to
// the drawer's own router.
import { activityKind, aiEnabled, call, publish, state } from './core.js';
import { dfLong, kat, L, nf0, rel, size, t } from './texts.js';
import { $, applyWidths, esc, ic } from './dom.js';
import { forgeName } from './forges.js';
import { nav } from './nav.js';
import { toast } from './machinery.js';
import { pillHtml, progressHtml, repoAvatar } from './pieces.js';
import { analyzeRepo, confirmDelete, confirmRemove, openCompare, openFolder, updateRepo } from './actions.js';
// The drawer holds the sections of mirroring and Drive and of releases.
import { mirrorSection, onDriveChange, onDriveClick, onMirrorClick } from './mirroring.js';
import { onReleaseChange, onReleaseClick, releaseSection } from './releases.js';

const drawerEl = () => $('#drawer');
export const drawerOpen = () => drawerEl().classList.contains('open');

// A single-line text field in the drawer that has the focus: a redraw would throw away what is typed.
function typingIn(d) {
  const a = document.activeElement;
  return !!a && d.contains(a) && a.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(a.type);
}

// Ends an edit in the drawer: leaving the field fires its change, which saves it for the repository the
// drawer shows (the element's own id), before the drawer moves on or closes.
function endEdit(d) {
  if (typingIn(d)) document.activeElement.blur();
}

export function openDrawer(id) {
  const d = drawerEl();
  if (d.dataset.id !== id) endEdit(d);
  state.drawerId = id;
  renderDrawer(true);
  $('#drawer-scrim').hidden = false;
  // Added a frame later, so the slide-in transition starts from the closed place.
  requestAnimationFrame(() => {
    if (state.drawerId === id) d.classList.add('open');
  });
  d.setAttribute('aria-hidden', 'false');
  d.inert = false;
  publish('selected', id);
}

export function closeDrawer() {
  const d = drawerEl();
  endEdit(d);
  state.drawerId = null;
  d.classList.remove('open');
  d.setAttribute('aria-hidden', 'true');
  // Out of sight is out of reach too: Tab skips the closed drawer, and a focus left in it goes back to
  // the page, so that it swallows no key.
  d.inert = true;
  $('#drawer-scrim').hidden = true;
  publish('selected', null);
}

// What the drawer drew last: its markup, and the view and settings it was made from, so that a frame in
// which other repositories changed costs no drawing here.
let drawn = { html: null, view: null, settings: null };

// `force` draws even when the view is the one drawn last (the clock moved on, a flag changed).
export function renderDrawer(force) {
  const id = state.drawerId;
  if (id === null || id === undefined) return;
  const r = state.repos.get(id);
  if (!r) return closeDrawer();
  const d = drawerEl();
  const same = d.dataset.id === id;
  if (!force && same && drawn.view === r && drawn.settings === state.settings) return;
  const html = drawerHtml(r);
  if (same && html === drawn.html) {
    drawn = { html, view: r, settings: state.settings };
    return;
  }
  // Typing in the drawer is never interrupted; the drawing is made again once the field is left.
  if (same && typingIn(d)) return;
  // A redraw of the repository shown keeps its place; another repository opens at its top.
  const body = $('.drawer-body', d);
  const top = same && body ? body.scrollTop : 0;
  d.innerHTML = html;
  d.dataset.id = id;
  drawn = { html, view: r, settings: state.settings };
  applyWidths(d);
  const fresh = $('.drawer-body', d);
  if (fresh) fresh.scrollTop = top;
}

const sectionHtml = (title, aside, inner, cls) =>
  `<section class="d-section${cls ? ' ' + cls : ''}"><div class="section-head"><h3 class="section-title">${esc(title)}</h3>` +
  `${aside ? `<span class="aside">${esc(aside)}</span>` : ''}</div>${inner}</section>`;

const switchHtml = (act, on, attrName) =>
  `<label class="switch"><input type="checkbox" ${attrName || 'data-dact'}="${act}"${on ? ' checked' : ''}>` +
  '<span class="track"></span></label>';

const settingRow = (title, desc, control) =>
  `<div class="setting"><div class="s-text"><div class="s-t">${esc(title)}</div>` +
  `${desc ? `<div class="s-d">${esc(desc)}</div>` : ''}</div>${control}</div>`;

function headHtml(r) {
  const ai = r.ai || {};
  const full = `${r.owner}/${r.name}`;
  return (
    `<div class="drawer-head"><div class="drawer-avatar">${repoAvatar(r)}</div>` +
    `<div class="drawer-title"><div class="drawer-owner">${esc(r.owner)}</div>` +
    `<h2 title="${esc(full)}">${esc(r.name)}</h2>` +
    (ai.title ? `<div class="drawer-aititle">${ic('sparkle')}<span>${esc(ai.title)}</span></div>` : '') +
    '</div>' +
    `<button type="button" class="btn btn-sm" data-dact="github">${ic('external')}` +
    `<span>${esc(t('auf.oeffnen', { f: forgeName(r.host) }))}</span></button>` +
    `<button type="button" class="icon-btn" data-dact="close" title="${esc(t('schliessen.esc'))}">${ic('x')}</button></div>`
  );
}

function statusHtml(r, busy) {
  const m = r.meta || {};
  const remote = r.remote || {};
  const versions = r.versions || [];
  const stale = r.status === 'outdated' || r.status === 'missing';
  let html = `<div class="d-pill">${pillHtml(r)}</div>`;
  if (m.description) html += `<p class="drawer-desc">${esc(m.description)}</p>`;
  if (r.status === 'error' && remote.error) html += `<div class="errbox">${ic('alertCircle')}<span>${esc(remote.error)}</span></div>`;
  if (activityKind(r) === 'downloading') html += progressHtml(r);
  html +=
    `<div class="d-actions"><button type="button" class="btn btn-primary" data-dact="update"${busy ? ' disabled' : ''}>` +
    `${ic('refresh')}<span>${esc(t(stale ? 'jetzt.aktualisieren' : 'pruefen'))}</span></button>` +
    `<button type="button" class="btn" data-dact="folder"${versions.length ? '' : ' disabled'}>${ic('folder')}` +
    `<span>${esc(t('ordner.oeffnen'))}</span></button></div>`;
  return `<section class="d-section d-status">${html}</section>`;
}

// A model's name without the maker's word in front, as the settings' model list names it.
function shortModel(id) {
  const models = (state.settings && state.settings.aiModels) || [];
  const m = models.find((x) => x.id === id);
  return m ? String(m.displayName || '').replace(/^Claude\s+/, '') : id;
}

const spinLabel = (key) => `<span class="spinner"></span><span>${esc(t(key))}</span>`;

function aiHtml(r) {
  const ai = r.ai;
  const remote = r.remote || {};
  const aside = ai && ai.analyzedAt ? `${shortModel(ai.model)} · ${rel(ai.analyzedAt)}` : '';
  let inner;
  if (ai && ai.title) {
    const chips =
      (ai.category ? `<span class="chip kat">${esc(kat(ai.category))}</span>` : '') +
      (ai.game ? `<span class="chip">${esc(ai.game)}</span>` : '') +
      (ai.tags || []).map((tag) => `<span class="chip ghost">${esc(tag)}</span>`).join('');
    const newer = ai.sha && remote.sha && !String(remote.sha).startsWith(ai.sha);
    inner =
      `<div class="ai-card"><div class="ai-t">${esc(ai.title)}</div>` +
      (chips ? `<div class="chips">${chips}</div>` : '') +
      (ai.summary ? `<p>${esc(ai.summary)}</p>` : '') +
      (newer ? `<div class="ai-newer">${ic('info')}<span>${esc(t('ki.neuer'))}</span></div>` : '') +
      `<button type="button" class="btn btn-sm" data-dact="ai"${r.analyzing ? ' disabled' : ''}>` +
      `${r.analyzing ? spinLabel('ki.analysiere') : ic('sparkle') + `<span>${esc(t('ki.neu'))}</span>`}</button></div>`;
  } else if (aiEnabled()) {
    inner =
      `<div class="ai-empty"><p>${esc(t('ki.leer.an'))}</p>` +
      `<button type="button" class="btn btn-sm btn-tinted" data-dact="ai"${r.analyzing ? ' disabled' : ''}>` +
      `${r.analyzing ? spinLabel('ki.analysiere') : ic('sparkle') + `<span>${esc(t('ki.einordnen'))}</span>`}</button></div>`;
  } else {
    inner =
      `<div class="ai-empty"><p>${esc(t('ki.leer.aus'))}</p>` +
      `<button type="button" class="btn btn-sm" data-dact="ai-settings">${ic('key')}<span>${esc(t('ki.einrichten'))}</span></button></div>`;
  }
  return sectionHtml(t('ki.titel'), aside, inner, 'd-ai');
}

function factsHtml(r) {
  const m = r.meta || {};
  const remote = r.remote || {};
  const commit = remote.commit || {};
  const kv = (k, v) => `<div class="k">${esc(k)}</div><div class="v">${v}</div>`;
  let rows = kv(
    t('kv.branch'),
    `<span class="mono">${esc(r.effectiveBranch || '–')}</span><div class="sub">${esc(t(r.branch ? 'kv.fest' : 'kv.standard'))}</div>`,
  );
  let line = commit.message ? esc(commit.message) : remote.sha ? `<span class="muted">${esc(t('kv.nadetails'))}</span>` : '–';
  if (remote.sha) {
    const parts = [`<span class="mono">${esc(String(remote.sha).slice(0, 7))}</span>`];
    if (commit.author) parts.push(esc(commit.author));
    if (commit.date) parts.push(esc(rel(commit.date)));
    line += `<div class="sub">${parts.join(' · ')}</div>`;
  }
  rows += kv(t('kv.commit'), line);
  const hasStars = m.stars !== null && m.stars !== undefined;
  if (m.language || hasStars) {
    const info = [];
    if (m.language) info.push(esc(m.language));
    if (hasStars) info.push(`★ ${esc(nf0.format(m.stars))}`);
    if (m.archived) info.push(esc(t('archiviert')));
    rows += kv(t('kv.info'), info.join(' · '));
  }
  rows += kv(t('kv.geprueft'), esc(remote.checkedAt ? rel(remote.checkedAt) : t('noch.nie')));
  return sectionHtml(t('auf', { f: forgeName(r.host) }), '', `<div class="kv">${rows}</div>`, 'd-facts');
}

function versionsHtml(r) {
  const versions = r.versions || [];
  const keep = (state.settings && state.settings.keepVersions) || 1;
  const remoteSha = String((r.remote && r.remote.sha) || '');
  const aside = t('sich.aside', { n: versions.length, k: keep, s: size(r.localSize || 0) });
  const rows = versions
    .map((v, i) => {
      let badge = '';
      if (i === 0) {
        const current = !!v.sha && !!remoteSha && remoteSha.startsWith(v.sha);
        badge = current
          ? `<span class="badge">${esc(t('badge.aktuell'))}</span>`
          : `<span class="badge grey">${esc(t('badge.neueste'))}</span>`;
      }
      return (
        `<div class="version" data-file="${esc(v.fileName)}"><div class="vic">${ic('zip')}</div>` +
        `<div class="vmain"><div class="vwhen">${esc(dfLong.format(new Date(v.created)))}${badge}</div>` +
        `<div class="vsub"><span class="mono">${esc(v.sha)}</span> · ${esc(size(v.size))}</div></div>` +
        `<div class="acts"><button type="button" class="icon-btn sm" data-vact="reveal" title="${esc(t('explorer'))}">${ic('folder')}</button>` +
        `<button type="button" class="icon-btn sm" data-vact="delete" title="${esc(t('sich.loeschen.tip'))}">${ic('trash')}</button></div></div>`
      );
    })
    .join('');
  return sectionHtml(t('sicherungen'), aside, rows || `<p class="muted">${esc(t('keine.sicherung'))}</p>`, 'd-versions');
}

function optionsHtml(r, busy) {
  let rows = settingRow(t('opt.watch'), t('opt.watch.d'), switchHtml('watch', !!r.watchOnly));
  if (r.news) {
    const since = t('neu.seit', { d: r.seenAt ? dfLong.format(new Date(r.seenAt)) : t('seit.ansehen') });
    rows += settingRow(
      since,
      t('opt.neu.d', { f: forgeName(r.host) }),
      `<div class="s-btns"><button type="button" class="btn btn-sm" data-dact="compare">${ic('compare')}<span>${esc(t('wasneu'))}</span></button>` +
        `<button type="button" class="btn btn-sm" data-dact="seen">${esc(t('gesehen'))}</button></div>`,
    );
  }
  rows += settingRow(t('opt.auto'), t('opt.auto.d'), switchHtml('paused', !r.paused));
  rows += settingRow(
    t('neu.herunterladen'),
    t('opt.neuladen.d'),
    `<button type="button" class="btn btn-sm" data-dact="force"${busy ? ' disabled' : ''}>${esc(t('neuladen'))}</button>`,
  );
  return sectionHtml(t('optionen'), '', `<div class="group">${rows}</div>`, 'd-options');
}

function drawerHtml(r) {
  const busy = activityKind(r) !== 'idle';
  let body = statusHtml(r, busy);
  body += aiHtml(r);
  body += factsHtml(r);
  body += mirrorSection(r);
  body += releaseSection(r);
  body += versionsHtml(r);
  body += optionsHtml(r, busy);
  body +=
    `<div class="d-danger"><button type="button" class="btn btn-plain danger" data-dact="remove">${ic('trash')}` +
    `<span>${esc(t('entfernen.kestrin'))}</span></button></div>`;
  return headHtml(r) + `<div class="drawer-body">${body}</div>`;
}

// Deleting one ZIP version, from its row in the drawer.
export function confirmDeleteVersion(id, file) {
  const r = state.repos.get(id);
  const v = r && (r.versions || []).find((x) => x.fileName === file);
  if (!v) return;
  const when = `<b>${esc(dfLong.format(new Date(v.created)))}</b>`;
  const sha = `<span class="mono">${esc(v.sha)}</span>`;
  const text = L(
    `Die Sicherung vom ${when} (${sha}, ${esc(size(v.size))}) wird endgültig gelöscht.`,
    `The backup from ${when} (${sha}, ${esc(size(v.size))}) will be deleted permanently.`,
  );
  confirmDelete(t('dv.titel'), `<p>${text}</p>`, t('loeschen'), () => call('delete_version', { id, fileName: file }),
    () => toast(t('dv.ok'), 'success'));
}

// ---------- Handlers ----------
// The id the drawer shows, while that repository is still in the store.
function shownId() {
  const id = drawerEl().dataset.id;
  return id && state.repos.has(id) ? id : null;
}

function onDrawerClick(e) {
  const id = shownId();
  if (!id) return;
  const r = state.repos.get(id);
  const vact = e.target.closest('[data-vact]');
  if (vact) {
    const version = vact.closest('[data-file]');
    if (!version) return;
    const file = version.dataset.file;
    if (vact.dataset.vact === 'reveal') call('reveal_version', { id, fileName: file }).catch(() => {});
    else if (vact.dataset.vact === 'delete') confirmDeleteVersion(id, file);
    return;
  }
  const el = e.target.closest('[data-dact]');
  if (!el || el.tagName === 'INPUT') return;
  switch (el.dataset.dact) {
    case 'close': return closeDrawer();
    case 'github': return call('open_url', { url: r.htmlUrl }).catch(() => {});
    case 'update': return updateRepo(id);
    case 'force': return updateRepo(id, true);
    case 'folder': return openFolder(id);
    case 'remove': return confirmRemove(id);
    case 'ai': return analyzeRepo(id);
    case 'ai-settings': return nav.openSettings('ai');
    case 'compare': return openCompare(id);
    case 'seen': return call('mark_seen', { id }).catch(() => {});
    default: return undefined;
  }
}

function onDrawerChange(e) {
  const id = shownId();
  const el = e.target;
  if (!id || !el.matches('input[type="checkbox"][data-dact]')) return;
  if (el.dataset.dact === 'paused') call('set_paused', { id, paused: !el.checked }).catch(() => {});
  else if (el.dataset.dact === 'watch') call('set_watch_only', { id, on: el.checked }).catch(() => {});
}

// Section handlers run first, in the order of their sections; each acts only on its own marked elements.
export function wireDrawer() {
  const d = drawerEl();
  $('#drawer-scrim').addEventListener('click', closeDrawer);
  d.addEventListener('click', onMirrorClick);
  d.addEventListener('click', onReleaseClick);
  d.addEventListener('click', onDriveClick);
  d.addEventListener('change', onDriveChange);
  d.addEventListener('change', onReleaseChange);
  d.addEventListener('click', onDrawerClick);
  d.addEventListener('change', onDrawerChange);
  // A drawing held back while a field had the focus is made once the focus has left it.
  d.addEventListener('focusout', () => setTimeout(() => renderDrawer(), 0));
}
