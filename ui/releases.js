// Releases: the drawer's release section with the watch settings of one repository, and the releases
// dialog that lists a repository's releases with their files. The row's chip for a new release is a shared
// piece.
import { activityKind, call, errorText, load, showStep, state, store } from './core.js';
import { L, nf0, rel, shortDate, size, tn } from './texts.js';
import { $, esc, ic, own } from './dom.js';
import { isGitHub } from './forges.js';
import { modal, modalOpen, toast } from './machinery.js';
import { isRelStep } from './pieces.js';

// ---------- Helpers ----------
const REL_KINDS = { stable: ['Stabil', 'Stable'], pre: ['Vorab', 'Pre-release'], nightly: ['Nightly', 'Nightly'] };
const kindLabel = (kind) => (own(REL_KINDS, kind) ? L(...REL_KINDS[kind]) : String(kind || ''));
// Publication times come from the forge as it wrote them; one that is no time is left out, not shown broken.
const validDate = (v) => !!v && !Number.isNaN(new Date(v).getTime());
const kindChip = (kind) => `<span class="chip ${kind === 'stable' ? 'ok' : 'warn'}">${esc(kindLabel(kind))}</span>`;

// The whole watch record as the core keeps it, with the changed keys over it: a view that has never had a
// release watch sends the defaults.
export function saveRel(r, change) {
  const v = r.rel || {};
  const settings = {
    notify: v.notify === true,
    backup: v.backup === true,
    keep: typeof v.keep === 'number' ? v.keep : 3,
    kinds: v.kinds || 'stable',
    filter: v.filter || '',
    ...change,
  };
  return call('set_release_watch', { id: r.id, settings });
}

// ---------- Drawer section ----------
const KINDS_CHOICE = [
  ['stable', 'Nur stabile', 'Stable only'],
  ['pre', 'Auch Vorab', 'Incl. pre-releases'],
  ['all', 'Alle, auch Nightly', 'All, incl. nightly'],
];
const KEEP_CHOICE = [1, 2, 3, 5, 10];

const relSwitch = (act, on) =>
  `<label class="switch"><input type="checkbox" data-ract="${act}"${on ? ' checked' : ''}><span class="track"></span></label>`;

const relSetting = (title, desc, control, cls) =>
  `<div class="setting${cls ? ' ' + cls : ''}"><div class="s-text"><div class="s-t">${esc(title)}</div>` +
  `<div class="s-d">${esc(desc)}</div></div>${control}</div>`;

function segment(act, choices, current) {
  return (
    `<div class="seg-inline">` +
    choices
      .map(([value, de, en]) => {
        const on = String(value) === String(current);
        return `<button type="button" data-ract="${act}" data-v="${esc(value)}"${on ? ' class="active"' : ''}>${esc(en === undefined ? de : L(de, en))}</button>`;
      })
      .join('') +
    '</div>'
  );
}

function latestHtml(v) {
  const view = `<button type="button" class="btn btn-sm" data-ract="view">${esc(L('Ansehen', 'View'))}</button>`;
  const latest = v.latest;
  if (latest) {
    const sub = [latest.tag, latest.kind ? kindLabel(latest.kind) : '', validDate(latest.published) ? rel(latest.published) : '']
      .filter(Boolean)
      .map(esc)
      .join(' · ');
    return (
      `<div class="rel rel-latest${v.news ? ' new' : ''}"><div class="rel-ic">${ic('archive')}</div>` +
      `<div class="rel-main"><b class="rel-name">${esc(latest.name || latest.tag)}</b><div class="rel-sub">${sub}</div></div>` +
      `${v.news ? `<span class="chip relnew">${esc(L('Neu', 'New'))}</span>` : ''}${view}</div>`
    );
  }
  const title = v.lastCheck ? L('Noch keine Releases', 'No releases yet') : L('Releases dieses Repositories', 'Releases of this repository');
  const sub = v.lastCheck
    ? `${L('Geprüft', 'Checked')} ${rel(v.lastCheck)}`
    : L('Schalte Melden oder Sichern ein – dann prüft Kestrin bei jedem Lauf.', 'Turn on notify or backup – Kestrin then checks on every run.');
  return (
    `<div class="rel rel-latest"><div class="rel-ic">${ic('archive')}</div>` +
    `<div class="rel-main"><b class="rel-name">${esc(title)}</b><div class="rel-sub">${esc(sub)}</div></div>${view}</div>`
  );
}

