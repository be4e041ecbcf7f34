// Glue and store: the page's only way to the shell (commands, events, its window), the two values it keeps
// in local storage, the store of what the core last sent, the intake that turns events into redraws, and
// the changes the views subscribe to. It knows no view: app.js subscribes them on load.
import { own } from './dom.js';

// ---------- Glue to the shell ----------
export const shell = window.kestrin;
export const invoke = (cmd, args) => shell.invoke(cmd, args || {});
export const listen = (name, handler) => shell.listen(name, handler);
export const appWindow = shell.appWindow;

export function reportError(value) {
  try {
    Promise.resolve(invoke('ui_error', { message: String(value) })).catch(() => {});
  } catch (_) {
    // Reporting must never raise a second error.
  }
}

// ---------- Local storage ----------
export function load(key, def) {
  try {
    const v = localStorage.getItem('qm.' + key);
    return v === null ? def : v;
  } catch (_) {
    return def;
  }
}
export function store(key, val) {
  try {
    localStorage.setItem('qm.' + key, String(val));
  } catch (_) {
    // A full or blocked storage only loses the remembered choice.
  }
}

// ---------- Changes ----------
// What the views are told, each topic with its one argument:
//   'draw' (full)   draw what changed; `full` draws the open drawer even when its view is the one drawn last
//   'list' ()       the page changed which rows are picked: the list draws again at once, nothing else
//   'selected' (id) the drawer shows another repository, or none (null)
//   'failed' (text) a command failed and its caller did not ask for quiet
const topics = { draw: [], list: [], selected: [], failed: [] };
function subscribers(topic) {
  if (!own(topics, topic)) throw new Error(`no such topic: ${topic}`);
  return topics[topic];
}
export function subscribe(topic, fn) {
  subscribers(topic).push(fn);
}
export function publish(topic, arg) {
  for (const fn of subscribers(topic)) fn(arg);
}

// ---------- Store ----------
export const state = {
  settings: null,
  repos: new Map(),
  run: { running: false, total: 0, done: 0 },
  nextCheckAt: null,
  paths: null,
  version: '',
  autostartActive: false,
  filter: 'all',
  sort: load('sort', 'status'),
  query: '',
  drawerId: null,
  unseenErrors: 0,
  dismissedClip: new Set(),
  lastClip: '',
  picked: new Set(),
  heroAction: null,
  // What google_info last answered: which Google clients can sign in; none until asked.
  google: null,
};

// The theme the launcher handed over at start, if any.
let launcherTheme = null;
export const setLauncherTheme = (theme) => {
  launcherTheme = theme;
};

export const activityKind = (r) => (r.activity && r.activity.kind) || 'idle';
export const hasBackupDir = () => !!(state.settings && state.settings.backupDir);
export const aiEnabled = () => !!(state.settings && String(state.settings.aiApiKey || '').trim());
export const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

export async function call(cmd, args, opts) {
  try {
    return await invoke(cmd, args);
  } catch (e) {
    if (!(opts && opts.quiet)) publish('failed', errorText(e));
    throw e;
  }
}

function applyTheme() {
  let theme = (state.settings && state.settings.theme) || 'system';
  if (theme === 'system' && launcherTheme) theme = launcherTheme;
  if (theme === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', theme);
}

export function applySnapshot(snap) {
  state.settings = snap.settings;
  state.run = snap.run || { running: false, total: 0, done: 0 };
  state.nextCheckAt = snap.nextCheckAt || null;
  state.paths = snap.paths || null;
  state.version = snap.version || '';
  state.autostartActive = !!snap.autostartActive;
  state.repos = new Map((snap.repos || []).map((r) => [r.id, r]));
  applyTheme();
  renderAll();
}

// What changed since the last drawing: `list` when the rows listed or their order may differ (a record
// replaced, a repository gone, an activity of another kind), else only the views in `ids`.
export const dirty = { list: true, ids: new Set() };

// Everything, the open drawer included even when its view is unchanged.
export function renderAll() {
  dirty.list = true;
  publish('draw', true);
}

// Any number of events between two frames cost one drawing, and that drawing only what they changed.
let renderPending = false;
export function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    publish('draw', false);
  });
}

export function upsert(view) {
  state.repos.set(view.id, view);
  dirty.list = true;
  scheduleRender();
}

// A step shown on a repository at once, before the core reports the work it starts. The returned function
// takes it back when the work never started: the view before it returns, unless the core has sent news of
// the repository meanwhile.
export function showStep(view, step) {
  const shown = { ...view, activity: { kind: 'mirroring', step } };
  upsert(shown);
  return () => {
    if (state.repos.get(view.id) === shown) upsert(view);
  };
}

export function removeRepo(id) {
  state.repos.delete(id);
  dirty.list = true;
  scheduleRender();
}

// Copies made by "repo-progress" that no drawing has shown yet: a further report for the same repository
// changes the copy instead of making another, so a burst costs one copy per repository and frame.
export const unshownCopies = new WeakSet();
export function takeProgress(p) {
  const view = state.repos.get(p.id);
  if (!view) return;
  const kind = (p.activity && p.activity.kind) || 'idle';
  // Another kind of activity can move the row (the status order) and changes the counts.
  if (kind !== activityKind(view)) dirty.list = true;
  if (unshownCopies.has(view)) {
    view.activity = p.activity;
  } else {
    // A new record rather than a changed one: rows know an unchanged view by its identity.
    const copy = { ...view, activity: p.activity };
    unshownCopies.add(copy);
    state.repos.set(p.id, copy);
  }
  dirty.ids.add(p.id);
  scheduleRender();
}
