// Menus, the dialog layer, toasts, the keyboard table, window buttons, drops, the clipboard suggestion and
// texts from outside that must stay text.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, snapshotWith, waitFor, useBridge } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

describe('interaction machinery', () => {
  const env = useBridge({ snapshot: () => snapshotWith() });

  test('menus stay 8 px inside the content area, clear of the title bar and the status bar, and scroll when taller', async () => {
    const { page, context } = await openPage(env.browser, env.bridge, { width: 1000, height: 600 });
    const items = [{ icon: 'eye', label: 'Details' }, '-', { icon: 'trash', label: 'Entfernen', danger: true }];
    const place = (x, y) =>
      page.evaluate(
        ([x, y, items]) => {
          window.__page.showMenu(x, y, items.map((i) => (i === '-' ? i : { ...i, run() {} })));
          // Offsets, not the client rectangle: the opening animation scales the menu for a moment.
          const m = document.getElementById('menu');
          return { left: m.offsetLeft, top: m.offsetTop, right: m.offsetLeft + m.offsetWidth, bottom: m.offsetTop + m.offsetHeight };
        },
        [x, y, items],
      );
    // The content area runs from the title bar (46 px) to the status bar (30 px from the bottom).
    const top = 46 + 8;
    const bottom = 600 - 30 - 8;
    const free = await place(100, 120);
    assert.deepEqual([free.left, free.top], [100, 120]);
    const right = await place(995, 120);
    assert.equal(right.right, 1000 - 8);
    const low = await place(300, 500);
    assert.equal(low.bottom, 500, 'opens upwards from the point');
    const overStatusBar = await place(300, 590);
    assert.equal(overStatusBar.bottom, bottom);
    const overTitleBar = await place(300, 10);
    assert.equal(overTitleBar.top, top);
    const tall = await page.evaluate(() => {
      const many = Array.from({ length: 30 }, (_, i) => ({ icon: 'eye', label: 'Eintrag ' + i, run() {} }));
      window.__page.showMenu(10, 500, many);
      const m = document.getElementById('menu');
      return { top: m.offsetTop, bottom: m.offsetTop + m.offsetHeight, scrolls: m.scrollHeight > m.clientHeight };
    });
    assert.deepEqual(tall, { top, bottom, scrolls: true });
    // The next menu, a short one, is not held to the tall one's height.
    const short = await place(100, 120);
    assert.equal(await page.evaluate(() => document.getElementById('menu').style.maxHeight), '');
    assert.equal(short.top, 120);
    // An item's click closes the menu before its action runs; a disabled item takes no click.
    const order = await page.evaluate(() => {
      const seen = [];
      window.__page.showMenu(50, 50, [
        { icon: 'eye', label: 'a', run: () => seen.push(document.getElementById('menu').hidden) },
        { icon: 'eye', label: 'b', disabled: true, run: () => seen.push('disabled ran') },
      ]);
      const [a, b] = document.querySelectorAll('#menu button');
      b.click();
      a.click();
      return seen;
    });
    assert.deepEqual(order, [true]);
    await context.close();
  });

  test('a second dialog drops the first close callback; closing calls only the pending one', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const closed = await page.evaluate(() => {
      const log = [];
      const p = window.__page;
      p.modal({ html: '<div class="modal-body">eins</div>', onClose: () => log.push('first') });
      p.modal({
        html: '<div class="modal-body">zwei <button data-close>x</button></div>',
        wide: true,
        onMount: (m) => log.push('mounted ' + m.textContent.trim()),
        onClose: () => log.push('second ' + p.modalOpen()),
      });
      log.push(document.getElementById('modal').className);
      document.querySelector('#modal [data-close]').click();
      log.push('open ' + p.modalOpen());
      return log;
    });
    assert.deepEqual(closed, ['mounted zwei x', 'modal wide', 'second false', 'open false']);
    // A press on the dimmed layer closes; one on the dialog does not.
    await page.evaluate(() => window.__page.modal({ html: '<div class="modal-body">drei</div>' }));
    await page.click('#modal');
    assert.equal(await page.isVisible('#modal-layer'), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#modal-layer'), false);
    await context.close();
  });

  test('a fourth toast removes the oldest at once; a hovered toast stays until the pointer leaves', async () => {
    const { page, context } = await openPage(env.browser, env.bridge, { reducedMotion: 'reduce' });
    for (const text of ['eins', 'zwei', 'drei', 'vier']) await env.bridge.event('toast', { kind: 'success', text });
    await waitFor(async () => (await page.locator('.toast').allTextContents()).includes('vier'));
    assert.deepEqual(await page.locator('.toast').allTextContents(), ['zwei', 'drei', 'vier']);

    await page.evaluate(() => {
      document.querySelectorAll('.toast').forEach((t) => t.remove());
      window.__page.toast('bleibt', 'warn', null, 800);
    });
    await page.hover('.toast.warn');
    await page.waitForTimeout(1200);
    assert.equal(await page.locator('.toast.warn').count(), 1, 'stays while hovered');
    await page.mouse.move(5, 300);
    // Well inside the 1.6 s it is given after the pointer leaves, even on a loaded machine.
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast.warn').count(), 1, 'then 1.6 s more');
    await page.waitForSelector('.toast.warn', { state: 'detached', timeout: 5000 });
    await context.close();
  });

  test('Escape closes the menu, then the dialog, then the drawer, and leaves the search field', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => {
      document.getElementById('drawer').classList.add('open');
      window.__page.modal({ html: '<div class="modal-body">x</div>' });
      window.__page.showMenu(40, 40, [{ icon: 'eye', label: 'a', run() {} }]);
    });
    const visible = () =>
      page.evaluate(() => [
        !document.getElementById('menu').hidden,
        !document.getElementById('modal-layer').hidden,
        document.getElementById('drawer').classList.contains('open'),
      ]);
    assert.deepEqual(await visible(), [true, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await visible(), [false, true, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await visible(), [false, false, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await visible(), [false, false, false]);

    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.type('kestrin');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.getElementById('search').value]), [
      '',
      '',
    ]);
    await page.keyboard.press('Control+l');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-input');
    // The web view's own print and save are held back.
    const held = await page.evaluate(() =>
      ['p', 's', 'u'].map((key) => {
        const e = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true });
        document.dispatchEvent(e);
        return e.defaultPrevented;
      }),
    );
    assert.deepEqual(held, [true, true, true]);
    await context.close();
  });

  test('a drop of files neither navigates nor adds; a dropped link is added', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    const url = page.url();
    const drop = (kind) =>
      page.evaluate((kind) => {
        const dt = new DataTransfer();
        if (kind === 'file') dt.items.add(new File(['x'], 'notes.txt', { type: 'text/plain' }));
        if (kind === 'file-uri') dt.setData('text/uri-list', 'file:///etc/passwd\r\nfile:///tmp/a');
        if (kind === 'link') dt.setData('text/uri-list', 'https://github.com/octo/hello');
        const fire = (type) => {
          const e = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
          document.getElementById('content').dispatchEvent(e);
          return e.defaultPrevented;
        };
        const r = { enter: fire('dragenter'), overlay: !document.getElementById('drop').hidden };
        r.over = fire('dragover');
        r.drop = fire('drop');
        r.after = !document.getElementById('drop').hidden;
        return r;
      }, kind);
    const file = await drop('file');
    assert.equal(file.overlay, false);
    assert.equal(file.over, true, 'the browser must not open the file');
    assert.equal(file.drop, true);
    const fileUri = await drop('file-uri');
    assert.equal(fileUri.drop, true);
    assert.equal(page.url(), url);
    assert.equal((await env.bridge.calls()).calls.filter((c) => c.cmd === 'add_repos').length, 0);

    const link = await drop('link');
    assert.deepEqual([link.overlay, link.drop, link.after], [true, true, false]);
    await waitFor(async () => (await env.bridge.calls()).calls.some((c) => c.cmd === 'add_repos'));
    const add = (await env.bridge.calls()).calls.find((c) => c.cmd === 'add_repos');
    assert.deepEqual(add.args, { input: 'https://github.com/octo/hello' });
    await context.close();
  });

  test('a drop without a backup folder shows nothing and adds nothing', async () => {
    await env.bridge.snapshot(snapshotWith({ backupDir: null }));
    const { page, context } = await openPage(env.browser, env.bridge);
    const r = await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', 'https://github.com/octo/hello');
      const fire = (type) => {
        const e = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      };
      fire('dragenter');
      return { overlay: !document.getElementById('drop').hidden, over: fire('dragover'), drop: fire('drop') };
    });
    assert.deepEqual(r, { overlay: false, over: true, drop: true });
    assert.equal((await env.bridge.calls()).calls.filter((c) => c.cmd === 'add_repos').length, 0);
    await context.close();
  });

  test('texts from outside render as text and run nothing', async () => {
    await env.bridge.clipboard(`https://github.com/${HOSTILE}/x`);
    await env.bridge.script('detect_repos', { value: [`github.com:${HOSTILE}/${HOSTILE}`] });
    await env.bridge.script('open_url', { error: `Fehler ${HOSTILE}` });
    const { page, context, errors } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('#suggest', { state: 'visible' });
    await env.bridge.event('toast', { kind: 'error', text: HOSTILE });
    await page.evaluate((h) => {
      window.__page.call('open_url', { url: 'x' }).catch(() => {});
      window.__page.showMenu(20, 60, [{ icon: 'eye', label: h, kbd: h, run() {} }]);
    }, HOSTILE);
    await waitFor(async () => (await page.locator('.toast').count()) === 2);
    assert.equal(await page.textContent('#suggest-text'), `In der Zwischenablage: ${HOSTILE}/${HOSTILE}`);
    assert.deepEqual(await page.locator('.toast .msg').allTextContents(), [HOSTILE, `Fehler ${HOSTILE}`]);
    assert.equal(await page.textContent('#menu .lbl'), HOSTILE);
    assert.equal(await page.locator('img:not(.ob-icon)').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the clipboard suggestion offers fresh links once and remembers a dismissal', async () => {
    await env.bridge.snapshot(
      snapshotWith({}, { repos: [{ id: 'octo/known', key: 'github.com:octo/known', owner: 'octo', name: 'known' }] }),
    );
    await env.bridge.clipboard('https://gitlab.com/group/tool');
    await env.bridge.script('detect_repos', { value: ['gitlab.com:group/tool', 'github.com:octo/known'] });
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.waitForSelector('#suggest', { state: 'visible' });
    assert.equal(await page.innerHTML('#suggest-text'), 'In der Zwischenablage: <b>group/tool</b> <span class="muted">(GitLab)</span>');
    await page.click('#suggest-dismiss');
    assert.equal(await page.isHidden('#suggest'), true);
    // The same references copied anew inside another text are not offered again.
    await env.bridge.clipboard('siehe https://gitlab.com/group/tool');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitFor(async () => (await env.bridge.calls()).calls.filter((c) => c.cmd === 'detect_repos').length === 2);
    await page.waitForTimeout(100);
    assert.equal(await page.isHidden('#suggest'), true);
    // An account reference is offered even when repositories of it are watched.
    await env.bridge.script('detect_repos', { value: ['@github.com:octo'] });
    await env.bridge.clipboard('https://github.com/octo');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForSelector('#suggest', { state: 'visible' });
    assert.equal(await page.innerHTML('#suggest-text'), 'In der Zwischenablage: Konto <b>octo</b>');
    await context.close();
  });

  test('window buttons, the maximise drawing and the drag region reach the window', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.click('#wc-min');
    await page.click('#wc-max');
    await page.click('#wc-close');
    await page.mouse.move(60, 23);
    await page.mouse.down();
    await page.mouse.up();
    await page.click('#search');
    await page.click('#btn-activity', { button: 'left', modifiers: [] });
    await env.bridge.resized(true);
    await waitFor(async () => (await page.getAttribute('#wc-max', 'title')) === 'Verkleinern');
    assert.equal(await page.locator('#wc-max-icon rect').count(), 1);
    assert.equal(await page.locator('#wc-max-icon path').count(), 1);
    const ops = (await env.bridge.calls()).window.filter((op) => op !== 'isMaximized');
    assert.deepEqual(ops, ['minimize', 'toggleMaximize', 'close', 'startDragging']);
    await env.bridge.resized(false);
    await waitFor(async () => (await page.getAttribute('#wc-max', 'title')) === 'Maximieren');
    await context.close();
  });

  test('an avatar image that fails to load leaves the initial letter', async () => {
    const { page, context } = await openPage(env.browser, env.bridge);
    await page.evaluate(() => {
      const a = document.createElement('div');
      a.className = 'avatar';
      a.id = 'probe-avatar';
      a.textContent = 'K';
      const img = document.createElement('img');
      img.src = '/nowhere.png';
      a.appendChild(img);
      document.getElementById('list').appendChild(a);
    });
    await page.waitForSelector('#probe-avatar img', { state: 'detached' });
    assert.equal(await page.textContent('#probe-avatar'), 'K');
    await context.close();
  });
});
