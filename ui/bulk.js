// Several repositories at once: the selection with its anchor for Shift ranges, the floating bar that acts
// on it with its menu, and the dialogs of the bulk actions. The selection lives only in the page; every
// action is a core command per repository or one for all, and its outcome arrives as events.
import { call, publish, state } from './core.js';
import { L, nf0, t, tn } from './texts.js';
import { $, esc, ic, setMarkup } from './dom.js';
import { closeModal, modal, showMenu, toast } from './machinery.js';
import { filteredSorted } from './listing.js';
import { accOptions, accounts, backupsHoldState, dialogHead, driveAccounts, driveNoteHtml, hasActiveTarget, keepChoices, needAccountToast, wireDriveNote } from './pieces.js';

// A number of repositories, in the singular for one.
const repos = (n) => tn('n.repos', n);

// ---------- Selection ----------
// The id last picked or unpicked on its own: where a Shift range starts. None at first and after clearing.
let anchor = null;

const visibleIds = () => filteredSorted().map((r) => r.id);
const allVisiblePicked = (ids) => ids.length > 0 && ids.every((id) => state.picked.has(id));

// A range runs between the anchor and the clicked row as the list shows them now and only adds; when
// either is not listed (a filter hides the anchor) the click counts as a single one.
export function pickToggle(id, range) {
  if (range && anchor !== null && anchor !== id) {
    const ids = visibleIds();
    const from = ids.indexOf(anchor);
    const to = ids.indexOf(id);
    if (from >= 0 && to >= 0) {
      for (let i = Math.min(from, to); i <= Math.max(from, to); i += 1) state.picked.add(ids[i]);
      publish('list');
      return;
    }
  }
  if (state.picked.has(id)) state.picked.delete(id);
  else state.picked.add(id);
  anchor = id;
  publish('list');
}

// Picks outside the listed rows stay as they are either way.
export function pickAll() {
  const ids = visibleIds();
  if (allVisiblePicked(ids)) ids.forEach((id) => state.picked.delete(id));
  else ids.forEach((id) => state.picked.add(id));
  publish('list');
}

export function pickClear() {
  state.picked.clear();
  anchor = null;
  publish('list');
}

// The store's views of the picked ids, in the order they were picked.
export function picked() {
  const out = [];
  for (const id of state.picked) {
    const r = state.repos.get(id);
    if (r) out.push(r);
  }
  return out;
}

// Called by every list drawing with the ids it lists: repositories gone from the store leave the
// selection; those a filter hides stay picked.
// `listed` gives the listed ids, in order.
export function prunePicks(listed) {
  for (const id of state.picked) if (!state.repos.has(id)) state.picked.delete(id);
  if (anchor !== null && !state.repos.has(anchor)) anchor = null;
  const picking = state.picked.size > 0;
  document.body.classList.toggle('picking', picking);
  // Every list drawing comes here: the listed ids are only worth gathering while something is picked.
  renderBulkBar(picking && listed ? listed() : undefined);
}

// ---------- Bulk bar ----------
let bar = null;

const barButton = (act, icon, label) =>
  `<button type="button" class="btn btn-sm" data-bulk="${act}">${ic(icon)}<span>${esc(label)}</span></button>`;
const barIcon = (act, icon, tip) =>
  `<button type="button" class="icon-btn" data-bulk="${act}" title="${esc(tip)}">${ic(icon)}</button>`;

// `visible`: the ids the list shows, when the caller has them at hand.
function renderBulkBar(visible) {
  const n = state.picked.size;
  if (!bar) {
    if (!n) return;
    bar = document.createElement('div');
    bar.className = 'bulkbar';
    bar.setAttribute('role', 'toolbar');
    bar.addEventListener('click', onBarClick);
    document.body.appendChild(bar);
  }
  bar.classList.toggle('show', n > 0);
  if (!n) return;
  const all = allVisiblePicked(visible || visibleIds());
  setMarkup(
    bar,
    `<span class="count"><b>${esc(nf0.format(n))}</b> ${esc(L('ausgewählt', 'selected'))}</span>` +
      `<button type="button" class="btn btn-sm btn-plain" data-bulk="all">${esc(all ? L('Keine', 'None') : L('Alle', 'All'))}</button>` +
      '<span class="sep"></span>' +
      barButton('target', 'layers', L('Sicherung hinzufügen', 'Add backup')) +
      barButton('drive', 'cloud', 'Google Drive') +
      barButton('update', 'refresh', L('Aktualisieren', 'Update')) +
      barIcon('more', 'more', L('Weitere', 'More')) +
      barIcon('close', 'x', L('Auswahl aufheben (Esc)', 'Clear selection (Esc)')),
  );
}