function savedHtml(r, v) {
  const rows = (v.saved || [])
    .map((s) => {
      const files = s.files ? tn('rel.dateien', s.files) : L('nur Notizen', 'notes only');
      return (
        `<div class="rel-saved"><span class="chip mono">${esc(s.tag)}</span>` +
        (s.name && s.name !== s.tag ? `<span class="rs-name" title="${esc(s.name)}">${esc(s.name)}</span>` : '<span class="rs-name"></span>') +
        `${kindChip(s.kind)}<span class="rs-files">${esc(files)} · ${esc(size(s.bytes || 0))}</span>` +
        `<button type="button" class="icon-btn sm" data-ract="open-saved" data-tag="${esc(s.tag)}" title="${esc(L('Ordner öffnen', 'Open folder'))}">${ic('folder')}</button></div>`
      );
    })
    .join('');
  const busy = activityKind(r) !== 'idle';
  const step = isRelStep(r);
  const now = step
    ? `<span class="spinner"></span><span>${esc(r.activity.step)}</span>`
    : `${ic('download')}<span>${esc(L('Jetzt sichern', 'Back up now'))}</span>`;
  return (
    (rows ? `<div class="rel-saved-list">${rows}</div>` : '') +
    `<div class="rel-actions"><button type="button" class="btn btn-sm" data-ract="now"${busy ? ' disabled' : ''}>${now}</button>` +
    `<button type="button" class="btn btn-sm" data-ract="open-dir">${ic('folder')}<span>${esc(L('Ordner öffnen', 'Open folder'))}</span></button></div>`
  );
}

export function releaseSection(r) {
  const v = r.rel || {};
  const saved = v.saved || [];
  const aside = [];
  if (v.backup && saved.length) aside.push(`${nf0.format(saved.length)}${L(' gesichert · ', ' saved · ')}${size(v.savedBytes || 0)}`);
  if (v.lastCheck && (v.notify || v.backup)) aside.push(`${L('geprüft', 'checked')} ${rel(v.lastCheck)}`);
  let settings =
    relSetting(L('Bei neuem Release melden', 'Notify on new release'),
      L('Desktop-Meldung, sobald es eine neue Version gibt.', 'Desktop notification as soon as there is a new version.'),
      relSwitch('notify', !!v.notify)) +
    relSetting(L('Releases auf diesem PC sichern', 'Back up releases on this PC'),
      L('Die neuesten Releases mit ihren Dateien im Sicherungsordner. Ältere räumt Kestrin weg – was am Arbeitsort gelöscht wird, bleibt hier.',
        'The newest releases with their files in the backup folder. Kestrin clears older ones – what gets deleted at the working location stays here.'),
      relSwitch('backup', !!v.backup));
  if (v.notify || v.backup) {
    settings += relSetting(L('Welche Releases', 'Which releases'), L('Gilt fürs Melden und fürs Sichern.', 'Applies to notifying and backing up.'),
      segment('kinds', KINDS_CHOICE, v.kinds || 'stable'), 'wrap');
  }
  if (v.backup) {
    settings += relSetting(L('Behalten', 'Keep'), L('So viele der neuesten Releases liegen auf diesem PC.', 'This many of the newest releases stay on this PC.'),
      segment('keep', KEEP_CHOICE.map((n) => [n, String(n)]), typeof v.keep === 'number' ? v.keep : 3), 'wrap');
    settings += relSetting(L('Dateien', 'Files'),
      L('Leer = alle. Sonst Teile des Namens mit Komma getrennt, * und ? als Platzhalter, ! davor schließt aus.',
        'Empty = all. Otherwise parts of the name separated by commas, * and ? as wildcards, ! in front excludes.'),
      `<input type="text" class="field" data-ract="filter" spellcheck="false" value="${esc(v.filter || '')}" placeholder="${esc(L('z. B. linux, *.deb, !sha256', 'e.g. linux, *.deb, !sha256'))}">`,
      'stack');
  }
  return (
    `<section class="d-section d-releases"><div class="section-head"><h3 class="section-title">Releases</h3>` +
    `${aside.length ? `<span class="aside">${esc(aside.join(' · '))}</span>` : ''}</div>` +
    latestHtml(v) +
    (v.error ? `<div class="errbox">${ic('alertCircle')}<span>${esc(v.error)}</span></div>` : '') +
    `<div class="group">${settings}</div>` +
    (v.backup ? savedHtml(r, v) : '') +
    '</section>'
  );
}

