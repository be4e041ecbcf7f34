// The shared interaction pieces: the menu, the one dialog layer, toasts, the keyboard, link drops, the
// clipboard suggestion, the window buttons and the page-wide handlers that wire() attaches once. It knows
// no view: what the keys, drops and the suggestion do in the views is in `pageActions`, filled by app.js.
import { appWindow, hasBackupDir, invoke, state } from './core.js';
import { nf0, t } from './texts.js';
import { $, $$, esc, ic, own, placeSelector } from './dom.js';
import { forgeName, GITHUB } from './forges.js';
import { nav, unset } from './nav.js';

export const pageActions = {
  // Ctrl+R and F5: check and update all, or cancel the run going on.
  updateAll: unset('pageActions', 'updateAll'),
  // Ctrl+A: pick every listed repository, or none when all are; Escape: clear the picks.
  pickAll: unset('pageActions', 'pickAll'),
  pickClear: unset('pageActions', 'pickClear'),
  // Ctrl+L: the add field.
  focusAdd: unset('pageActions', 'focusAdd'),
  // Ctrl+V outside a field: the clipboard into the add field, added when it names repositories.
  pasteIntoField: unset('pageActions', 'pasteIntoField'),
  // (text): a dropped link or the suggestion's text added; resolves to the core's answer, null when none.
  addFromText: unset('pageActions', 'addFromText'),
};

// ---------- Focus ----------
// Where the focus goes back to once a menu or dialog is gone: the control that had it, or the one drawn in
// its place since (a row or the drawer drawn again), found by its place.
function focusMark() {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return null;
  return { el: a, place: placeSelector(a) };
}

function focusBack(mark) {
  if (!mark) return false;
  let el = mark.el;
  if (!el.isConnected && mark.place) el = document.querySelector(mark.place);
  if (!el || typeof el.focus !== 'function' || el.disabled || !el.getClientRects().length) return false;
  el.focus();
  return document.activeElement === el;
}

// ---------- Menu ----------
const menuOpen = () => !$('#menu').hidden;
// The control that had the focus when the menu opened: an item's action starts from there, so a dialog it
// opens returns to it, not to the item that is gone with the menu.
let menuOpener = null;
// Whether the last press was a key, not a pointer: a menu opened by Enter, Space or the menu key.
let lastPressByKeys = false;

export function showMenu(x, y, items) {
  const menu = $('#menu');
  const fromKeys = lastPressByKeys;
  if (!menu.contains(document.activeElement)) menuOpener = focusMark();
  menu.innerHTML = items
    .map((it, i) => {
      if (it === '-') return '<hr>';
      const cls = it.danger ? ' class="danger"' : '';
      const dis = it.disabled ? ' disabled' : '';
      const kbd = it.kbd ? `<span class="kbd">${esc(it.kbd)}</span>` : '';
      return `<button type="button" role="menuitem" data-i="${i}"${cls}${dis}>${ic(it.icon)}<span class="lbl">${esc(it.label)}</span>${kbd}</button>`;
    })
    .join('');
  $$('button', menu).forEach((b) => {
    const item = items[Number(b.dataset.i)];
    b.addEventListener('click', () => {
      if (item.disabled) return;
      hideMenu();
      focusBack(menuOpener);
      item.run();
    });
  });
  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.style.maxHeight = '';
  menu.hidden = false;
  // The menu stays inside the content area, clear of the title bar with its window buttons and of the
  // status bar; one taller than the area scrolls.
  const area = $('#content').getBoundingClientRect();
  const lo = area.top + 8;
  const hi = area.bottom - 8;
  if (menu.offsetHeight > hi - lo) menu.style.maxHeight = Math.max(0, hi - lo) + 'px';
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
  const top = y + h > hi ? y - h : y;
  menu.style.top = Math.max(lo, Math.min(top, hi - h)) + 'px';
  // Opened from the keyboard, the menu takes the focus, or its items could only be reached by the mouse.
  if (fromKeys) menuItems()[0]?.focus();
}

const menuItems = () => $$('button:not([disabled])', $('#menu'));

