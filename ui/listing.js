// The list's model: the status a repository shows, the counts of the filters and the hero, and which
// repositories the list shows in which order (filter, search, sort). Read from the store alone.
import { activityKind, state } from './core.js';
import { nameCollator, titleCollator } from './texts.js';
import { own } from './dom.js';

const BUSY_KINDS = ['checking', 'queued', 'downloading', 'mirroring'];

export function displayStatus(r) {
  const k = activityKind(r);
  return BUSY_KINDS.includes(k) ? k : r.status;
}

const STATUS_ORDER = {
  error: 0, mirroring: 1, downloading: 1, checking: 1, queued: 1, new: 2, outdated: 2, missing: 3, unknown: 4,
  seen: 5, current: 5,
};

const mirrorTrouble = (r) => r.mirrorStatus === 'attention' || r.mirrorStatus === 'error';
// A stop at the working location itself, not at a backup.
const WORK_STOPS = ['missing', 'rewound', 'shrunk'];
const workStopped = (r) => WORK_STOPS.includes((r.mirror || {}).sourceStatus);

// `mirror` counts mirroring and Drive trouble of repositories without a check error, `work` those of them
// whose working location stopped.
export function counts() {
  const c = { all: 0, current: 0, news: 0, outdated: 0, missing: 0, attention: 0, error: 0, mirror: 0, work: 0, busy: 0 };
  for (const r of state.repos.values()) {
    const s = r.status;
    c.all += 1;
    if (s === 'current' || s === 'seen') c.current += 1;
    if (r.news) c.news += 1;
    if (s === 'outdated') c.outdated += 1;
    if (s === 'missing' || s === 'unknown') c.missing += 1;
    if (s === 'outdated' || s === 'missing' || s === 'unknown') c.attention += 1;
    if (s === 'error' || mirrorTrouble(r)) c.error += 1;
    if (s !== 'error' && mirrorTrouble(r)) {
      c.mirror += 1;
      if (workStopped(r)) c.work += 1;
    }
    if (activityKind(r) !== 'idle') c.busy += 1;
  }
  return c;
}

const FILTERS = {
  all: () => true,
  current: (r) => r.status === 'current' || r.status === 'seen',
  news: (r) => !!r.news,
  attention: (r) => r.status === 'outdated' || r.status === 'missing' || r.status === 'unknown',
  error: (r) => r.status === 'error' || mirrorTrouble(r),
};

function searchLine(r) {
  const m = r.meta || {};
  const ai = r.ai || {};
  return [
    `${r.owner}/${r.name}`, r.host, m.description, r.effectiveBranch, m.language, ai.title, ai.game, ai.category,
    (ai.tags || []).join(' '),
  ]
    .map((p) => (p === null || p === undefined ? '' : String(p)))
    .join(' ')
    .toLowerCase();
}

const lowerName = (r) => `${r.owner}/${r.name}`.toLowerCase();
const time = (v) => (v ? new Date(v).getTime() : NaN);
// Newest first; entries without a time go last.
function newestFirst(a, b) {
  const ka = Number.isNaN(a);
  const kb = Number.isNaN(b);
  if (ka || kb) return ka === kb ? 0 : ka ? 1 : -1;
  return b - a;
}

const SORTS = {
  status: (a, b) =>
    (STATUS_ORDER[a.ds] ?? 9) - (STATUS_ORDER[b.ds] ?? 9) || a.rank - b.rank,
  name: (a, b) => a.rank - b.rank,
  title: (a, b) => titleCollator.compare(a.title, b.title),
  added: (a, b) => newestFirst(time(a.r.addedAt), time(b.r.addedAt)),
  changed: (a, b) => newestFirst(a.changed, b.changed) || a.rank - b.rank,
  updated: (a, b) => newestFirst(a.updated, b.updated),
  size: (a, b) => (b.r.localSize || 0) - (a.r.localSize || 0),
};
export const knownSort = (key) => own(SORTS, key);

// The place of each name in the locale's order, so that a sort during a run compares numbers; made again
// when a repository is new or was renamed.
let nameRanks = new Map();
function rankNames(items) {
  const stale = items.some((i) => {
    const e = nameRanks.get(i.r.id);
    return !e || e.name !== i.name;
  });
  if (stale) {
    const all = Array.from(state.repos.values(), (r) => ({ id: r.id, name: lowerName(r) }));
    all.sort((a, b) => nameCollator.compare(a.name, b.name));
    nameRanks = new Map();
    all.forEach((e, i) => {
      const before = i > 0 ? all[i - 1] : null;
      const rank = before && nameCollator.compare(before.name, e.name) === 0 ? nameRanks.get(before.id).rank : i;
      nameRanks.set(e.id, { name: e.name, rank });
    });
  }
  for (const i of items) i.rank = nameRanks.get(i.r.id).rank;
}

export function filteredSorted() {
  const keep = own(FILTERS, state.filter) ? FILTERS[state.filter] : FILTERS.all;
  const q = state.query.trim().toLowerCase();
  const cmp = own(SORTS, state.sort) ? SORTS[state.sort] : SORTS.status;
  const items = [];
  for (const r of state.repos.values()) {
    if (!keep(r) || (q && !searchLine(r).includes(q))) continue;
    const commit = r.remote && r.remote.commit;
    const newest = r.versions && r.versions[0];
    items.push({
      r,
      ds: displayStatus(r),
      name: lowerName(r),
      title: String((r.ai && r.ai.title) || r.name || ''),
      changed: time(commit && commit.date),
      updated: time(newest && newest.created),
    });
  }
  rankNames(items);
  // Array sort is stable, so ties keep the store's order.
  items.sort(cmp);
  return items.map((i) => i.r);
}