// The repository the drawer shows, while the store still holds it.
function drawerRepo(e) {
  const d = e.currentTarget;
  const id = d && d.dataset ? d.dataset.id : null;
  return id ? state.repos.get(id) || null : null;
}

export function onReleaseClick(e) {
  const el = e.target.closest('[data-ract]');
  if (!el || el.tagName === 'INPUT') return;
  const r = drawerRepo(e);
  if (!r) return;
  const id = r.id;
  switch (el.dataset.ract) {
    case 'kinds': return void saveRel(r, { kinds: el.dataset.v }).catch(() => {});
    case 'keep': return void saveRel(r, { keep: Number(el.dataset.v) }).catch(() => {});
    case 'view': return void openReleases(id);
    case 'open-dir': return void call('open_release_dir', { id, tag: null }).catch(() => {});
    case 'open-saved': return void call('open_release_dir', { id, tag: el.dataset.tag }).catch(() => {});
    case 'now': return void releaseNow(r);
    default: return undefined;
  }
}

async function releaseNow(r) {
  // Shown at once; the core's next report of the repository replaces it, a refused start takes it back.
  const takeBack = showStep(r, L('Prüfe Releases', 'Checking releases'));
  try {
    await call('release_now', { id: r.id });
    toast(L('Releases sind gesichert.', 'Releases are backed up.'), 'success');
  } catch (_) {
    takeBack();
  }
}

export function onReleaseChange(e) {
  const el = e.target;
  if (!el.matches('input[data-ract]')) return;
  const r = drawerRepo(e);
  if (!r) return;
  const act = el.dataset.ract;
  if (act === 'notify' || act === 'backup') {
    const on = el.checked;
    saveRel(r, { [act]: on }).catch(() => {
      el.checked = !on;
    });
  } else if (act === 'filter') {
    saveRel(r, { filter: el.value.trim() }).catch(() => {});
  }
}

// ---------- Releases dialog ----------
const CHECKSUM = /\.(sha256|sha512|sig|asc)$/;
const LINUX = /\.(deb|rpm|appimage|flatpak)$/;
// Files for this system first, checksums and signatures last; the forge's order within each group.
export function sortAssets(assets) {
  const rank = (a) => {
    const n = String(a.name || '').toLowerCase();
    if (CHECKSUM.test(n) || n.includes('.sbom') || n.includes('.intoto')) return 2;
    if (n.includes('linux') || LINUX.test(n)) return 0;
    return 1;
  };
  return assets.map((a, i) => ({ a, i, k: rank(a) })).sort((x, y) => x.k - y.k || x.i - y.i).map((x) => x.a);
}

// Release notes are plain text: the first 280 characters, counted as code points so no character is split.
export function notesText(body) {
  const chars = Array.from(String(body || ''));
  return chars.length > 280 ? chars.slice(0, 280).join('') + ' …' : chars.join('');
}

// The repository's release page: the web address without a branch's "/tree/…" tail, then the forge's path.
export function releasesUrl(r) {
  const github = isGitHub(r.host);
  const link = String(r.htmlUrl || '');
  let base = link;
  try {
    const u = new URL(link);
    const path = u.pathname.replace(/\/+$/, '');
    const kept = github ? path.split('/').slice(0, 3).join('/') : path.split('/-/')[0];
    base = u.origin + kept;
  } catch (_) {
    base = link.replace(/\/+$/, '');
  }
  return base + (github ? '/releases' : '/-/releases');
}

const time = (v) => (v ? String(v) : '');