// Arrows, Home and End walk the items; Tab does the same, so the focus stays inside the menu until it closes.
function moveMenuFocus(key, back) {
  const items = menuItems();
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  let next;
  if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  else if (key === 'ArrowUp' || (key === 'Tab' && back)) next = at <= 0 ? items.length - 1 : at - 1;
  else next = at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

export function hideMenu() {
  const menu = $('#menu');
  if (menu.hidden) return;
  menu.hidden = true;
  const a = document.activeElement;
  if (menu.contains(a) && !focusBack(menuOpener)) a.blur();
}

// ---------- Dialog ----------
let pendingClose = null;
// The open dialog's say over a close the user asks for: true keeps it open (it asks something first).
let pendingHold = null;
// What had the focus before the dialog opened; it gets it back when the dialog closes.
let dialogOpener = null;
// Set while the focus goes back: the layer still shows, and the focus may leave it.
let returning = false;
export const modalOpen = () => !$('#modal-layer').hidden;

// The controls Tab reaches inside the open dialog, in document order.
function dialogStops() {
  return $$('button, [href], input, select, textarea, [tabindex]', $('#modal')).filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

// The dialog is modal: the focus stays inside it, so no key reaches the page behind.
function focusDialog(last) {
  const stops = dialogStops();
  if (!stops.length) return $('#modal').focus();
  stops[last ? stops.length - 1 : 0].focus();
}

function cycleDialogFocus(back) {
  const stops = dialogStops();
  const at = stops.indexOf(document.activeElement);
  if (at < 0 || !stops.length) return focusDialog(back);
  stops[(at + (back ? -1 : 1) + stops.length) % stops.length].focus();
}

export function modal(desc) {
  const m = $('#modal');
  // A dialog that replaces another, or that a closing one's callback opens, returns to the first opener.
  if (!modalOpen() && !dialogOpener) dialogOpener = focusMark() || { el: document.body, place: null };
  m.className = ['modal', desc.wide ? 'wide' : '', desc.cls || ''].filter(Boolean).join(' ');
  m.style.maxWidth = '';
  m.style.width = '';
  m.tabIndex = -1;
  m.innerHTML = desc.html;
  $('#modal-layer').hidden = false;
  // A dialog still open is replaced, and its close callback is dropped with it.
  pendingClose = desc.onClose || null;
  pendingHold = desc.holdClose || null;
  $$('[data-close]', m).forEach((el) => el.addEventListener('click', () => requestClose()));
  if (desc.onMount) desc.onMount(m);
  if (modalOpen() && !m.contains(document.activeElement)) focusDialog(false);
}

// A close the user asked for (a close button, Escape, a click beside the dialog): the dialog may hold it.
export function requestClose() {
  if (pendingHold && pendingHold()) return;
  closeModal();
}

export function closeModal() {
  pendingHold = null;
  const opener = dialogOpener;
  // The focus moves back while the dialog's own control still holds it: a focus ring shown there (the
  // keyboard was used) carries over to the opener, which a focus out of a page without one would not.
  returning = true;
  const back = focusBack(opener);
  returning = false;
  $('#modal-layer').hidden = true;
  if (!back && $('#modal').contains(document.activeElement)) document.activeElement.blur();
  $('#modal').innerHTML = '';
  const cb = pendingClose;
  pendingClose = null;
  if (cb) cb();
  if (!modalOpen()) dialogOpener = null;
}

// ---------- Toasts ----------
const TOAST_ICONS = { success: 'checkCircle', error: 'alertCircle', warn: 'alert', info: 'info' };

export function toast(text, kind, action, ms) {
  kind = kind || 'info';
  const box = $('#toasts');
  while (box.children.length >= 3) box.firstElementChild.remove();
  const el = document.createElement('div');
  el.className = 'toast ' + kind;
  el.setAttribute('role', 'status');
  el.innerHTML =
    ic(own(TOAST_ICONS, kind) ? TOAST_ICONS[kind] : 'info') +
    `<span class="msg">${esc(text)}</span>` +
    (action ? `<button type="button">${esc(action.label)}</button>` : '');
  box.appendChild(el);
  let timer = null;
  let gone = false;
  const dismiss = () => {
    if (gone) return;
    gone = true;
    clearTimeout(timer);
    el.classList.add('out');
    setTimeout(() => el.remove(), 220);
  };
  const arm = (d) => {
    clearTimeout(timer);
    timer = setTimeout(dismiss, d);
  };
  el.addEventListener('mouseenter', () => clearTimeout(timer));
  el.addEventListener('mouseleave', () => arm(1600));
  if (action) {
    $('button', el).addEventListener('click', () => {
      action.run();
      dismiss();
    });
  }
  arm(ms || 3800);
  return el;
}

// ---------- Keyboard ----------
function inField() {
  const a = document.activeElement;
  return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT');
}

// Anything but the page itself holds the focus: a button, a field, a link.
function controlFocused() {
  const a = document.activeElement;
  return !!a && a !== document.body && a !== document.documentElement;
}

function onKey(e) {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const ctrl = e.ctrlKey || e.metaKey;
  const field = inField();

  if (menuOpen() && $('#menu').contains(document.activeElement) &&
      ['ArrowDown', 'ArrowUp', 'Home', 'End', 'Tab'].includes(key)) {
    e.preventDefault();
    return moveMenuFocus(key, e.shiftKey);
  }
  if (key === 'Tab' && modalOpen()) {
    e.preventDefault();
    return cycleDialogFocus(e.shiftKey);
  }
  if (key === 'Escape') {
    if (menuOpen()) return hideMenu();
    if (modalOpen()) return requestClose();
    if (nav.drawerOpen()) return nav.closeDrawer();
    if (state.picked.size && !field) return pageActions.pickClear();
    if (field) {
      const el = document.activeElement;
      if (el.id === 'search' && el.value) {
        el.value = '';
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }
      el.blur();
    }
    return;
  }
  if ((ctrl && key === 'r') || key === 'F5') {
    e.preventDefault();
    if (hasBackupDir() && !modalOpen()) pageActions.updateAll();
    return;
  }
  if (ctrl && key === 'a') {
    if (!field && !modalOpen() && hasBackupDir()) {
      e.preventDefault();
      pageActions.pickAll();
    }
    return;
  }
  if (ctrl && key === 'f') {
    e.preventDefault();
    if (!modalOpen()) $('#search').focus();
    return;
  }
  if (ctrl && key === 'l') {
    e.preventDefault();
    if (!modalOpen()) pageActions.focusAdd();
    return;
  }
  if (ctrl && key === ',') {
    e.preventDefault();
    if (!modalOpen()) nav.openSettings();
    return;
  }
  if (ctrl && key === 'v') {
    if (!field && !modalOpen() && hasBackupDir()) {
      e.preventDefault();
      pageActions.pasteIntoField();
    }
    return;
  }
  if (ctrl && ['p', 'u', 'j', 'g', 's'].includes(key)) {
    e.preventDefault();
    return;
  }
  const a = document.activeElement;
  if ((key === 'F3' || key === 'F7' || (ctrl && e.shiftKey && key === 'i')) && !(a && a.tagName === 'INPUT')) {
    e.preventDefault();
  }
  // Enter belongs to the control that has the focus; the row under the pointer takes it only when none has.
  if (key === 'Enter' && !modalOpen() && !controlFocused()) {
    const row = document.querySelector('.row:hover');
    if (row && row.dataset.id) nav.openDrawer(row.dataset.id);
  }
}


// ---------- Link drops ----------
let dragDepth = 0;
const types = (e) => Array.from((e.dataTransfer && e.dataTransfer.types) || []);
// A drag of files carries text types beside "Files" in some browsers; it is never a list of links.
const carriesText = (e) => {
  const ty = types(e);
  return !ty.includes('Files') && (ty.includes('text/uri-list') || ty.includes('text/plain'));
};
const onlyFileLinks = (uriList) => {
  const links = uriList.split(/\r?\n/).map((s) => s.trim()).filter((s) => s && !s.startsWith('#'));
  return links.length > 0 && links.every((s) => /^file:/i.test(s));
};
const hideDrop = () => {
  dragDepth = 0;
  $('#drop').hidden = true;
};

function wireDrops() {
  document.addEventListener('dragenter', (e) => {
    if (!carriesText(e) || !hasBackupDir()) return;
    dragDepth += 1;
    $('#drop').hidden = false;
  });
  // Every drag is held here: a file or link left to the web view would replace the page.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) $('#drop').hidden = true;
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    hideDrop();
    if (!carriesText(e)) return;
    const uris = e.dataTransfer.getData('text/uri-list') || '';
    if (uris && onlyFileLinks(uris)) return;
    const text = uris || e.dataTransfer.getData('text/plain') || '';
    if (text.trim() && hasBackupDir()) pageActions.addFromText(text);
  });
}

