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
// whose working location stopped. Each repository adds one to the counts of its bits.
const COUNTED = ['all', 'current', 'news', 'outdated', 'missing', 'attention', 'error', 'mirror', 'work', 'busy'];
function countBits(r) {
  const s = r.status;
  let bits = 1;
  if (s === 'current' || s === 'seen') bits |= 1 << 1;
  if (r.news) bits |= 1 << 2;
  if (s === 'outdated') bits |= 1 << 3;
  if (s === 'missing' || s === 'unknown') bits |= 1 << 4;
  if (s === 'outdated' || s === 'missing' || s === 'unknown') bits |= 1 << 5;
  if (s === 'error' || mirrorTrouble(r)) bits |= 1 << 6;
  if (s !== 'error' && mirrorTrouble(r)) {
    bits |= 1 << 7;
    if (workStopped(r)) bits |= 1 << 8;
  }
  if (activityKind(r) !== 'idle') bits |= 1 << 9;
  return bits;
}
const emptyCounts = () => Object.fromEntries(COUNTED.map((k) => [k, 0]));
function addBits(c, bits, step) {
  for (let i = 0; i < COUNTED.length; i += 1) if (bits & (1 << i)) c[COUNTED[i]] += step;
}

export function counts() {
  const c = emptyCounts();
  for (const r of state.repos.values()) addBits(c, countBits(r), 1);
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
  added: (a, b) => newestFirst(a.added, b.added),
  changed: (a, b) => newestFirst(a.changed, b.changed) || a.rank - b.rank,
  updated: (a, b) => newestFirst(a.updated, b.updated),
  size: (a, b) => b.size - a.size,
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

// What the sorts compare of a repository, `seq` its place in the store: equal ones keep the store's order.
function sortItem(r, seq) {
  const commit = r.remote && r.remote.commit;
  const newest = r.versions && r.versions[0];
  return {
    r,
    seq,
    ds: displayStatus(r),
    name: lowerName(r),
    title: String((r.ai && r.ai.title) || r.name || ''),
    added: time(r.addedAt),
    changed: time(commit && commit.date),
    updated: time(newest && newest.created),
    size: r.localSize || 0,
    rank: 0,
  };
}
const sortOf = () => (own(SORTS, state.sort) ? SORTS[state.sort] : SORTS.status);
const filterOf = () => {
  const keep = own(FILTERS, state.filter) ? FILTERS[state.filter] : FILTERS.all;
  const q = state.query.trim().toLowerCase();
  return (r) => keep(r) && (!q || searchLine(r).includes(q));
};

// The sort items of the repositories that pass the filter and the search, in list order; `each` sees every
// stored repository with its place in the store.
function sortedItems(each) {
  const passes = filterOf();
  const sorted = sortOf();
  const items = [];
  let seq = 0;
  for (const r of state.repos.values()) {
    seq += 1;
    if (each) each(r, seq);
    if (passes(r)) items.push(sortItem(r, seq));
  }
  rankNames(items);
  items.sort((a, b) => sorted(a, b) || a.seq - b.seq);
  return items;
}

export const filteredSorted = () => sortedItems().map((i) => i.r);

// ---------- The list as drawn, kept between drawings ----------
// Made whole when the store was replaced or the filter, the search or the order changed, else changed one
// repository at a time: a run's events move a few rows per frame, and the list's order, its counts and the
// rows drawn follow them without going over the whole list.
const listed = {
  items: [], // the listed repositories' sort items, in list order
  byId: new Map(), // id -> its item in `items`
  seqs: new Map(), // every stored id -> its place in the store
  bits: new Map(), // every stored id -> its count bits
  counts: emptyCounts(),
  made: null, // the filter, search and order `items` was made for
};
const madeFor = () => `${state.filter}\n${state.sort}\n${state.query.trim().toLowerCase()}`;

// The whole list anew; answers its views in order.
export function listWhole() {
  listed.seqs = new Map();
  listed.bits = new Map();
  listed.counts = emptyCounts();
  const items = sortedItems((r, seq) => {
    listed.seqs.set(r.id, seq);
    const bits = countBits(r);
    listed.bits.set(r.id, bits);
    addBits(listed.counts, bits, 1);
  });
  listed.items = items;
  listed.byId = new Map(items.map((i) => [i.r.id, i]));
  listed.made = madeFor();
  return items.map((i) => i.r);
}

// Whether `a` stands before `b` in the list `sorted` orders; equal ones in the store's order.
const before = (sorted, a, b) => (sorted(a, b) || a.seq - b.seq) < 0;

// Where `item` goes in the list: the first place whose item sorts after it.
function placeOf(item, sorted) {
  let lo = 0;
  let hi = listed.items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (before(sorted, listed.items[mid], item)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The repositories `ids` changed (replaced, changed in place, gone): the list follows them. Answers null
// when it cannot (a repository new to the store or renamed, which changes every name's rank; a list made
// for another filter, search or order; more changes than a whole list costs), and the caller lists the
// whole; else the ids that left the list and the listed ids whose row may show or stand differently, in
// list order, each with its place.
export function listChanges(ids) {
  if (listed.made !== madeFor() || ids.size > Math.max(64, listed.items.length / 4)) return null;
  const passes = filterOf();
  const sorted = sortOf();
  const gone = [];
  const changed = [];
  for (const id of ids) {
    const r = state.repos.get(id);
    const seq = listed.seqs.get(id);
    if (r && seq === undefined) return null;
    const bits = r ? countBits(r) : 0;
    addBits(listed.counts, listed.bits.get(id) || 0, -1);
    addBits(listed.counts, bits, 1);
    if (r) listed.bits.set(id, bits);
    else {
      listed.bits.delete(id);
      listed.seqs.delete(id);
    }
    let item = null;
    if (r && passes(r)) {
      item = sortItem(r, seq);
      const ranked = nameRanks.get(id);
      if (!ranked || ranked.name !== item.name) return null;
      item.rank = ranked.rank;
    }
    const old = listed.byId.get(id);
    if (old) {
      const at = placeOf(old, sorted);
      if (listed.items[at] !== old) return null;
      const stays =
        item &&
        (at === 0 || before(sorted, listed.items[at - 1], item)) &&
        (at + 1 >= listed.items.length || before(sorted, item, listed.items[at + 1]));
      if (stays) {
        listed.items[at] = item;
        listed.byId.set(id, item);
        changed.push(item);
        continue;
      }
      listed.items.splice(at, 1);
      listed.byId.delete(id);
    }
    if (!item) {
      if (old) gone.push(id);
      continue;
    }
    listed.items.splice(placeOf(item, sorted), 0, item);
    listed.byId.set(id, item);
    changed.push(item);
  }
  const placed = changed.map((item) => ({ r: item.r, at: placeOf(item, sorted) })).sort((a, b) => a.at - b.at);
  return { gone, placed };
}

// The counts as the list last followed the store, and the ids listed, in order.
export const listedCounts = () => listed.counts;
export const listedIds = () => listed.items.map((i) => i.r.id);
export const listedIdAt = (at) => (at >= 0 && at < listed.items.length ? listed.items[at].r.id : null);
export const listedLength = () => listed.items.length;
