// Mirroring and Drive: the drawer's section with the working location, the backup targets on forge accounts
// and on Google Drive, the two switches for the local copy, their menus and dialogs; the row chips that sum
// them up are shared pieces. Every action is a core command; what it changes comes back as "repo-updated".
// Before long work the page shows a step of its own, so the drawer answers at once.
import { activityKind, call, errorText, state } from './core.js';
import { L, nf0, rel, shortDate, size, t } from './texts.js';
import { $, esc, ic } from './dom.js';
import { forgeName } from './forges.js';
import { closeModal, modal, showMenu, toast } from './machinery.js';
import { accOptions, accounts, backupsHoldState, dialogHead, driveAccounts, driveFullNote, driveNoteHtml, drivesOf, hasActiveTarget, isRelStep, keepChoices, MSTATUS, needAccountToast, segmented, shownState, targetsOf, wireDriveNote } from './pieces.js';
import { copyText, mirrorNow, pasteInto, showStarting } from './actions.js';

// ---------- Helpers ----------
// The forge of a target's host; a target whose account is not connected has no host, only its forge.
const targetForge = (x) => (x.host ? forgeName(x.host) : x.forge === 'gitlab' ? 'GitLab' : 'GitHub');
const targetName = (x) => `${targetForge(x)} · ${x.path}`;
const repoLabel = (r) => `${r.owner}/${r.name}`;
const settings = () => state.settings || {};
const rescueDays = () => settings().rescueDays;
const busyOf = (r) => activityKind(r) !== 'idle';

// The account a new target goes to: one of another host that this repository does not mirror to yet,
// else any of another host, else the first.
export function targetPreselection(r, list) {
  const all = list || accounts();
  const used = new Set(targetsOf(r).map((x) => x.account));
  const other = (a) => String(a.host || '').toLowerCase() !== String(r.host || '').toLowerCase();
  const pick = all.find((a) => !used.has(a.id) && other(a)) || all.find(other) || all[0];
  return pick ? pick.id : null;
}

// The account choice of a new target, with the preselection above; `attrs` marks the element.
const targetAccountSelect = (r, attrs) => `<select class="field" ${attrs}>${accOptions(targetPreselection(r))}</select>`;