// ---------- Clipboard suggestion ----------
let suggestText = '';
let suggestKeys = [];

export function hideSuggest() {
  $('#suggest').hidden = true;
}

export async function checkClipboard() {
  if (!hasBackupDir()) return;
  let text = null;
  try {
    text = await invoke('read_clipboard');
  } catch (_) {
    text = null;
  }
  if (!text || text === state.lastClip) return;
  state.lastClip = text;
  if (text.length > 4000) return;
  let refs = [];
  try {
    refs = (await invoke('detect_repos', { text })) || [];
  } catch (_) {
    refs = [];
  }
  const known = new Set(Array.from(state.repos.values()).map((r) => String(r.key || '').toLowerCase()));
  const fresh = refs.filter((r) => {
    const k = String(r).toLowerCase();
    return !state.dismissedClip.has(k) && (k.startsWith('@') || !known.has(k));
  });
  if (!fresh.length) return hideSuggest();
  let label;
  if (fresh.length === 1) {
    const ref = String(fresh[0]);
    const account = ref.startsWith('@');
    const body = account ? ref.slice(1) : ref;
    const cut = body.indexOf(':');
    const host = cut < 0 ? GITHUB : body.slice(0, cut);
    const path = cut < 0 ? body : body.slice(cut + 1);
    label = account ? t('clip.konto', { p: esc(path) }) : `<b>${esc(path)}</b>`;
    if (host.toLowerCase() !== GITHUB) label += ` <span class="muted">(${esc(forgeName(host))})</span>`;
  } else {
    label = t('clip.n', { n: nf0.format(fresh.length) });
  }
  $('#suggest-text').innerHTML = t('clip.in', { l: label });
  suggestText = text;
  suggestKeys = fresh.map((r) => String(r).toLowerCase());
  $('#suggest').hidden = false;
}

