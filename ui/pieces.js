// The pieces several views share: the markup of a repository's avatar, status pill, progress and chips,
// the dialog head, the settings controls, and what the views read of the accounts, the backups and the
// release steps. Nothing here sends a command.
import { state } from './core.js';
import { dfLong, L, nf0, size, t } from './texts.js';
import { attr, esc, ic, own } from './dom.js';
import { GITHUB, GITLAB, isGitHub } from './forges.js';
import { nav } from './nav.js';
import { toast } from './machinery.js';
import { displayStatus } from './listing.js';

// ---------- A repository ----------
export function avatarHtml(owner) {
  const letter = esc(String(owner || '?').charAt(0).toUpperCase() || '?');
  const src = `https://${GITHUB}/${encodeURIComponent(owner || '')}.png?size=96`;
  return `<div class="avatar">${letter}<img src="${esc(src)}" alt="" draggable="false" loading="lazy"></div>`;
}

export function repoAvatar(r) {
  if (isGitHub(r.host)) return avatarHtml(r.owner);
  const letter = esc(String(r.name || '').charAt(0).toUpperCase() || '?');
  const url = r.meta && r.meta.avatarUrl;
  const img = url ? `<img src="${esc(url)}" alt="" draggable="false" loading="lazy">` : '';
  return `<div class="avatar gl">${letter}${img}</div>`;
}

const pill = (cls, mark, label, tip) =>
  `<span class="pill ${cls}"${attr('title', tip)}>${mark}${esc(label)}</span>`;
const DOT = '<span class="dot"></span>';
const SPIN = '<span class="spinner"></span>';

export function pillHtml(r) {
  const a = r.activity || {};
  switch (displayStatus(r)) {
    case 'current': return pill('current', ic('check'), t('pill.current'));
    case 'outdated': return pill('outdated', DOT, t('pill.outdated'));
    case 'missing': return pill('missing', DOT, t('pill.missing'));
    case 'new':
      return pill('outdated', DOT, t('pill.new'),
        t('neu.seit', { d: r.seenAt ? dfLong.format(new Date(r.seenAt)) : t('seit.ansehen') }));
    case 'seen': return pill('current', ic('eye'), t('pill.seen'));
    case 'unknown': return pill('unknown', DOT, t('pill.unknown'));
    case 'error': return pill('error', ic('alertCircle'), t('pill.error'), r.remote && r.remote.error);
    case 'checking': return pill('busy', SPIN, t('pill.checking'));
    case 'mirroring':
      return pill('busy', SPIN, isRelStep(r) ? 'Releases' : L('Spiegelt', 'Mirroring'), a.step);
    case 'queued': return pill('queued', ic('hourglass'), t('pill.queued'));
    case 'downloading':
      return pill('busy', SPIN, a.total ? t('pill.pct', { p: Math.floor((a.received / a.total) * 100) }) : t('pill.laedt'));
    default: return '';
  }
}

// A download's bar with its figures, under the name in a row and in the drawer.
export function progressHtml(r) {
  const a = r.activity || {};
  const known = !!a.total;
  const bar = known
    ? `<div class="bar"><div class="bar-fill" data-w="${Math.min(100, (a.received / a.total) * 100).toFixed(1)}"></div></div>`
    : '<div class="bar indeterminate"><div class="bar-fill"></div></div>';
  let fig = known ? t('row.von', { a: size(a.received || 0), b: size(a.total) }) : size(a.received || 0);
  if (a.speed > 0) fig += ` · ${size(a.speed)}/s`;
  return `<div class="row-progress">${bar}<span class="fig">${esc(fig)}</span></div>`;
}

// The mirror job reports its release work as steps of its own; they are told apart by their words.
export function isRelStep(r) {
  const a = r.activity || {};
  if (a.kind !== 'mirroring') return false;
  const step = String(a.step || '');
  return step.startsWith('Release ') || step.startsWith('Prüfe Releases') || step.startsWith('Checking releases');
}

export function relChip(r) {
  const v = r.rel;
  if (!v || !v.news || !v.latest) return '';
  const tip = `${L('Neues Release seit dem letzten Ansehen', 'New release since you last looked')}: ${v.latest.name || v.latest.tag}`;
  return `<span class="chip relnew" data-act="releases" title="${esc(tip)}">${ic('archive')}${esc(v.latest.tag)}</span>`;
}

// ---------- Backups ----------
export const MSTATUS = {
  ok: ['Gleich', 'In sync'],
  pending: ['Noch nicht gespiegelt', 'Not mirrored yet'],
  attention: ['Braucht dich', 'Needs you'],
  error: ['Fehler', 'Error'],
  paused: ['Pausiert', 'Paused'],
};

// What a target shows: paused wins over its status; an empty or unknown status reads as not mirrored yet.
export const shownState = (x) => (x.paused ? 'paused' : x.status || 'pending');
const stateLabel = (x) => {
  const s = shownState(x);
  return L(...(own(MSTATUS, s) ? MSTATUS[s] : MSTATUS.pending));
};

export const targetsOf = (r) => r.targets || [];
export const drivesOf = (r) => r.drive || [];
// Active targets are the unpaused ones, forge and Drive together.
export const hasActiveTarget = (r) => targetsOf(r).some((x) => !x.paused) || drivesOf(r).some((x) => !x.paused);

// The only local copies may go once the backups hold the state: every active target in sync and no stop
// alert at the working location, which is what the core's `mirrorStatus` "ok" says.
export const backupsHoldState = (r) => r.mirrorStatus === 'ok';