// The refs a box lists: the first `n`, then " …" when there are more.
function refList(refs, n, strip) {
  const list = (refs || []).map((x) => (strip ? String(x).replace(/^refs\//, '') : String(x)));
  if (!list.length) return '';
  const text = list.slice(0, n).join(', ') + (list.length > n ? ' …' : '');
  return `<div class="mono muted refs">${esc(text)}</div>`;
}

// ---------- Section ----------
const mbtn = (act, label, icon, extra) =>
  `<button type="button" class="btn btn-sm${extra && extra.primary ? ' btn-primary' : ''}" data-mact="${act}"` +
  `${extra && extra.disabled ? ' disabled' : ''}${extra && extra.tip ? ` title="${esc(extra.tip)}"` : ''}>` +
  `${icon ? ic(icon) : ''}<span>${esc(label)}</span></button>`;

// A stop at the working location, with what can resolve it. Without a local copy ("Nothing on this PC")
// nothing can be put back from one, and the switch to a backup, which keeps the former state, takes the
// restore's place.
function stopAlert(r) {
  const m = r.mirror || {};
  const lost = refList(m.lostRefs, 8, false);
  const box = (title, inner, buttons, note) =>
    `<div class="stopbox">${ic('alert')}<div class="stop-main"><b>${esc(title)}</b><br>${esc(m.sourceText || '')}` +
    `${inner}<div class="stop-btns">${buttons}</div>${note ? `<p class="note">${esc(note)}</p>` : ''}</div></div>`;
  const accept = mbtn('accept-loss', L('War Absicht – übernehmen …', 'Intended – take it over …'));
  const view = mbtn('open-src', L('Arbeitsort ansehen', 'View working location'), 'external');
  const switchPick = (primary) =>
    targetsOf(r).length ? mbtn('switch-pick', L('Arbeitsort auf eine Sicherung wechseln', 'Switch working location to a backup'), 'branch', { primary }) : '';
  const putBack = (label) => (r.noLocal ? switchPick(true) : mbtn('restore', label, '', { primary: true }));
  switch (m.sourceStatus) {
    case 'missing':
      return box(
        L('Arbeitsort nicht erreichbar', 'Working location unreachable'),
        '',
        r.noLocal
          ? switchPick(true)
          : mbtn('restore', L('Aus lokaler Kopie wiederherstellen', 'Restore from local copy'), '', { primary: true }) + switchPick(false),
      );
    case 'rewound':
      return box(
        L('Arbeitsort ist auf einen älteren Stand gesprungen', 'Working location jumped back to an older state'),
        lost,
        view + putBack(L('Neueren Stand zurückspielen', 'Put the newer state back')) + accept,
        L('Bis du entscheidest, behalten alle Sicherungen den neueren Stand.', 'Until you decide, all backups keep the newer state.'),
      );
    case 'shrunk':
      return box(
        L('Am Arbeitsort fehlt plötzlich viel', 'A lot suddenly vanished at the working location'),
        lost,
        view + putBack(L('Zurückspielen', 'Put it back')) + accept,
        r.noLocal
          ? L('Auch beim Übernehmen bleibt alles Gelöschte auf den Sicherungen.', 'Even when taking it over, everything deleted stays on the backups.')
          : L('Auch beim Übernehmen bleibt alles Gelöschte in der lokalen Kopie gerettet.', 'Even when taking it over, everything deleted stays rescued in the local copy.'),
      );
    default:
      return '';
  }
}

const rowHtml = (cls, attrs, lead, title, sub, tail, below) =>
  `<div class="mt ${cls}"${attrs}><div class="mt-line">${lead}<div class="mt-main"><div class="mt-t">${title}</div>` +
  `${sub}</div><div class="mt-tail">${tail}</div></div>${below || ''}</div>`;

function workHtml(r) {
  return rowHtml(
    'work',
    '',
    `<span class="mt-ic">${ic('branch')}</span>`,
    `${esc(forgeName(r.host))} · <b>${esc(repoLabel(r))}</b>`,
    `<div class="mt-s">${esc(L('Arbeitsort – hier entsteht Neues', 'Working location – new work happens here'))}</div>`,
    `<span class="chip">${esc(L('Arbeitsort', 'Working'))}</span>`,
  );
}

function attentionHtml(r, x) {
  let text;
  if (x.attention === 'newer') {
    text = L(
      '<strong>Diese Sicherung ist neuer als der Arbeitsort.</strong> Kestrin überschreibt sie deshalb nie. Übernimm das Neuere in den Arbeitsort – dort wird nur ergänzt, nichts gelöscht.',
      '<strong>This backup is newer than the working location.</strong> So Kestrin never overwrites it. Take the newer state over into the working location – it only adds there, nothing is deleted.',
    );
  } else if (x.attention === 'occupied') {
    text = esc(L('Auf dem Zielkonto gibt es schon ein Repository mit diesem Namen und anderem Inhalt. Kestrin hat nichts verändert.',
      'The target account already has a repository with this name and different content. Kestrin changed nothing.'));
  } else {
    text = esc(L('Jemand hat direkt in dieser Sicherung etwas geändert. Kestrin hat nichts überschrieben.',
      'Someone changed something directly in this backup. Kestrin overwrote nothing.'));
  }
  const act = x.attention === 'newer'
    ? mbtn('adopt', L('Neueres in den Arbeitsort übernehmen', 'Take newer state into working location'), '', { primary: true })
    : mbtn('overwrite', L('Sicherung überschreiben …', 'Overwrite backup …'));
  return (
    `<div class="mt-attn"><p>${text}</p>${refList(x.attentionRefs, 6, true)}` +
    `<div class="stop-btns">${mbtn('open', L('Ansehen', 'View'))}${act}</div>` +
    `<p class="note">${esc(r.noLocal
      ? L('Kestrin hat an der Sicherung nichts verändert – ihr abweichender Stand bleibt dort.', 'Kestrin changed nothing at the backup – its differing state stays there.')
      : L('Der abweichende Stand der Sicherung ist bereits in der lokalen Kopie gerettet.', 'The backup’s differing state is already saved in the local copy.'))}</p></div>`
  );
}

function targetHtml(r, x) {
  const s = shownState(x);
  let sub;
  if (x.attention) sub = L(...MSTATUS.attention);
  else if (x.statusText) sub = x.statusText;
  else if (x.lastOk) sub = `${L('Zuletzt gleich', 'Last in sync')} ${rel(x.lastOk)}`;
  // A paused target says so first and keeps what it last knew, its last error included.
  if (x.paused) sub = [L(...MSTATUS.paused), sub].filter(Boolean).join(' · ');
  else if (!sub) sub = L(...MSTATUS.pending);
  const mirroring = activityKind(r) === 'mirroring';
  return rowHtml(
    esc(s),
    ` data-tid="${esc(x.id)}"`,
    `<span class="dot ${esc(s)}"></span>`,
    `${esc(targetForge(x))} · <b>${esc(x.path)}</b>`,
    `<div class="mt-s">${esc(sub)}</div>${x.wikiNote ? `<div class="note">${esc(x.wikiNote)}</div>` : ''}`,
    `<button type="button" class="icon-btn sm" data-mact="open" title="${esc(L('Im Browser öffnen', 'Open in browser'))}">${ic('external')}</button>` +
      `<button type="button" class="icon-btn sm" data-mact="menu" title="${esc(t('weitere'))}"${mirroring ? ' disabled' : ''}>${ic('more')}</button>`,
    x.attention ? attentionHtml(r, x) : '',
  );
}

// The nearly-full note: not for a paused target, nor for one that already failed because the Drive is full.
function nearlyFull(x) {
  if (x.paused) return null;
  if (x.status === 'error' && /voll|full/i.test(String(x.statusText || ''))) return null;
  return driveFullNote(x.quotaUsage, x.quotaLimit, x.quotaTrash);
}

function driveHtml(r, x) {
  const s = shownState(x);
  const parts = [];
  // Paused comes first and hides nothing: the stored error, or the last backup, stays in sight.
  if (x.paused) parts.push(L(...MSTATUS.paused));
  if (x.status === 'error' && x.statusText) parts.push(x.statusText);
  else if (x.lastOk) parts.push(`${L('Zuletzt gesichert', 'Last backed up')} ${rel(x.lastOk)}`);
  else if (!x.paused) parts.push(x.statusText || L('Wartet auf den ersten Lauf', 'Waiting for the first run'));
  if (x.bundles) parts.push(`${nf0.format(x.bundles)} ${x.bundles === 1 ? L('Stand', 'version') : L('Stände', 'versions')}`);
  if (x.bytes) parts.push(size(x.bytes));
  const full = nearlyFull(x);
  const keepTip = `${L('behält', 'keeps')} ${x.keep}` + (x.releases ? ` · ${L('mit Releases', 'with releases')}` : '');
  return rowHtml(
    `drive ${esc(s)}`,
    ` data-did="${esc(x.id)}"`,
    `<span class="dot ${esc(s)}"></span>`,
    `Google Drive · <b>${esc(x.email)}</b>`,
    `<div class="mt-s">${esc(parts.join(' · '))}</div>${full ? `<div class="note warn">${esc(full)}</div>` : ''}`,
    `<span class="chip gd" title="${esc(keepTip)}">${ic('cloud')}${esc(nf0.format(x.keep))}</span>` +
      (x.webUrl ? `<button type="button" class="icon-btn sm" data-dact="open" title="${esc(L('In Google Drive öffnen', 'Open in Google Drive'))}">${ic('external')}</button>` : '') +
      `<button type="button" class="icon-btn sm" data-dact="menu" title="${esc(t('weitere'))}"${busyOf(r) ? ' disabled' : ''}>${ic('more')}</button>`,
  );
}

const mswitch = (act, on, disabled, tip) =>
  `<label class="switch" title="${esc(tip)}"><input type="checkbox" data-dact="${act}"${on ? ' checked' : ''}${disabled ? ' disabled' : ''}>` +
  '<span class="track"></span></label>';

function localCopyHtml(r) {
  const forced = hasActiveTarget(r);
  const on = forced || !!r.localCopy;
  const m = r.mirror || {};
  let sub;
  if (forced) sub = L('Immer an, solange gesichert wird – daraus stellt Kestrin alles wieder her.', 'Always on while backups run – Kestrin restores everything from it.');
  else if (on) sub = m.localSize ? size(m.localSize) + L(' · komplette Git-Geschichte', ' · complete Git history') : L('Wird gerade angelegt …', 'Being created …');
  else sub = L('Komplette Git-Geschichte auf diesem PC – auch ohne Sicherung auf einem Konto.', 'Complete Git history on this PC – even without a backup on an account.');
  return rowHtml(
    `local${on ? ' on' : ''}`,
    '',
    `<span class="mt-ic">${ic('pc')}</span>`,
    esc(L('Vollständige Kopie auf diesem PC', 'Full copy on this PC')),
    `<div class="mt-s">${esc(sub)}</div>`,
    mswitch('local-copy', on, forced, forced ? L('Wird für die Sicherungen gebraucht', 'Needed for the backups') : L('Lokale Kopie ein/aus', 'Local copy on/off')),
  );
}

function noLocalHtml(r) {
  const on = !!r.noLocal;
  const active = hasActiveTarget(r);
  let sub;
  if (on) sub = L('Keine ZIP-Stände, keine Kopie: Kestrin arbeitet nur im Temp-Ordner und löscht ihn nach jedem Lauf.', 'No ZIP versions, no copy: Kestrin only works in the temp folder and deletes it after every run.');
  else if (active) sub = L('Nur in den Sicherungen oben speichern, nichts bleibt auf dem PC.', 'Keep it only in the backups above, nothing stays on the PC.');
  else sub = L('Geht, sobald eine Sicherung auf einem Konto oder auf Google Drive eingerichtet ist.', 'Available once a backup on an account or on Google Drive is set up.');
  return rowHtml(
    `nolocal${on ? ' on' : ''}`,
    '',
    `<span class="mt-ic">${ic('cloud')}</span>`,
    esc(L('Nichts auf diesem PC', 'Nothing on this PC')),
    `<div class="mt-s">${esc(sub)}</div>`,
    mswitch('no-local', on, !(on || active), L('Nichts auf diesem PC ein/aus', 'Nothing on this PC on/off')),
  );
}

export function mirrorSection(r) {
  const m = r.mirror || {};
  const aside = [];
  if (r.external) aside.push(L('Extern', 'External'));
  if (m.lastRun) aside.push(`${L('zuletzt', 'last')} ${rel(m.lastRun)}`);
  const targets = targetsOf(r);
  let rows = workHtml(r) + targets.map((x) => targetHtml(r, x)).join('') + drivesOf(r).map((x) => driveHtml(r, x)).join('');
  if (!r.noLocal) rows += localCopyHtml(r);
  rows += noLocalHtml(r);
  let buttons =
    mbtn('add', L('Sicherung hinzufügen', 'Add backup'), 'plus') +
    `<button type="button" class="btn btn-sm" data-dact="add">${ic('cloud')}<span>${esc(L('Auf Google Drive sichern', 'Back up to Google Drive'))}</span></button>`;
  if (targets.length) {
    const a = r.activity || {};
    const stepping = a.kind === 'mirroring' && !isRelStep(r);
    buttons +=
      `<button type="button" class="btn btn-sm" data-mact="now"${busyOf(r) ? ' disabled' : ''}>` +
      (stepping ? `<span class="spinner"></span><span>${esc(a.step || '')}</span>` : `${ic('refresh')}<span>${esc(L('Jetzt spiegeln', 'Mirror now'))}</span>`) +
      '</button>';
  }
  buttons += mbtn('clone', L('Arbeitskopie holen', 'Get working copy'), 'download', {
    tip: L('Arbeitskopie mit allen Dateien zum Weiterarbeiten holen', 'Get a working copy with all files to continue working'),
  });
  return (
    `<section class="d-section d-mirror"><div class="section-head"><h3 class="section-title">${esc(L('Arbeitsort und Sicherungen', 'Working location and backups'))}</h3>` +
    `${aside.length ? `<span class="aside">${esc(aside.join(' · '))}</span>` : ''}</div>` +
    stopAlert(r) +
    `<div class="mt-list">${rows}</div><div class="d-actions mt-actions">${buttons}</div></section>`
  );
}

// ---------- Handlers ----------
function drawerRepo(e) {
  const d = e.currentTarget;
  const id = d && d.dataset ? d.dataset.id : null;
  return id ? state.repos.get(id) || null : null;
}

const findTarget = (r, id) => targetsOf(r).find((x) => x.id === id) || null;
const findDrive = (r, id) => drivesOf(r).find((x) => x.id === id) || null;
const openUrl = (url) => call('open_url', { url }).catch(() => {});
const menuAt = (el) => {
  const b = el.getBoundingClientRect();
  return [b.left - 180, b.bottom + 4];
};

export function onMirrorClick(e) {
  const el = e.target.closest('[data-mact]');
  if (!el || el.disabled) return;
  const r = drawerRepo(e);
  if (!r) return;
  const row = el.closest('[data-tid]');
  const x = row ? findTarget(r, row.dataset.tid) : null;
  switch (el.dataset.mact) {
    case 'add': return void openAddTarget(r.id);
    case 'now': return void mirrorNow(r.id);
    case 'clone': return void cloneTo(r.id, null);
    case 'open': return x ? void openUrl(x.webUrl) : undefined;
    case 'open-src': return void openUrl(r.htmlUrl);
    case 'menu': return x ? void targetMenu(r.id, x.id, ...menuAt(el)) : undefined;
    case 'switch-pick': return void switchPick(r, el);
    case 'adopt': return x ? void adopt(el, r.id, x.id) : undefined;
    case 'overwrite': return x ? void confirmOverwrite(el, r.id, x.id) : undefined;
    case 'accept-loss': return void confirmAcceptLoss(el, r.id);
    case 'restore': return void confirmRestore(r.id);
    default: return undefined;
  }
}

export function onDriveClick(e) {
  const el = e.target.closest('[data-dact]');
  if (!el || el.tagName === 'INPUT' || el.disabled || !el.closest('.d-mirror')) return;
  const r = drawerRepo(e);
  if (!r) return;
  const act = el.dataset.dact;
  if (act === 'add') return void openDriveDialog(r.id, null);
  const row = el.closest('[data-did]');
  const x = row ? findDrive(r, row.dataset.did) : null;
  if (!x) return undefined;
  if (act === 'open' && x.webUrl) return void openUrl(x.webUrl);
  if (act === 'menu') return void driveMenu(r.id, x.id, ...menuAt(el));
  return undefined;
}

export function onDriveChange(e) {
  const el = e.target;
  if (!el.matches('input[type="checkbox"][data-dact]')) return;
  const r = drawerRepo(e);
  if (!r) return;
  if (el.dataset.dact === 'local-copy') {
    const on = el.checked;
    call('set_local_copy', { id: r.id, on }).catch(() => {
      el.checked = !on;
    });
  } else if (el.dataset.dact === 'no-local') {
    if (el.checked) return void confirmNoLocal(r.id, el);
    call('set_no_local', { id: r.id, on: false, deleteLocal: false }).then(
      () => toast(L('Kestrin legt wieder Stände auf diesem PC an.', 'Kestrin keeps versions on this PC again.'), 'success'),
      () => {
        el.checked = true;
      },
    );
  }
}

// ---------- Actions ----------
async function driveNow(id) {
  const r = state.repos.get(id);
  if (!r) return;
  const takeBack = showStarting(r);
  try {
    await call('drive_now', { id });
  } catch (_) {
    return void takeBack();
  }
  toast(L('Auf Google Drive gesichert.', 'Backed up to Google Drive.'), 'success');
}

async function resolve(btn, id, target, action) {
  const r = state.repos.get(id);
  if (!r) return;
  if (btn) btn.disabled = true;
  const takeBack = showStarting(r);
  try {
    await call('resolve_attention', { id, target, action });
  } catch (_) {
    takeBack();
    if (btn && btn.isConnected) btn.disabled = false;
    return;
  }
  toast(L('Erledigt.', 'Done.'), 'success');
}

async function cloneTo(id, target) {
  toast(L('Ordner wählen …', 'Pick a folder …'), 'info', null, 2000);
  let path;
  try {
    path = await call('clone_to', { id, target: target || null });
  } catch (_) {
    return;
  }
  if (path) toast(L('Arbeitskopie liegt in ', 'Working copy is in ') + path, 'success', null, 6000);
}

const spinning = (btn, text) => {
  const before = btn.innerHTML;
  btn.disabled = true;
  btn.innerHTML = `<span class="spinner"></span><span>${esc(text)}</span>`;
  return () => {
    btn.disabled = false;
    btn.innerHTML = before;
  };
};

async function adopt(btn, id, target) {
  const restoreBtn = spinning(btn, L('Übernehme …', 'Taking over …'));
  let text;
  try {
    text = await call('adopt_newer', { id, target });
  } catch (_) {
    return void restoreBtn();
  }
  if (text) toast(String(text), 'success', null, 7000);
}

function switchPick(r, el) {
  const b = el.getBoundingClientRect();
  showMenu(
    b.left,
    b.bottom + 4,
    targetsOf(r).map((x) => ({ icon: 'branch', label: targetName(x), run: () => confirmSwitch(r.id, x.id) })),
  );
}

function targetMenu(id, tid, x, y) {
  const r = state.repos.get(id);
  const tg = r && findTarget(r, tid);
  if (!tg) return;
  showMenu(x, y, [
    { icon: 'refresh', label: L('Jetzt spiegeln', 'Mirror now'), run: () => mirrorNow(id) },
    { icon: 'external', label: L('Im Browser öffnen', 'Open in browser'), run: () => openUrl(tg.webUrl) },
    { icon: 'copy', label: t('link.kopieren'), run: () => copyText(tg.webUrl) },
    { icon: 'clock', label: L('Verlauf', 'History'), run: () => showHistory(tg, null) },
    '-',
    { icon: 'branch', label: L('Arbeitsort hierhin wechseln …', 'Make this the working location …'), run: () => confirmSwitch(id, tid) },
    { icon: 'download', label: L('Arbeitskopie von hier holen …', 'Get working copy from here …'), run: () => cloneTo(id, tid) },
    '-',
    tg.paused
      ? { icon: 'play', label: L('Fortsetzen', 'Resume'), run: () => call('set_target_paused', { id, target: tid, paused: false }).catch(() => {}) }
      : { icon: 'pause', label: L('Pausieren', 'Pause'), run: () => call('set_target_paused', { id, target: tid, paused: true }).catch(() => {}) },
    { icon: 'trash', label: L('Sicherung entfernen …', 'Remove backup …'), danger: true, run: () => confirmRemoveTarget(id, tid) },
  ]);
}

function driveMenu(id, did, x, y) {
  const r = state.repos.get(id);
  const d = r && findDrive(r, did);
  if (!d) return;
  const items = [{ icon: 'refresh', label: L('Jetzt sichern', 'Back up now'), run: () => driveNow(id) }];
  if (d.webUrl) {
    items.push(
      { icon: 'external', label: L('In Google Drive öffnen', 'Open in Google Drive'), run: () => openUrl(d.webUrl) },
      { icon: 'copy', label: t('link.kopieren'), run: () => copyText(d.webUrl) },
    );
  }
  const setPaused = (paused) => call('set_drive_target', { id, target: did, keep: d.keep, releases: d.releases, paused }).catch(() => {});
  items.push(
    { icon: 'clock', label: L('Verlauf', 'History'), run: () => showHistory(d, `Google Drive · ${d.email}`) },
    { icon: 'sliders', label: L('Einstellungen …', 'Settings …'), run: () => openDriveDialog(id, d) },
    '-',
    d.paused
      ? { icon: 'play', label: L('Fortsetzen', 'Resume'), run: () => setPaused(false) }
      : { icon: 'pause', label: L('Pausieren', 'Pause'), run: () => setPaused(true) },
    { icon: 'trash', label: L('Drive-Sicherung entfernen …', 'Remove Drive backup …'), danger: true, run: () => confirmRemoveDrive(id, did) },
  );
  showMenu(x, y, items);
}

// ---------- Dialogs ----------
const foot = (ok, cls) =>
  `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
  `<button type="button" class="btn ${cls || 'btn-primary'}" data-ok>${esc(ok)}</button></div>`;

// A dialog whose button sends one command: it stays open behind the error toast when the command fails.
function actionDialog({ icon, title, body, ok, cls, act, onMount }) {
  modal({
    html: dialogHead(icon, title) + `<div class="modal-body">${body}</div>` + foot(ok, cls),
    onMount(m) {
      const btn = $('[data-ok]', m);
      btn.focus();
      let busy = false;
      btn.addEventListener('click', async () => {
        if (busy || btn.disabled) return;
        busy = true;
        try {
          await act(m, btn);
        } catch (_) {
          busy = false;
          return;
        }
        closeModal();
      });
      if (onMount) onMount(m, btn);
    },
  });
}

function showHistory(x, title) {
  const list = x.history || [];
  const rows = list.length
    ? list
        .map((h) => `<div class="hist-row"><span class="dot ${h.ok ? 'ok' : 'bad'}"></span><span class="hist-time">${esc(h.at ? shortDate(h.at) : '')}</span><span class="hist-text">${esc(h.text)}</span></div>`)
        .join('')
    : `<p class="muted">${esc(L('Noch nichts gespiegelt.', 'Nothing mirrored yet.'))}</p>`;
  modal({
    html:
      dialogHead('clock', title || targetName(x)) +
      `<div class="modal-body"><div class="hist-list">${rows}</div></div>` +
      `<div class="modal-foot"><button type="button" class="btn btn-primary" data-close>${esc(t('schliessen'))}</button></div>`,
  });
}

function confirmRemoveTarget(id, tid) {
  const r = state.repos.get(id);
  const x = r && findTarget(r, tid);
  if (!x) return;
  actionDialog({
    icon: 'trash',
    title: L('Sicherung entfernen?', 'Remove backup?'),
    body: `<p>${esc(L(`Kestrin spiegelt nicht mehr nach ${targetName(x)}.`, `Kestrin stops mirroring to ${targetName(x)}.`))}<br>` +
      `${esc(L('Das Repository auf dem Zielkonto bleibt bestehen – löschen kannst du es dort selbst.', 'The repository on the target account stays – you can delete it there yourself.'))}</p>`,
    ok: t('entfernen'),
    cls: 'btn-danger',
    act: () => call('remove_target', { id, target: tid }),
  });
}

function confirmRemoveDrive(id, did) {
  const r = state.repos.get(id);
  const d = r && findDrive(r, did);
  if (!d) return;
  const label = repoLabel(r);
  actionDialog({
    icon: 'trash',
    title: L('Drive-Sicherung entfernen?', 'Remove Drive backup?'),
    body: `<p>${esc(L(`Kestrin sichert ${label} nicht mehr nach Google Drive · ${d.email}.`, `Kestrin stops backing up ${label} to Google Drive · ${d.email}.`))}<br>` +
      `${esc(L(`Die Dateien im Ordner Kestrin/${label} bleiben in deinem Drive – löschen kannst du sie dort selbst.`, `The files in the folder Kestrin/${label} stay in your Drive – you can delete them there yourself.`))}</p>`,
    ok: t('entfernen'),
    cls: 'btn-danger',
    act: () => call('remove_drive_target', { id, target: did }),
  });
}

// "Nothing on this PC": the switch stays on only when the core took it. Deleting what is here is offered
// only while every backup holds the newest state, and never preselected.
export function confirmNoLocal(id, sw) {
  const r = state.repos.get(id);
  if (!r) return;
  const label = repoLabel(r);
  const canDelete = backupsHoldState(r);
  // The switch shows what holds: it turns on only once the core has switched, so a cancel, or another
  // dialog taking this one's place, leaves nothing claimed.
  if (sw) sw.checked = false;
  modal({
    html:
      dialogHead('cloud', L('Nichts auf diesem PC?', 'Nothing on this PC?')) +
      `<div class="modal-body"><p>${esc(label + L(' liegt dann nur noch in den Sicherungen. Kestrin legt keine ZIP-Stände und keine Kopie mehr an; was es zum Spiegeln braucht, entsteht im Temp-Ordner und wird gleich danach gelöscht.',
        ' then lives only in the backups. Kestrin creates no ZIP versions and no copy; what it needs for mirroring is created in the temp folder and deleted right after.'))}</p>` +
      `<p class="muted small">${esc(L('Zum Schutz löscht Kestrin in diesem Modus in den Sicherungen nie etwas und überschreibt dort nichts, was es nicht vorher retten könnte.',
        'For safety Kestrin never deletes anything in the backups in this mode and never overwrites anything there it could not rescue first.'))}</p>` +
      `<label class="check"><input type="checkbox" data-delete${canDelete ? '' : ' disabled'}><span>${esc(L('Was schon auf diesem PC liegt, jetzt löschen (ZIP-Stände, gesicherte Releases, Kopie samt geretteter Stände)',
        'Delete what is already on this PC now (ZIP versions, saved releases, copy including rescued states)'))}</span></label>` +
      (canDelete ? '' : `<p class="note">${esc(L('Löschen geht erst, wenn alle Sicherungen auf dem neuesten Stand sind.', 'Deleting is possible only once every backup is up to date.'))}</p>`) +
      '</div>' +
      foot(L('Einschalten', 'Switch on')),
    onMount(m) {
      const ok = $('[data-ok]', m);
      ok.focus();
      ok.addEventListener('click', async () => {
        if (ok.disabled) return;
        const box = $('[data-delete]', m);
        ok.disabled = true;
        let text;
        try {
          text = await call('set_no_local', { id, on: true, deleteLocal: !!(canDelete && box.checked) });
        } catch (_) {
          ok.disabled = false;
          return;
        }
        if (sw) sw.checked = true;
        closeModal();
        // An empty answer means nothing was deleted; the general line says what changed.
        toast(text ? String(text) : L('Nichts auf diesem PC – ab jetzt nur in den Sicherungen.', 'Nothing on this PC – only in the backups from now on.'), 'success');
      });
    },
  });
}

// The confirmation of everything that in the end replaces a state: its button waits for the tick.
function checkConfirm({ title, text, ok, run }) {
  modal({
    html:
      dialogHead('alert', title, 'warn') +
      `<div class="modal-body"><p>${esc(text)}</p>` +
      `<label class="check"><input type="checkbox" data-checked><span>${esc(L('Ich habe geprüft, dass der Arbeitsort den richtigen, neuesten Stand hat.', 'I checked that the working location has the right, newest state.'))}</span></label></div>` +
      `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
      `<button type="button" class="btn btn-danger" data-ok disabled>${esc(ok)}</button></div>`,
    onMount(m) {
      const box = $('[data-checked]', m);
      const btn = $('[data-ok]', m);
      box.addEventListener('change', () => {
        btn.disabled = !box.checked;
      });
      btn.addEventListener('click', () => {
        if (btn.disabled || !box.checked) return;
        closeModal();
        run();
      });
    },
  });
}