function onBarClick(e) {
  const b = e.target.closest('[data-bulk]');
  if (!b) return;
  const act = b.dataset.bulk;
  if (act === 'close') return pickClear();
  if (act === 'all') return pickAll();
  const list = picked();
  if (!list.length) return;
  if (act === 'update') return updatePicked(list);
  if (act === 'target') return openTargetDialog(list);
  if (act === 'drive') return openDriveDialog(list);
  if (act === 'more') {
    const r = b.getBoundingClientRect();
    return moreMenu(list, r.right - 260, r.top - 6);
  }
  return undefined;
}

function updatePicked(list) {
  call('update_many', { ids: list.map((r) => r.id) }).catch(() => {});
  const n = repos(list.length);
  toast(list.length === 1
    ? L(`${n} wird aktualisiert …`, `Updating ${n} …`)
    : L(`${n} werden nacheinander aktualisiert …`, `Updating ${n} one after another …`), 'info');
}

// ---------- One after another ----------
// Each command is awaited before the next; a failure shows its own error toast (the core's text) and
// the loop goes on, so the closing count says how many really changed.
export async function bulkEach(list, send) {
  let ok = 0;
  for (const r of list) {
    try {
      await send(r);
      ok += 1;
    } catch (_) {
      // Shown by call() already.
    }
  }
  const a = nf0.format(ok);
  const n = nf0.format(list.length);
  toast(L(`${a} von ${n} geändert.`, `${a} of ${n} changed.`), ok === list.length ? 'success' : 'info');
  return ok;
}

const eachCall = (list, cmd, args) => () => bulkEach(list, (r) => call(cmd, { id: r.id, ...args }));

function moreMenu(list, x, y) {
  const every = (f) => list.every(f);
  showMenu(x, y, [
    every((r) => r.noLocal)
      ? { icon: 'pc', label: L('Wieder Stände auf diesem PC', 'Keep versions on this PC again'), run: eachCall(list, 'set_no_local', { on: false, deleteLocal: false }) }
      : { icon: 'cloud', label: L('Nichts auf diesem PC …', 'Nothing on this PC …'), run: () => openNoLocalDialog(list) },
    every((r) => r.watchOnly)
      ? { icon: 'download', label: t('menu.sichern'), run: eachCall(list, 'set_watch_only', { on: false }) }
      : { icon: 'eye', label: t('menu.beob'), run: eachCall(list, 'set_watch_only', { on: true }) },
    every((r) => r.paused)
      ? { icon: 'play', label: t('opt.auto'), run: eachCall(list, 'set_paused', { paused: false }) }
      : { icon: 'pause', label: t('pausieren'), run: eachCall(list, 'set_paused', { paused: true }) },
    { icon: 'check', label: t('gesehen.markieren'), run: eachCall(list, 'mark_seen', {}) },
    '-',
    { icon: 'trash', label: L('Aus Kestrin entfernen …', 'Remove from Kestrin …'), danger: true, run: () => openRemoveDialog(list) },
  ]);
}

