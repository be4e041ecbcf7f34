// Starts the page bridge (the real command layer behind a loopback server) and Debian's chromium, and
// offers the bridge's test controls to the tests.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

function bridgeProgram() {
  if (process.env.KESTRIN_PAGE_BRIDGE) return process.env.KESTRIN_PAGE_BRIDGE;
  const build = process.env.KESTRIN_BUILD_DIR || path.join(repo, 'build');
  return path.join(build, 'tests/support/page_bridge/kestrin_page_bridge');
}

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'chromium');
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch (_) {
      // not in this folder
    }
  }
  return '/usr/bin/chromium';
}

export async function startBridge() {
  const child = spawn(bridgeProgram(), [path.join(repo, 'ui')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`page bridge ended with ${code}`)));
    lines.once('line', (line) => resolve(line.replace(/^listening /, '')));
  });
  const post = async (p, body) => {
    const r = await fetch(new URL(p, url), { method: 'POST', body: JSON.stringify(body || {}) });
    if (!r.ok) throw new Error(`${p}: HTTP ${r.status}`);
    return r.json();
  };
  return {
    url,
    reset: (opts) => post('/__test/reset', opts),
    snapshot: (snap) => post('/__test/snapshot', snap),
    // `answer`: {value} or {error}, and {delayMs} for an answer that takes that long.
    script: (cmd, answer) => post('/__test/script', { cmd, ...answer }),
    event: (event, payload) => post('/__test/event', { event, payload }),
    events: (events) => post('/__test/events', { events }),
    forgeRepo: (path, opts = {}) => post('/__test/forge', { path, ...opts }),
    // A fresh core started from this state file; get_snapshot then answers from it.
    state: (state, opts = {}) => post('/__test/state', { state, ...opts }),
    releases: (path, releases) => post('/__test/releases', { path, releases }),
    // An account the fake forge knows by its token: {token, login, name, scopes, forge, host}.
    account: (account) => post('/__test/account', account),
    // An owner's repository listing in GitHub's form: {owner, repos, mine, status}.
    listing: (listing) => post('/__test/listing', listing),
    // A repository with real git history on the fake forge: {path, host, login}; answers {commit}.
    git: (body) => post('/__test/git', body),
    gitRef: async (host, p, ref) =>
      (await (await fetch(new URL(`/__test/git-ref?host=${encodeURIComponent(host)}&path=${encodeURIComponent(p)}&ref=${encodeURIComponent(ref)}`, url))).json()).id,
    dialog: (path) => post('/__test/dialog', { path }),
    resized: (maximized) => post('/__test/resized', { maximized }),
    clipboard: (text) => post('/__test/clipboard', { text }),
    calls: async () => (await fetch(new URL('/__test/calls', url))).json(),
    // What the secret store holds under a key ("ai_api_key"), null for nothing.
    secret: async (key) => (await (await fetch(new URL(`/__test/secret?key=${encodeURIComponent(key)}`, url))).json()).value,
    stop: () => child.kill(),
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// A page in a fresh browser context, loaded and reported ready to the core.
export async function openPage(browser, bridge, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: opts.width || 1120, height: opts.height || 720 },
    locale: opts.locale || 'de-DE',
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  // A clock the test can move on; it runs as the real one until then.
  if (opts.clockAt) await context.clock.install({ time: opts.clockAt });
  // Nothing leaves this machine: pictures the page asks of the forges are refused, as when offline.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  // The browser asks for a favicon the page never names; any other missing file is a fault.
  page.on('response', (r) => {
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) errors.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(bridge.url);
  await waitFor(async () => (await bridge.calls()).calls.some((c) => c.cmd === "app_ready"), opts.readyTimeout || 5000);
  return { page, context, errors };
}

export async function waitFor(predicate, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One repository as the core's view of it, idle and current unless `extra` says otherwise.
export function repoView(id, extra = {}) {
  const [owner, name] = id.split('/');
  return {
    id, owner, name, host: 'github.com', key: `github.com:${id}`.toLowerCase(), branch: null, effectiveBranch: 'main',
    addedAt: '2026-01-01T00:00:00Z', status: 'current', news: false, seenAt: null, watchOnly: false, paused: false,
    noLocal: false, htmlUrl: `https://github.com/${id}`, compareUrl: null, activity: { kind: 'idle' }, remote: null,
    meta: {}, ai: null, analyzing: false, versions: [], localSize: 0, mirrorStatus: null, ...extra,
  };
}

// A snapshot with a backup folder, so the main view rather than the first start is shown.
export function snapshotWith(settings = {}, extra = {}) {
  return {
    settings: { backupDir: '/tmp/kestrin-backups', theme: 'system', aiApiKey: null, aiModels: [], ...settings },
    repos: [],
    run: { running: false, total: 0, done: 0, trigger: '', startedAt: null, cancelling: false },
    nextCheckAt: null,
    paths: { dataDir: '/tmp/kd', configFile: '/tmp/kd/config.json', portable: false, suggestedBackupDir: '/tmp/kd/Backups' },
    version: '2.1.0',
    autostartActive: false,
    ...extra,
  };
}

// One bridge and one browser for a describe block, the bridge reset before each test and given the
// snapshot `snapshot()` makes, when there is one. Tests reach both through the returned object.
export function useBridge({ snapshot } = {}) {
  const env = {};
  before(async () => {
    env.bridge = await startBridge();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    env.bridge?.stop();
  });
  beforeEach(async () => {
    await env.bridge.reset();
    if (snapshot) await env.bridge.snapshot(snapshot());
  });
  return env;
}