function confirmOverwrite(btn, id, tid) {
  const r = state.repos.get(id);
  const x = r && findTarget(r, tid);
  if (!x) return;
  const d = rescueDays();
  checkConfirm({
    title: L('Sicherung überschreiben?', 'Overwrite backup?'),
    text: targetName(x) + L(
      ` bekommt danach genau den Stand des Arbeitsorts. Kestrin hat geprüft: Die Sicherung ist nicht neuer, sie weicht nur ab. Ihr bisheriger Stand bleibt in der lokalen Kopie gerettet (${d} Tage).`,
      ` will then hold exactly the working location’s state. Kestrin checked: the backup is not newer, it only differs. Its previous state stays rescued in the local copy (${d} days).`,
    ),
    ok: L('Überschreiben', 'Overwrite'),
    run: () => resolve(btn, id, tid, 'overwrite'),
  });
}

// Where the newer state stays: in the local copy, or without one on the backups themselves, which keep
// what is deleted and hold what is replaced under a rescue ref of their own.
function confirmAcceptLoss(btn, id) {
  const r = state.repos.get(id);
  const d = rescueDays();
  checkConfirm({
    title: L('Älteren Stand übernehmen?', 'Take over the older state?'),
    text: L(
      'Die Sicherungen bekommen dann den jetzigen Stand des Arbeitsorts – auch wo dort etwas fehlt oder älter ist. ',
      'The backups then get the working location’s current state – even where something is missing or older there. ',
    ) + (r && r.noLocal
      ? L(
        `Der bisherige, neuere Stand bleibt auf den Sicherungen selbst: Gelöschtes bleibt dort, Ersetztes wird dort gerettet (${d} Tage). Nimmt eine Sicherung das nicht an, wird sie nicht überschrieben.`,
        `The previous, newer state stays on the backups themselves: what is deleted stays there, what is replaced is rescued there (${d} days). A backup that does not take that is not overwritten.`,
      )
      : L(
        `Der bisherige, neuere Stand bleibt in der lokalen Kopie gerettet (${d} Tage).`,
        `The previous, newer state stays rescued in the local copy (${d} days).`,
      )),
    ok: L('Übernehmen', 'Take over'),
    run: () => resolve(btn, id, null, 'accept_loss'),
  });
}