// ---------- Dialogs ----------
const foot = (label, cls) =>
  `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
  `<button type="button" class="btn ${cls}" data-ok>${esc(label)}</button></div>`;
const checkbox = (attr, on, label) =>
  `<label class="check"><input type="checkbox" ${attr}${on ? ' checked' : ''}><span>${esc(label)}</span></label>`;

// The closing words of an add: work is promised only when something was added.
function addedText(n, had, what, more) {
  const a = nf0.format(n);
  let text = L(`${a} ${what[0]} angelegt`, `${a} ${what[1]} added`);
  if (had > 0) text += L(`, ${nf0.format(had)} hatten sie schon`, `, ${nf0.format(had)} already had it`);
  return text + (n > 0 ? L(more[0], more[1]) : '.');
}

// The main button adds to the picks without a backup on the chosen account yet (`field`: the view's list
// of them, "targets" or "drive"). The answer, the number the core added, closes the dialog with the toast
// `done` words; a failure leaves it open behind the error toast.
function wireAdd(m, list, field, send, done) {
  const ok = $('[data-ok]', m);
  ok.focus();
  ok.addEventListener('click', async () => {
    const account = $('[data-bf="account"]', m).value;
    const fresh = list.filter((r) => !(r[field] || []).some((x) => x.account === account));
    ok.disabled = true;
    let added;
    try {
      added = await send(account, fresh.map((r) => r.id));
    } catch (_) {
      ok.disabled = false;
      return;
    }
    closeModal();
    toast(done(Number(added) || 0, list.length - fresh.length), 'success');
  });
}

function openTargetDialog(list) {
  const accs = accounts();
  if (!accs.length) return needAccountToast(false);
  const pre = (accs.find((a) => a.forge === 'gitlab') || accs[0]).id;
  const n = repos(list.length);
  const visibility = state.settings && state.settings.mirrorPrivate
    ? L('Fehlt ein Repository dort, legt Kestrin es privat an.', 'If a repository is missing there, Kestrin creates it as private.')
    : L('Fehlt ein Repository dort, legt Kestrin es mit gleicher Sichtbarkeit an.', 'If a repository is missing there, Kestrin creates it with the same visibility.');
  modal({
    html:
      dialogHead('layers', L(`Sicherung für ${n}`, `Backup for ${n}`)) +
      `<div class="modal-body"><p>${esc(L('Jedes wird 1:1 auf dieses Konto gespiegelt – mit Releases, Wiki und allem, unter seinem eigenen Namen. Wo diese Sicherung schon besteht, ändert sich nichts.',
        'Each one is mirrored 1:1 to this account – with releases, wiki and everything, under its own name. Where this backup already exists, nothing changes.'))}</p>` +
      `<div class="form-grid"><span>${esc(L('Konto', 'Account'))}</span><select class="field" data-bf="account">${accOptions(pre)}</select>` +
      `<span>${esc(L('Organisation/Gruppe', 'Organisation/group'))}</span><input class="field" type="text" data-bf="ns" placeholder="${esc(L('leer = direkt im Konto', 'empty = the account itself'))}" spellcheck="false" autocomplete="off"></div>` +
      `<p class="muted">${esc(visibility + ' ' + L('Gespiegelt wird nacheinander, nicht alle auf einmal.', 'Mirroring runs one after another, not all at once.'))}</p></div>` +
      foot(L('Hinzufügen und spiegeln', 'Add and mirror'), 'btn-primary'),
    onMount(m) {
      wireAdd(m, list, 'targets', (account, ids) => {
        const ns = $('[data-bf="ns"]', m).value.trim();
        return call('add_targets_bulk', { ids, account, namespace: ns || null, start: true });
      }, (added, had) => addedText(added, had, ['Sicherung(en)', 'backup(s)'],
        [' – Kestrin spiegelt jetzt nacheinander.', ' – Kestrin is mirroring one after another.']));
    },
  });
}

function openDriveDialog(list) {
  const accs = driveAccounts();
  if (!accs.length) return needAccountToast(true);
  const n = repos(list.length);
  const keep = keepChoices(5).map((k) => `<option value="${k}"${k === 5 ? ' selected' : ''}>${esc(`${nf0.format(k)} ${L('Stände', 'versions')}`)}</option>`).join('');
  modal({
    html:
      dialogHead('cloud', L(`${n} auf Google Drive sichern`, `Back up ${n} to Google Drive`)) +
      `<div class="modal-body"><p>${esc(L('Kestrin legt bei jeder Änderung eine Datei mit der kompletten Git-Geschichte in dein Drive (Ordner Kestrin/<Besitzer>/<Name>). Ältere Stände wandern in den Drive-Papierkorb – der neueste nie.',
        'On every change Kestrin puts a file with the complete Git history into your Drive (folder Kestrin/<owner>/<name>). Older versions go to the Drive trash – never the newest.'))}</p>` +
      `<div class="form-grid"><span>${esc(L('Google-Konto', 'Google account'))}</span><select class="field" data-bf="account">` +
      accs.map((d) => `<option value="${esc(d.id)}">${esc(d.email)}</option>`).join('') + '</select>' +
      `<span>${esc(L('Behalten', 'Keep'))}</span><select class="field" data-bf="keep">${keep}</select></div>` +
      driveNoteHtml +
      checkbox('data-bf="releases"', true, L('Auf dem PC gesicherte Releases mit hochladen', 'Also upload releases saved on this PC')) +
      '</div>' +
      foot(L('Sichern', 'Back up'), 'btn-primary'),
    onMount(m) {
      wireDriveNote(m, $('[data-bf="account"]', m));
      wireAdd(m, list, 'drive', (account, ids) => call('add_drive_bulk', {
        ids, account, keep: Number($('[data-bf="keep"]', m).value), releases: $('[data-bf="releases"]', m).checked,
      }), (added, had) => addedText(added, had, ['Drive-Sicherung(en)', 'Drive backup(s)'],
        [' – Kestrin lädt jetzt nacheinander hoch.', ' – Kestrin is uploading one after another.']));
    },
  });
}

// A repository can live only in its backups once one of them is active, the drawer's rule; what is on
// this PC is deleted only where the backups hold the state, the others keep it until they do.

function openNoLocalDialog(list) {
  const ready = list.filter(hasActiveTarget);
  const missing = list.length - ready.length;
  const behind = ready.filter((r) => !backupsHoldState(r)).length;
  const n = repos(ready.length);
  const m = nf0.format(missing);
  const missingText = missing === 1
    ? L(`${m} ausgewähltes hat noch keine Sicherung auf einem Konto oder auf Google Drive und bleibt, wie es ist.`,
      `${m} selected has no backup on an account or on Google Drive yet and stays as it is.`)
    : L(`${m} ausgewählte haben noch keine Sicherung auf einem Konto oder auf Google Drive und bleiben, wie sie sind.`,
      `${m} selected have no backup on an account or on Google Drive yet and stay as they are.`);
  const missingNote = missing ? `<p class="muted">${esc(missingText)}</p>` : '';
  const b = nf0.format(behind);
  const behindText = behind === 1
    ? L(`${b} davon behält seine Stände auf diesem PC, bis seine Sicherungen auf dem neuesten Stand sind.`,
      `${b} of them keeps its versions on this PC until its backups are up to date.`)
    : L(`${b} davon behalten ihre Stände auf diesem PC, bis ihre Sicherungen auf dem neuesten Stand sind.`,
      `${b} of them keep their versions on this PC until their backups are up to date.`);
  const behindNote = behind ? `<p class="muted" data-bf="behind" hidden>${esc(behindText)}</p>` : '';
  modal({
    html:
      dialogHead('cloud', L(`Nichts auf diesem PC – ${n}`, `Nothing on this PC – ${n}`)) +
      `<div class="modal-body"><p>${esc(L('Sie liegen dann nur noch in ihren Sicherungen. Kestrin legt keine ZIP-Stände und keine Kopie mehr an; was es zum Spiegeln braucht, entsteht im Temp-Ordner und wird gleich danach gelöscht.',
        'They then live only in their backups. Kestrin creates no ZIP versions and no copy; what it needs for mirroring is created in the temp folder and deleted right after.'))}</p>` +
      missingNote +
      checkbox('data-bf="delete"', false, L('Was schon auf diesem PC liegt, jetzt löschen (ZIP-Stände, gesicherte Releases, Kopie samt geretteter Stände)',
        'Delete what is already on this PC now (ZIP versions, saved releases, copy including rescued states)')) +
      behindNote +
      '</div>' +
      foot(L('Einschalten', 'Switch on'), 'btn-primary'),
    onMount(m) {
      const box = $('[data-bf="delete"]', m);
      const note = $('[data-bf="behind"]', m);
      if (note) box.addEventListener('change', () => { note.hidden = !box.checked; });
      const ok = $('[data-ok]', m);
      ok.disabled = ready.length === 0;
      if (!ok.disabled) ok.focus();
      ok.addEventListener('click', () => {
        const del = box.checked;
        closeModal();
        bulkEach(ready, (r) => call('set_no_local', { id: r.id, on: true, deleteLocal: del && backupsHoldState(r) }));
      });
    },
  });
}

function openRemoveDialog(list) {
  const n = repos(list.length);
  modal({
    html:
      dialogHead('trash', L(`${n} aus Kestrin entfernen?`, `Remove ${n} from Kestrin?`)) +
      `<div class="modal-body"><p>${esc(L('Sie verschwinden aus der Liste. Sicherungen auf Konten und in Google Drive bleiben in jedem Fall bestehen.',
        'They disappear from the list. Backups on accounts and in Google Drive stay in any case.'))}</p>` +
      checkbox('data-bf="files"', false, L('Auch die ZIP-Stände auf diesem PC löschen', 'Also delete the ZIP versions on this PC')) +
      '</div>' +
      foot(t('entfernen'), 'btn-danger'),
    onMount(m) {
      const ok = $('[data-ok]', m);
      ok.focus();
      ok.addEventListener('click', async () => {
        const deleteFiles = $('[data-bf="files"]', m).checked;
        closeModal();
        await bulkEach(list, (r) => call('remove_repo', { id: r.id, deleteFiles }));
        pickClear();
      });
    },
  });
}