// ---------- Window buttons and drag region ----------
const MAX_DRAWING = '<rect x="0.5" y="0.5" width="9" height="9" rx="1"/>';
const RESTORE_DRAWING = '<rect x="0.5" y="2.5" width="7" height="7" rx="1"/><path d="M2.5 2.5V1.5a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1"/>';

function showMaximized(on) {
  $('#wc-max-icon').innerHTML = on ? RESTORE_DRAWING : MAX_DRAWING;
  $('#wc-max').title = t(on ? 'fenster.verkl' : 'fenster.max');
}
function refreshMaximized() {
  Promise.resolve()
    .then(() => appWindow.isMaximized())
    .then((on) => showMaximized(!!on), () => showMaximized(false));
}

function wireWindow() {
  $('#wc-min').addEventListener('click', () => appWindow.minimize());
  $('#wc-max').addEventListener('click', () => appWindow.toggleMaximize());
  $('#wc-close').addEventListener('click', () => appWindow.close());
  refreshMaximized();
  appWindow.onResized(() => {
    hideMenu();
    refreshMaximized();
  });
  document.addEventListener('mousedown', (e) => {
    const el = e.target;
    if (e.button !== 0 || e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
    if (!(el instanceof Element) || !el.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    appWindow.startDragging();
  });
}

// ---------- Page-wide handlers ----------
export function wire() {
  document.addEventListener('keydown', () => { lastPressByKeys = true; }, true);
  document.addEventListener('pointerdown', () => { lastPressByKeys = false; }, true);
  document.addEventListener('keydown', onKey);
  document.addEventListener('mousedown', (e) => {
    if (menuOpen() && !$('#menu').contains(e.target)) hideMenu();
  });
  window.addEventListener('blur', hideMenu);
  window.addEventListener('resize', hideMenu);
  $('#content').addEventListener('scroll', hideMenu, { passive: true });
  $('#modal-layer').addEventListener('mousedown', (e) => {
    if (e.target === e.currentTarget) requestClose();
  });
  // Whatever moves the focus behind an open dialog (a click on the title bar, a delayed focus call), it
  // comes back into the dialog.
  document.addEventListener('focusin', (e) => {
    if (modalOpen() && !returning && !$('#modal').contains(e.target)) focusDialog(false);
  });
  document.addEventListener('contextmenu', (e) => {
    const el = e.target instanceof Element ? e.target : null;
    if (el && el.closest('input, textarea, .v, .drawer-desc, .msg')) return;
    e.preventDefault();
  });
  document.addEventListener(
    'error',
    (e) => {
      const el = e.target;
      if (el instanceof HTMLImageElement && el.closest('.avatar')) el.remove();
    },
    true,
  );
  wireDrops();
  $('#suggest-add').addEventListener('click', () => {
    Promise.resolve(pageActions.addFromText(suggestText)).then((res) => {
      if (res) hideSuggest();
    });
  });
  $('#suggest-dismiss').addEventListener('click', () => {
    suggestKeys.forEach((k) => state.dismissedClip.add(k));
    hideSuggest();
  });
  window.addEventListener('focus', () => setTimeout(checkClipboard, 120));
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) setTimeout(checkClipboard, 120);
  });
  wireWindow();
}