function confirmRestore(id) {
  actionDialog({
    icon: 'refresh',
    title: L('Arbeitsort wiederherstellen?', 'Restore working location?'),
    body: `<p>${esc(L('Kestrin spielt den neueren Stand aus der lokalen Kopie zurück (legt das Repository bei Bedarf neu an). Was am Arbeitsort neuer ist, wird nicht angetastet; alles dort wird vorher zusätzlich lokal gerettet.',
      'Kestrin puts the newer state from the local copy back (creating the repository if needed). Anything newer at the working location is left alone; everything there is additionally saved locally first.'))}</p>`,
    ok: L('Wiederherstellen', 'Restore'),
    async act(m, btn) {
      const back = spinning(btn, L('Spiele zurück …', 'Restoring …'));
      try {
        await call('restore_source', { id });
      } catch (e) {
        back();
        throw e;
      }
      toast(L('Arbeitsort wiederhergestellt.', 'Working location restored.'), 'success');
    },
  });
}

export function confirmSwitch(id, tid) {
  const r = state.repos.get(id);
  const x = r && findTarget(r, tid);
  if (!x) return;
  const here = `${forgeName(r.host)} · ${repoLabel(r)}`;
  modal({
    html:
      dialogHead('branch', L('Arbeitsort wechseln?', 'Switch working location?')) +
      `<div class="modal-body"><p>${esc(L(`Ab jetzt entsteht Neues auf ${targetName(x)}. Der bisherige Arbeitsort ${here} wird zur Sicherung und bleibt gleich.`,
        `From now on new work happens on ${targetName(x)}. The current working location ${here} becomes a backup and stays in sync.`))}</p>` +
      `<p class="muted">${esc(L('Kestrin wechselt nur, wenn beide gerade genau gleich sind. Denk daran, in deinem Arbeitsordner die Adresse umzustellen (oder hol dir eine frische Arbeitskopie).',
        'Kestrin only switches when both are exactly identical right now. Remember to change the address in your working folder (or get a fresh working copy).'))}</p>` +
      '<div class="switch-error"></div></div>' +
      foot(L('Wechseln', 'Switch')),
    onMount(m) {
      const btn = $('[data-ok]', m);
      btn.focus();
      btn.addEventListener('click', async () => {
        if (btn.disabled) return;
        const back = spinning(btn, L('Vergleiche …', 'Comparing …'));
        try {
          await call('switch_workplace', { id, target: tid }, { quiet: true });
        } catch (e) {
          back();
          // One box, its text replaced by each new failure.
          $('.switch-error', m).innerHTML = `<div class="errbox">${ic('alertCircle')}<span></span></div>`;
          $('.switch-error span', m).textContent = errorText(e);
          return;
        }
        closeModal();
        toast(L('Arbeitsort gewechselt.', 'Working location switched.'), 'success');
      });
    },
  });
}

