// The actions the views share: on one repository (update, classify, compare, open its folder, remove,
// mirror), adding repositories the way the add bar does, the clipboard, and the toasts of a list's result.
// Each sends a core command; what it changes comes back as events.
import { aiEnabled, call, showStep, state, upsert } from './core.js';
import { L, size, t, tn } from './texts.js';
import { $, esc, ic } from './dom.js';
import { closeModal, hideSuggest, modal, toast } from './machinery.js';
import { nav } from './nav.js';
import { dialogHead, targetsOf } from './pieces.js';

// ---------- One repository ----------
export function updateRepo(id, force) {
  const view = state.repos.get(id);
  if (view) upsert({ ...view, activity: { kind: 'checking' } });
  call('update_repo', { id, force: !!force }).catch(() => {});
}

export async function analyzeRepo(id) {
  if (!aiEnabled()) {
    toast(t('ki.key.fehlt'), 'info', { label: t('einstellungen'), run: () => nav.openSettings('ai') });
    return;
  }
  const view = state.repos.get(id);
  if (view) upsert({ ...view, analyzing: true });
  try {
    const info = await call('ai_analyze', { id });
    toast('✦ ' + ((info && info.title) || ''), 'success');
  } catch (_) {
    // shown by call
  }
}

// Seen only once the comparison did open: a link the core refuses leaves the news in place.
export async function openCompare(id) {
  const view = state.repos.get(id);
  if (!view || !view.compareUrl) return;
  try {
    await call('open_url', { url: view.compareUrl });
  } catch (_) {
    return;
  }
  call('mark_seen', { id }).catch(() => {});
}

export const openFolder = (id) => call('open_repo_folder', { id }).catch(() => {});

export function confirmRemove(id) {
  const r = state.repos.get(id);
  if (!r) return;
  const label = `${r.owner}/${r.name}`;
  const n = (r.versions || []).length;
  const files = n
    ? `<label class="check"><input type="checkbox" data-files>${esc(tn('rm.dateien', n, { s: size(r.localSize || 0) }))}</label>` +
      `<p class="muted">${esc(t('rm.hinweis'))}</p>`
    : '';
  confirmDelete(t('rm.titel', { r: label }), `<p>${esc(t('rm.text'))}</p>${files}`, t('entfernen'), (m) => {
    const box = $('[data-files]', m);
    return call('remove_repo', { id, deleteFiles: !!(box && box.checked) });
  }, () => {
    if (state.drawerId === id) nav.closeDrawer();
    toast(t('rm.ok', { r: label }), 'success');
  });
}

// A dialog that deletes something for good: `act(dialog)` does it; a refusal keeps the dialog open (the
// call has said why), else it closes and `done` follows.
export function confirmDelete(title, body, okLabel, act, done) {
  modal({
    html:
      dialogHead('trash', title) +
      `<div class="modal-body">${body}</div>` +
      `<div class="modal-foot"><button type="button" class="btn" data-close>${esc(t('abbrechen'))}</button>` +
      `<button type="button" class="btn btn-danger" data-ok>${esc(okLabel)}</button></div>`,
    onMount(m) {
      const ok = $('[data-ok]', m);
      ok.focus();
      ok.addEventListener('click', async () => {
        try {
          await act(m);
        } catch (_) {
          return;
        }
        closeModal();
        done();
      });
    },
  });
}

const startingText = () => L('Startet …', 'Starting …');
// The step shown at once before mirroring or Drive work; the returned function takes it back when the
// command fails (unless the core has reported the repository meanwhile).
export const showStarting = (r) => showStep(r, startingText());

export async function mirrorNow(id) {
  const r = state.repos.get(id);
  if (!r) return;
  if (!targetsOf(r).length) return void nav.openAddTarget(id);
  const takeBack = showStarting(r);
  try {
    await call('mirror_now', { id });
  } catch (_) {
    takeBack();
  }
}

// ---------- Adding ----------
export function focusAdd() {
  const input = $('#add-input');
  input.focus();
  input.select();
}

function shakeAdd() {
  const field = $('#add-field');
  field.classList.remove('invalid');
  void field.offsetWidth;
  field.classList.add('invalid');
}

export const oneLine = (text) => text.trim().replace(/\s+/g, ' ');

export async function addFromText(text, opts) {
  const fromField = !!(opts && opts.fromField);
  const input = $('#add-input');
  const trimmed = String(text || '').trim();
  if (!trimmed) {
    focusAdd();
    return null;
  }
  const btn = $('#add-btn');
  btn.classList.add('loading');
  btn.disabled = true;
  btn.innerHTML = ic('refresh') + `<span class="label">${esc(t('pruefe'))}</span>`;
  let res = null;
  try {
    res = await call('add_repos', { input: trimmed });
    const added = res.added || [];
    const dups = res.duplicates || [];
    const failed = res.failed || [];
    const owners = res.owners || [];
    if (added.length === 1) toast(t('add.1', { r: added[0] }), 'success');
    else if (added.length > 1) toast(t('add.n', { n: added.length }), 'success');
    if (dups.length === 1) toast(t('dup.1', { r: dups[0] }), 'info');
    else if (dups.length > 1) toast(t('dup.n', { n: dups.length }), 'info');
    if (failed.length) {
      const f = failed[0];
      const line = failed.length === 1 ? `${f.input}: ${f.message}` : t('fail.n', { n: failed.length, i: f.input, m: f.message });
      toast(line, 'error', null, 7000);
      if (fromField && !added.length && !owners.length) shakeAdd();
    }
    if (fromField && (added.length || dups.length || owners.length) && !failed.length) input.value = '';
    for (const o of owners) await nav.openOwnerImport(o.owner, { host: o.host });
    hideSuggest();
  } catch (_) {
    res = null;
  } finally {
    btn.classList.remove('loading');
    btn.disabled = false;
    btn.innerHTML = ic('plus') + `<span class="label">${esc(t('hinzufuegen'))}</span>`;
  }
  return res;
}

export async function pasteIntoField() {
  const text = await clipboardText();
  if (!text) return null;
  const input = $('#add-input');
  input.value = oneLine(text);
  let refs = [];
  try {
    refs = (await call('detect_repos', { text }, { quiet: true })) || [];
  } catch (_) {
    refs = [];
  }
  if (refs.length) return addFromText(text, { fromField: true });
  input.focus();
  shakeAdd();
  toast(t('clip.kein'), 'warn');
  return null;
}

// The toasts of a list added at once (a folder scanned, a list imported): `key` names their texts.
export function listResult(res, key) {
  if (!res) return;
  const added = res.added || [];
  const failed = res.failed || [];
  if (added.length) toast(t(key + '.n', { n: added.length }), 'success');
  else if (!failed.length) toast(t(key + '.0'), 'info');
  if (failed.length) {
    toast(t('adopt.fail', { n: failed.length, i: failed[0].input, m: failed[0].message }), 'error', null, 7000);
  }
}

// ---------- Clipboard ----------
export function copyText(text) {
  call('write_clipboard', { text }).then(() => toast(t('link.kopiert'), 'success'), () => {});
}

// The clipboard's text, or null with the information toast that there is none.
async function clipboardText() {
  let text = null;
  try {
    text = await call('read_clipboard', {}, { quiet: true });
  } catch (_) {
    text = null;
  }
  if (!text) toast(t('clip.leer'), 'info');
  return text || null;
}

// The clipboard's text into a field, as if typed there.
export async function pasteInto(field) {
  const text = await clipboardText();
  if (!text) return;
  field.value = String(text).trim();
  field.dispatchEvent(new Event('input', { bubbles: true }));
}
