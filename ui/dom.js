// DOM helpers: element lookup, escaping for markup, icons, and writes that skip what would change nothing.


export const $ = (sel, root) => (root || document).querySelector(sel);
export const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const esc = (v) => (v === null || v === undefined ? '' : String(v).replace(/[&<>"']/g, (c) => ESC[c]));
// icons.js is a classic script ahead of the modules; its `icon` is a global.
export const ic = (name, cls) => icon(name, cls);
export const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
export const attr = (name, value) => (value ? ` ${name}="${esc(value)}"` : '');

// A selector that finds a control again after a redraw: its tag and its data attributes.
export function controlSelector(el) {
  const data = Object.entries(el.dataset || {});
  if (!data.length) return null;
  return el.tagName.toLowerCase() + data.map(([k, v]) => `[data-${k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}="${CSS.escape(v)}"]`).join('');
}

// The same, anywhere on the page: by its id, else below the nearest element that names itself by an id or a
// repository id (a row, the drawer, the dialog), so that one row's button is not taken for another's.
export function placeSelector(el) {
  if (!(el instanceof Element) || el === document.body) return null;
  if (el.id) return '#' + CSS.escape(el.id);
  const mine = controlSelector(el);
  if (!mine) return null;
  const scope = el.parentElement && el.parentElement.closest('[id], [data-id]');
  if (!scope || scope === document.body) return mine;
  const at = scope.id ? '#' + CSS.escape(scope.id) : `[data-id="${CSS.escape(scope.dataset.id)}"]`;
  return `${at} ${mine}`;
}

// Widths travel as data-w and are set through the style object once the markup is in place: the page's
// policy refuses style attributes in markup.
export function applyWidths(root) {
  $$('[data-w]', root).forEach((el) => {
    el.style.width = el.dataset.w + '%';
  });
}

// Writes that would change nothing are left out: each one costs the page a new style and layout pass,
// and with it a repaint of the window.
export const setText = (el, text) => {
  if (el.textContent !== text) el.textContent = text;
};
export const setHidden = (el, hidden) => {
  if (el.hidden !== hidden) el.hidden = hidden;
};
export const setClass = (el, cls) => {
  if (el.className !== cls) el.className = cls;
};
const lastMarkup = new WeakMap();
export const setMarkup = (el, html) => {
  if (lastMarkup.get(el) === html) return;
  el.innerHTML = html;
  lastMarkup.set(el, html);
};