export function mirrorChip(r) {
  const targets = targetsOf(r);
  const drives = drivesOf(r);
  const n = targets.length + drives.length;
  if (!n) return '';
  const status = r.mirrorStatus || 'pending';
  const cls = { ok: ' ok', attention: ' warn', error: ' err' }[status] || '';
  const tip = [
    ...targets.map((x) => `${x.accountLabel}: ${x.path} – ${stateLabel(x)}`),
    ...drives.map((x) => `Google Drive: ${x.email} – ${stateLabel(x)}`),
  ].join('\n');
  return `<span class="chip mirror${cls}" title="${esc(tip)}">${ic('layers')}${esc(nf0.format(n))}</span>`;
}

export function externChip(r) {
  if (!r.external) return '';
  return `<span class="chip ext" title="${esc(L('Gehört keinem deiner Konten', 'Belongs to none of your accounts'))}">${esc(L('Extern', 'External'))}</span>`;
}

const KEEP_CHOICES = [3, 5, 10, 20];
// The keep choices with a stored value that is not among them put in its place by size.
export function keepChoices(keep) {
  const list = KEEP_CHOICES.slice();
  if (typeof keep === 'number' && !list.includes(keep)) list.push(keep);
  return list.sort((a, b) => a - b);
}

// Nothing to back up to yet: say so and offer the way to the Accounts tab.
export const needAccountToast = (google) =>
  toast(
    google ? L('Zuerst ein Google-Konto verbinden.', 'Connect a Google account first.') : L('Zuerst ein Konto verbinden.', 'Connect an account first.'),
    'info',
    { label: L('Konten', 'Accounts'), run: () => nav.openSettings('github') },
    6000,
  );

// ---------- Accounts ----------
const settings = () => state.settings || {};
export const accounts = () => settings().accounts || [];
export const driveAccounts = () => settings().driveAccounts || [];

export function forgeOf(a) {
  if (!a) return '';
  if (a.forge === 'github') return 'GitHub';
  return String(a.host || '').toLowerCase() === GITLAB ? 'GitLab' : String(a.host || '');
}

export const accountLabel = (a) => `${a.login} · ${forgeOf(a)}`;

export function accOptions(selected) {
  return accounts()
    .map((a) => `<option value="${esc(a.id)}"${a.id === selected ? ' selected' : ''}>${esc(accountLabel(a))}</option>`)
    .join('');
}

export function driveQuota(usage, limit, trash) {
  if (!limit || usage === null || usage === undefined) return null;
  const pct = Math.min(100, Math.round((usage / limit) * 100));
  const cls = pct >= 98 ? 'full' : pct >= 90 ? 'warn' : null;
  let tip = L(`${size(usage)} von ${size(limit)} belegt`, `${size(usage)} of ${size(limit)} used`);
  if (trash > 0) tip += L(` · davon ${size(trash)} im Papierkorb`, ` · ${size(trash)} of it in the trash`);
  return { pct, cls, text: L(`${pct} % belegt`, `${pct} % used`), tip };
}

// The words for a Drive at or past the warning mark, none below it.
export function driveFullNote(usage, limit, trash) {
  const q = driveQuota(usage, limit, trash);
  if (!q || (q.cls !== 'warn' && q.cls !== 'full')) return null;
  return L('Drive fast voll: ', 'Drive almost full: ') + q.tip + L('. Bald Platz schaffen, sonst stoppen die Sicherungen.', '. Make room soon, or backups will stop.');
}

// A dialog's choice of Google account says beside it when the account chosen is nearly full: the dialog
// holds `driveNoteHtml`, and `choice` is its account selection, or the id of the one account it is about.
export const driveNoteHtml = '<p class="note warn" data-drive-note hidden></p>';
export function wireDriveNote(m, choice) {
  const note = m.querySelector('[data-drive-note]');
  const show = () => {
    const id = typeof choice === 'string' ? choice : choice.value;
    const d = driveAccounts().find((x) => x.id === id);
    const text = d ? driveFullNote(d.quotaUsage, d.quotaLimit, d.quotaTrash) : null;
    note.textContent = text || '';
    note.hidden = !text;
  };
  if (typeof choice !== 'string') choice.addEventListener('change', show);
  show();
}

// ---------- Dialogs and settings controls ----------
export const dialogHead = (icon, title, cls) =>
  `<div class="modal-head"><div class="modal-icon${cls ? ' ' + cls : ''}">${ic(icon)}</div><h3>${esc(title)}</h3></div>`;

export const row = (title, desc, control, cls) =>
  `<div class="setting${cls ? ' ' + cls : ''}"><div class="s-text"><div class="s-t">${esc(title)}</div>` +
  `${desc ? `<div class="s-d">${esc(desc)}</div>` : ''}</div>${control}</div>`;

export const switchEl = (attrs, on, disabled) =>
  `<label class="switch"><input type="checkbox" ${attrs}${on ? ' checked' : ''}${disabled ? ' disabled' : ''}>` +
  '<span class="track"></span></label>';

export const group = (title, inner) =>
  `${title ? `<h3 class="section-title">${esc(title)}</h3>` : ''}<div class="group">${inner}</div>`;

export const head = (title, lead) => `<h2 class="s-title">${esc(title)}</h2>${lead ? `<p class="s-lead">${lead}</p>` : ''}`;

export const btn = (attrs, label, cls) => `<button type="button" class="btn btn-sm${cls ? ' ' + cls : ''}" ${attrs}>${label}</button>`;

export function segmented(attr, choices, current, disabled) {
  return (
    `<div class="seg-inline${disabled ? ' off' : ''}">` +
    choices
      .map(([v, label]) => `<button type="button" ${attr}="${esc(v)}"${v === current ? ' class="active"' : ''}>${esc(label)}</button>`)
      .join('') +
    '</div>'
  );
}