export function openAddTarget(id) {
  const r = state.repos.get(id);
  if (!r) return;
  if (!accounts().length) return void needAccountToast(false);
  const note =
    (settings().mirrorPrivate
      ? L('Fehlt das Repository dort, legt Kestrin es privat an.', 'If the repository is missing there, Kestrin creates it as private.')
      : L('Fehlt das Repository dort, legt Kestrin es mit gleicher Sichtbarkeit an.', 'If the repository is missing there, Kestrin creates it with the same visibility.')) +
    (r.external ? ' ' + L('Fremdes Repository: In der Beschreibung der Sicherung steht, woher es stammt.', 'External repository: the backup’s description says where it comes from.') : '');
  const paste = (f) => `<button type="button" class="btn btn-sm" data-paste="${f}" title="${esc(t('einfuegen.clip'))}">${esc(t('einfuegen'))}</button>`;
  actionDialog({
    icon: 'layers',
    title: L('Sicherung hinzufügen', 'Add backup'),
    body:
      `<p>${esc(repoLabel(r) + L(' wird 1:1 auf dieses Konto gespiegelt – mit Releases, Wiki und allem.', ' is mirrored 1:1 to this account – with releases, wiki and everything.'))}</p>` +
      `<div class="form-grid"><span>${esc(L('Konto', 'Account'))}</span>${targetAccountSelect(r, 'data-af="account"')}` +
      `<span>${esc(L('Organisation/Gruppe', 'Organisation/group'))}</span><div class="s-keyline"><input class="field" type="text" data-af="namespace" spellcheck="false" placeholder="${esc(L('leer = direkt im Konto', 'empty = the account itself'))}">${paste('namespace')}</div>` +
      `<span>Name</span><div class="s-keyline"><input class="field" type="text" data-af="name" spellcheck="false" value="${esc(r.name)}">${paste('name')}</div></div>` +
      `<p class="muted">${esc(note)}</p>`,
    ok: L('Hinzufügen und spiegeln', 'Add and mirror'),
    async act(m) {
      const value = (f) => $(`[data-af="${f}"]`, m).value.trim() || null;
      await call('add_target', { id, account: value('account'), namespace: value('namespace'), name: value('name'), start: true });
      toast(L('Sicherung angelegt – Kestrin spiegelt jetzt.', 'Backup added – Kestrin is mirroring now.'), 'success');
    },
    onMount(m) {
      m.querySelectorAll('[data-paste]').forEach((b) => b.addEventListener('click', () => pasteInto($(`[data-af="${b.dataset.paste}"]`, m))));
    },
  });
}