export function openReleases(id) {
  const r = state.repos.get(id);
  if (!r) return;
  const v = r.rel || {};
  if (v.news) call('mark_releases_seen', { id }, { quiet: true }).catch(() => {});
  const dlg = { list: null, error: null, filter: load('relFilter', 'all'), opened: new Set(), closed: new Set(), all: new Set() };
  const label = `${r.owner}/${r.name}`;
  modal({
    wide: true,
    cls: 'releases-dialog',
    html:
      `<div class="modal-head"><div class="modal-icon neutral">${ic('archive')}</div><h3>${esc('Releases · ' + label)}</h3></div>` +
      '<div class="modal-body"><div class="rl-kinds segmented"></div><div class="rl-list"></div></div>' +
      `<div class="modal-foot"><button type="button" class="btn" data-rl-web>${ic('external')}<span>${esc(L('Auf der Seite', 'On the website'))}</span></button>` +
      `<button type="button" class="btn btn-primary" data-close>${esc(L('Schließen', 'Close'))}</button></div>`,
    onMount(m) {      $('[data-rl-web]', m).addEventListener('click', () => {
        const view = state.repos.get(id) || r;
        call('open_url', { url: releasesUrl(view) }).catch(() => {});
      });
      m.addEventListener('click', (e) => onDialogClick(e, m, id, dlg));
      drawDialog(m, dlg);
    },
  });
  const m = $('#modal');
  // The dialog's own list box: gone from the page once another dialog took the layer.
  const box = $('.rl-list', m);
  call('list_releases', { id }, { quiet: true }).then(
    (list) => {
      dlg.list = completeList(list || [], (state.repos.get(id) || r).rel);
    },
    (e) => {
      dlg.error = errorText(e);
    },
  ).then(() => {
    if (modalOpen() && box.isConnected) drawDialog(m, dlg);
  });
}

// The forge's list with the releases only this PC still holds, newest first; entries without a date last.
function completeList(list, v) {
  const tags = new Set(list.map((e) => e.tag));
  const local = ((v && v.saved) || [])
    .filter((s) => !tags.has(s.tag))
    .map((s) => ({ tag: s.tag, name: s.name, body: '', kind: s.kind, assets: [], published: s.published, saved: true, localOnly: true, files: s.files }));
  const all = list.concat(local);
  return all
    .map((e, i) => ({ e, i }))
    .sort((a, b) => {
      const x = time(a.e.published);
      const y = time(b.e.published);
      if (!x || !y) return x === y ? a.i - b.i : x ? -1 : 1;
      return x < y ? 1 : x > y ? -1 : a.i - b.i;
    })
    .map((x) => x.e);
}

const fileCount = (e) => (e.localOnly ? e.files || 0 : (e.assets || []).length);

function drawDialog(m, dlg) {
  const list = dlg.list || [];
  const byKind = { all: list.length, stable: 0, pre: 0, nightly: 0 };
  for (const e of list) if (own(byKind, e.kind) && e.kind !== 'all') byKind[e.kind] += 1;
  const kinds = [['all', L('Alle', 'All')], ...Object.keys(REL_KINDS).map((k) => [k, kindLabel(k)])];
  $('.rl-kinds', m).innerHTML = kinds
    .map(([k, label]) => {
      const n = byKind[k];
      const off = dlg.list && k !== 'all' && !n;
      return (
        `<button type="button" data-rl-kind="${k}"${dlg.filter === k ? ' class="active"' : ''}${off ? ' disabled' : ''}>` +
        `<span>${esc(label)}</span>${dlg.list ? `<span class="count">${esc(nf0.format(n))}</span>` : ''}</button>`
      );
    })
    .join('');
  const box = $('.rl-list', m);
  if (dlg.error) {
    box.innerHTML = `<div class="errbox">${ic('alertCircle')}<span>${esc(dlg.error)}</span></div>`;
    return;
  }
  if (!dlg.list) {
    box.innerHTML = `<div class="rl-loading"><span class="spinner"></span><span>${esc(L('Lade Releases …', 'Loading releases …'))}</span></div>`;
    return;
  }
  const shown = list.filter((e) => dlg.filter === 'all' || e.kind === dlg.filter);
  if (!shown.length) {
    box.innerHTML = `<p class="muted">${esc(L('Keine Releases.', 'No releases.'))}</p>`;
    return;
  }
  box.innerHTML = shown.map((e, i) => entryHtml(e, i, dlg)).join('');
}

function entryHtml(e, i, dlg) {
  const open = i === 0 ? !dlg.closed.has(e.tag) : dlg.opened.has(e.tag);
  const meta = [validDate(e.published) ? shortDate(e.published) : '', tn('rel.dateien', fileCount(e))].filter(Boolean).join(' · ');
  let head =
    `<button type="button" class="rl-head" data-rl-toggle="${esc(e.tag)}" data-first="${i === 0 ? 1 : 0}">${ic('chevron')}` +
    `<b class="rl-name">${esc(e.name || e.tag)}</b><span class="chip mono">${esc(e.tag)}</span>${kindChip(e.kind)}`;
  if (i === 0 && dlg.filter !== 'nightly') head += `<span class="chip">${esc(L('Neueste', 'Latest'))}</span>`;
  if (e.localOnly) {
    head += `<span class="chip warn" title="${esc(L('Am Arbeitsort gelöscht – Kestrin hat es noch im Sicherungsordner', 'Deleted at the working location – Kestrin still has it in the backup folder'))}">${esc(L('Nur noch auf diesem PC', 'Only on this PC'))}</span>`;
  }
  if (e.saved) {
    head += `<span class="chip saved" title="${esc(L('Liegt im Sicherungsordner auf diesem PC', 'Stored in the backup folder on this PC'))}">${ic('check')}${esc(L('Gesichert', 'Saved'))}</span>`;
  }
  head += `<span class="rl-meta">${esc(meta)}</span></button>`;
  return `<div class="rl-entry${open ? ' open' : ''}">${head}${open ? entryBody(e, dlg) : ''}</div>`;
}

