// The store and the run's result toast as events from the core change them.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, waitFor, useBridge } from './harness.mjs';

const repo = (id) => ({ id, key: `github.com:${id}`, owner: id.split('/')[0], name: id.split('/')[1], activity: { kind: 'idle' } });

describe('event intake', () => {
  const env = useBridge({ snapshot: () => snapshotWith({}, { repos: [repo('a/one'), repo('b/two')] }) });

  test('views are replaced, appended, removed and given progress by id', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const ids = () => page.evaluate(() => [...window.__page.state.repos.keys()]);
    assert.deepEqual(await ids(), ['a/one', 'b/two']);
    await env.bridge.event('repo-updated', { ...repo('c/three') });
    await env.bridge.event('repo-updated', { ...repo('a/one'), status: 'current' });
    await env.bridge.event('repo-progress', { id: 'b/two', activity: { kind: 'downloading', received: 5, total: 10, speed: 1 } });
    await env.bridge.event('repo-progress', { id: 'x/unknown', activity: { kind: 'downloading' } });
    await page.evaluate(() => {
      window.__page.state.drawerId = 'c/three';
      document.getElementById('drawer').classList.add('open');
    });
    await env.bridge.event('repo-removed', 'c/three');
    await env.bridge.event('run-state', { running: true, total: 2, done: 1, trigger: 'manual', cancelling: false });
    await waitFor(() => page.evaluate(() => window.__page.state.run.running));
    const s = await page.evaluate(() => {
      const st = window.__page.state;
      return {
        ids: [...st.repos.keys()],
        status: st.repos.get('a/one').status,
        activity: st.repos.get('b/two').activity.kind,
        drawer: [st.drawerId, document.getElementById('drawer').classList.contains('open')],
      };
    });
    assert.deepEqual(s, { ids: ['a/one', 'b/two'], status: 'current', activity: 'downloading', drawer: [null, false] });
    // A snapshot replaces the whole list in its own order.
    await env.bridge.event('snapshot', snapshotWith({}, { repos: [repo('b/two')] }));
    await waitFor(async () => (await ids()).length === 1);
    await context.close();
  });

  // run summary → toast text and kind; an automatic run in a hidden window shows nothing.
  const runs = [
    [{ trigger: 'manual', checked: 3, updated: ['a/one', 'b/two'], outdated: [], failed: [] }, 'success', '2 Repositories gesichert'],
    [{ trigger: 'manual', checked: 3, updated: ['a/one'], outdated: ['b/two'], failed: ['c/x'] }, 'warn', '1 Repository gesichert · 1 mit Update · 1 mit Fehler'],
    [{ trigger: 'manual', checked: 3, updated: [], outdated: [], failed: [] }, 'success', 'Alles ist auf dem neuesten Stand'],
    [{ trigger: 'manual', checked: 0, updated: [], outdated: [], failed: [] }, 'success', 'Nichts zu prüfen'],
    [{ trigger: 'manual', checked: 3, updated: ['a/one'], cancelled: true }, 'info', 'Prüfung abgebrochen'],
    [{ trigger: 'auto', checked: 3, updated: [], offline: true }, 'warn', 'Keine Verbindung zu GitHub. Neuer Versuch in 30 Minuten.'],
  ];
  test('the run result toast', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    for (const [summary, kind, text] of runs) {
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
      await env.bridge.event('run-finished', { updated: [], outdated: [], failed: [], cancelled: false, offline: false, ...summary });
      await page.waitForSelector('.toast');
      assert.equal(await page.textContent('.toast .msg'), text);
      assert.equal(await page.getAttribute('.toast', 'class'), `toast ${kind}`);
    }
    // With failures the toast offers to show them.
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await env.bridge.event('run-finished', { trigger: 'manual', checked: 1, updated: [], outdated: [], failed: ['c/x'] });
    await page.click('.toast button');
    assert.equal(await page.evaluate(() => window.__page.state.filter), 'error');

    await page.evaluate(() => {
      document.querySelectorAll('.toast').forEach((t) => t.remove());
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    });
    await env.bridge.event('run-finished', { trigger: 'auto', checked: 2, updated: ['a/one'], outdated: [], failed: [] });
    await env.bridge.event('toast', { kind: 'info', text: 'Marke' });
    await page.waitForSelector('.toast');
    assert.deepEqual(await page.locator('.toast .msg').allTextContents(), ['Marke']);
    await context.close();
  });
});