export function openDriveDialog(id, target) {
  const r = state.repos.get(id);
  if (!r) return;
  const all = driveAccounts();
  if (!all.length) return void needAccountToast(true);
  const used = new Set(drivesOf(r).map((x) => x.account));
  const free = all.filter((a) => !used.has(a.id));
  if (!target && !free.length) {
    return void toast(L('Dieses Repository wird schon auf jedes verbundene Google-Konto gesichert.', 'This repository is already backed up to every connected Google account.'), 'info');
  }
  const label = repoLabel(r);
  let keep = target ? target.keep : 5;
  const backsUp = !!(r.rel && r.rel.backup);
  const account = target
    ? `<span class="mono">${esc(target.email)}</span>`
    : `<select class="field" data-df="account">${free.map((a) => `<option value="${esc(a.id)}">${esc(a.email)}</option>`).join('')}</select>`;
  actionDialog({
    icon: 'cloud',
    title: target ? L('Sicherung auf Google Drive', 'Backup on Google Drive') : L('Auf Google Drive sichern', 'Back up to Google Drive'),
    body:
      `<p>${esc(L(`Kestrin legt bei jeder Änderung eine Datei mit der kompletten Git-Geschichte von ${label} in dein Drive (Ordner Kestrin/${label}). Ältere Stände wandern in den Drive-Papierkorb – der neueste nie.`,
        `On every change Kestrin puts a file with the complete Git history of ${label} into your Drive (folder Kestrin/${label}). Older versions go to the Drive trash – never the newest.`))}</p>` +
      `<div class="form-grid"><span>${esc(L('Google-Konto', 'Google account'))}</span>${account}` +
      `<span>${esc(L('Stände behalten', 'Keep versions'))}</span>${segmented('data-keep', keepChoices(keep).map((n) => [n, String(n)]), keep)}</div>` +
      driveNoteHtml +
      `<label class="check"><input type="checkbox" data-df="releases"${!target || target.releases ? ' checked' : ''}><span>${esc(L('Gesicherte Releases mit hochladen', 'Upload saved releases too'))}</span></label>` +
      `<p class="muted">${esc(backsUp
        ? L('Was Kestrin im Abschnitt Releases auf diesem PC sichert, kommt mit.', 'What Kestrin saves on this PC in the Releases section comes along.')
        : L('Dafür unten bei Releases „Auf diesem PC sichern“ einschalten – Kestrin lädt hoch, was dort gesichert ist.', 'For that, turn on “Save on this PC” under Releases below – Kestrin uploads what is saved there.'))}</p>`,
    ok: target ? L('Speichern', 'Save') : L('Hinzufügen und sichern', 'Add and back up'),
    async act(m) {
      const releases = $('[data-df="releases"]', m).checked;
      if (target) {
        await call('set_drive_target', { id, target: target.id, keep, releases, paused: !!target.paused });
        return;
      }
      await call('add_drive_target', { id, account: $('[data-df="account"]', m).value, keep, releases });
      toast(L('Drive-Sicherung angelegt – Kestrin lädt jetzt hoch.', 'Drive backup added – Kestrin is uploading now.'), 'success');
    },
    onMount(m) {
      wireDriveNote(m, target ? target.account : $('[data-df="account"]', m));
      m.querySelectorAll('[data-keep]').forEach((b) =>
        b.addEventListener('click', () => {
          keep = Number(b.dataset.keep);
          m.querySelectorAll('[data-keep]').forEach((o) => o.classList.toggle('active', o === b));
        }),
      );
    },
  });
}