function entryBody(e, dlg) {
  let html = '';
  if (e.saved) {
    html += `<button type="button" class="btn btn-sm btn-plain rl-dir" data-rl-dir="${esc(e.tag)}">${ic('folder')}<span>${esc(L('Gesicherten Ordner öffnen', 'Open saved folder'))}</span></button>`;
  }
  if (e.body) html += `<p class="rl-notes">${esc(notesText(e.body))}</p>`;
  const assets = sortAssets(e.assets || []);
  if (!assets.length) {
    const text = e.localOnly
      ? L('Dieses Release gibt es am Arbeitsort nicht mehr. Die gesicherten Dateien liegen im Ordner oben.', 'This release no longer exists at the working location. The saved files are in the folder above.')
      : L('Keine Dateien – nur Quellcode.', 'No files – source code only.');
    return `<div class="rl-body">${html}<p class="muted">${esc(text)}</p></div>`;
  }
  const all = dlg.all.has(e.tag);
  const list = (all ? assets : assets.slice(0, 6))
    .map(
      (a) =>
        `<div class="rl-asset">${ic('zip')}<span class="rl-file" title="${esc(a.name)}">${esc(a.name)}</span>` +
        `<span class="rl-size">${esc(size(a.size))}</span>` +
        `<button type="button" class="btn btn-sm" data-rl-get data-tag="${esc(e.tag)}" data-name="${esc(a.name)}">${esc(L('Laden', 'Download'))}</button></div>`,
    )
    .join('');
  const more =
    !all && assets.length > 6
      ? `<button type="button" class="btn btn-sm btn-plain rl-more" data-rl-all="${esc(e.tag)}">${esc(L(`Alle ${assets.length} Dateien zeigen`, `Show all ${assets.length} files`))}</button>`
      : '';
  return `<div class="rl-body">${html}<div class="rl-assets">${list}</div>${more}</div>`;
}

function onDialogClick(e, m, id, dlg) {
  const kind = e.target.closest('[data-rl-kind]');
  if (kind && !kind.disabled) {
    dlg.filter = kind.dataset.rlKind;
    store('relFilter', dlg.filter);
    return drawDialog(m, dlg);
  }
  const toggle = e.target.closest('[data-rl-toggle]');
  if (toggle) {
    const tag = toggle.dataset.rlToggle;
    const open = toggle.parentElement.classList.contains('open');
    if (open) {
      dlg.closed.add(tag);
      dlg.opened.delete(tag);
    } else {
      dlg.opened.add(tag);
      dlg.closed.delete(tag);
    }
    return drawDialog(m, dlg);
  }
  const more = e.target.closest('[data-rl-all]');
  if (more) {
    dlg.all.add(more.dataset.rlAll);
    return drawDialog(m, dlg);
  }
  const dir = e.target.closest('[data-rl-dir]');
  if (dir) return void call('open_release_dir', { id, tag: dir.dataset.rlDir }).catch(() => {});
  const get = e.target.closest('[data-rl-get]');
  if (get && !get.disabled) return void download(get, id);
  return undefined;
}

async function download(btn, id) {
  const before = btn.innerHTML;
  btn.disabled = true;
  btn.innerHTML = `<span class="spinner"></span><span>${esc(L('Lädt …', 'Loading …'))}</span>`;
  try {
    const path = await call('download_release_asset', { id, tag: btn.dataset.tag, name: btn.dataset.name });
    if (path) toast(L('Gespeichert: ', 'Saved: ') + path, 'success', null, 6000);
  } catch (_) {
    // shown by call
  } finally {
    btn.disabled = false;
    btn.innerHTML = before;
  }
}
