// The extension's action catalogue in Chromium: the extension loaded
// unpacked from its source folder, its catalogue module run from one of its
// own pages, against pages of a stand-in site on 127.0.0.1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, extensionTabId, launchWithExtension, openExtensionTab, runExtensionAction } from './harness.mjs';
import { startSite } from './standin_site.mjs';

const EXTENSION = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../src/browser/extension');

let site;
let browser;
let ext; // a page of the extension, where the catalogue runs
let targets; // the targets page and its tab id
let csp;
let scratch;

const run = (action, args) => runExtensionAction(ext, action, args);

const tabIdOf = (url) => extensionTabId(ext, url);
const openTab = (url) => openExtensionTab(browser.context, ext, url);

// The events the page's own script recorded since the last call.
async function events(tab) {
  return tab.page.evaluate(() => window.__events.splice(0));
}

before(async () => {
  site = await startSite();
  browser = await launchWithExtension(EXTENSION);
  const id = new URL(browser.worker.url()).host;
  ext = await browser.context.newPage();
  await ext.goto(`chrome-extension://${id}/manifest.json`);
  targets = await openTab(`${site.base}/targets`);
  csp = await openTab(`${site.base}/csp`);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-upload-'));
});

after(async () => {
  await browser?.close();
  await site?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('tabs', () => {
  test('fixed answers, the tab list and a tab\'s description', async () => {
    assert.deepEqual(await run('ping', {}), { pong: true });
    assert.deepEqual(await run('keepalive', {}), { kept: true });
    assert.deepEqual(await run('quyen_tep', {}),
      { file_access: false, detail: 'Chrome extension file access is controlled by browser site settings' });
    const { tabs } = await run('list_tabs', {});
    const row = tabs.find((t) => t.id === targets.id);
    assert.equal(row.url, `${site.base}/targets`);
    assert.equal(row.title, 'targets');
    assert.equal(row.automatable, true);
    assert.equal(typeof row.window_id, 'number');
    assert.ok(tabs.some((t) => t.url.startsWith('chrome-extension://') && t.automatable === false));
    assert.deepEqual((await run('tab_state', { tab_id: targets.id })).tab, row);
  });

  test('refusals name the tab or the action', async () => {
    const settings = await browser.context.newPage();
    await settings.goto('chrome://settings').catch(() => {});
    const settingsId = await eventually(async () => (await chrome_tabs()).find((t) => t.url.startsWith('chrome://settings'))?.id,
      30000, 'the settings tab');
    const cases = [
      ['tab_state', { tab_id: settingsId }, `tab ${settingsId} cannot be automated`],
      ['read_text', { tab_id: settingsId }, `tab ${settingsId} cannot be automated`],
      ['real_click', { tab_id: settingsId, x: 1, y: 1 }, `tab ${settingsId} cannot be automated`],
      ['tab_state', { tab_id: 987654 }, 'tab 987654 not found'],
      ['upload', { tab_id: 987654, selector: '#f', files: ['/x'] }, 'tab 987654 not found'],
      ['tab_recorder', {}, 'unsupported browser action: tab_recorder'],
      ['debugger_detach', {}, 'debugger_detach needs tab_id'],
    ];
    for (const [action, args, error] of cases) assert.deepEqual(await run(action, args), { error }, action);
    await settings.close();
  });

  test('tab_new and open_url answer once the new document has loaded', async () => {
    const { tab } = await run('tab_new', { url: `${site.base}/slow?text=mới-mở`, active: false });
    assert.equal(tab.active, false);
    assert.equal(tab.title, 'slow');
    assert.equal((await run('read_text', { tab_id: tab.id })).text, 'mới-mở');
    const moved = await run('open_url', { tab_id: tab.id, url: `${site.base}/slow?text=trang-sau` });
    assert.equal(moved.tab.url, `${site.base}/slow?text=trang-sau`);
    assert.equal((await run('read_text', { tab_id: tab.id })).text, 'trang-sau');
    assert.equal((await run('tab_activate', { tab_id: tab.id })).tab.active, true);
    assert.deepEqual(await run('tab_close', { tab_id: tab.id }), { closed: true, tab_id: tab.id });
    assert.deepEqual(await run('tab_state', { tab_id: tab.id }), { error: `tab ${tab.id} not found` });
    const blank = await run('tab_new', {});
    assert.equal(blank.tab.url, 'about:blank');
    assert.equal(blank.tab.active, true);
    await run('tab_close', { tab_id: blank.tab.id });
  });

  test('tab_wake wakes a discarded tab and leaves a live one alone', async () => {
    const t = await openTab(`${site.base}/tall?h=100`);
    assert.deepEqual(await run('tab_wake', { tab_id: t.id }), { tab_id: t.id, woken: false, reloaded: false });
    const discarded = await ext.evaluate(async (id) => (await chrome.tabs.discard(id)).id, t.id);
    assert.equal((await run('tab_state', { tab_id: discarded })).tab.discarded, true);
    assert.deepEqual(await run('tab_wake', { tab_id: discarded }), { tab_id: discarded, woken: true, reloaded: true });
    assert.equal((await run('tab_state', { tab_id: discarded })).tab.discarded, false);
    await run('tab_close', { tab_id: discarded });
  });

  test('zoom sets the factor and needs one', async () => {
    assert.deepEqual(await run('zoom', { tab_id: targets.id, factor: 1.5 }), { zoom: 1.5 });
    assert.deepEqual(await run('zoom', { tab_id: targets.id, factor: 1 }), { zoom: 1 });
    assert.deepEqual(await run('zoom', { tab_id: targets.id, factor: '2' }), { error: 'zoom needs factor' });
  });
});

async function chrome_tabs() {
  return ext.evaluate(async () => chrome.tabs.query({}));
}

describe('page reads', () => {
  test('text, elements, metrics and scrolling', async () => {
    const { text } = await run('read_text', { tab_id: targets.id });
    assert.ok(text.startsWith('Trang thử'), text);
    const { items } = await run('liet_ke', { tab_id: targets.id });
    assert.deepEqual(items.slice(0, 5).map((i) => [i.index, i.tag, i.text]),
      [[0, 'button', 'một'], [1, 'button', 'hai'], [2, 'button', 'ba'], [3, 'input', 'ô chữ'], [4, 'a', 'liên kết']]);
    const { metrics } = await run('page_metrics', { tab_id: targets.id });
    assert.equal(metrics.url, `${site.base}/targets`);
    assert.equal(metrics.title, 'targets');
    assert.ok(metrics.document_height > 3000 && metrics.height > 0 && metrics.width > 0, JSON.stringify(metrics));
    const scrolled = await run('scroll', { tab_id: targets.id, delta_y: 400 });
    assert.deepEqual(scrolled, { tab_id: targets.id, scroll_y: 400 });
    assert.equal((await run('scroll', { tab_id: targets.id })).scroll_y, 400);
    await run('scroll', { tab_id: targets.id, delta_y: -400 });
  });

  test('js evaluates one expression in the page, under a CSP without unsafe-eval too', async () => {
    const cases = [
      ['1+1', { value: 2 }],
      ['document.title', { value: 'targets' }],
      ['({a: 1, f() {}, u: undefined, list: [1, undefined]})', { value: { a: 1, list: [1, null] } }],
      ['Promise.resolve(5)', { value: {} }],
      ['window.__events.length >= 0', { value: true }],
      ['undefined', { error: 'js value has no JSON form' }],
      ['"x".repeat(262143)', { error: 'js result exceeds 256 KiB' }],
      ['"x".repeat(262142)', { value: 'x'.repeat(262142) }],
    ];
    for (const tab of [targets, csp]) {
      for (const [source, want] of cases) {
        const got = await run('js', { tab_id: tab.id, source });
        assert.deepEqual(got, 'error' in want ? want : { tab_id: tab.id, ...want }, source);
      }
    }
    // Strict mode: an undeclared name is an error, not a new global.
    const strict = await run('js', { tab_id: csp.id, source: '(() => { undeclared = 1; return 1; })()' });
    assert.match(strict.error, /undeclared is not defined/u);
    const thrown = await run('js', { tab_id: csp.id, source: '(() => { throw new Error("hỏng") })()' });
    assert.match(thrown.error, /hỏng/u);
  });
});

describe('trusted input', () => {
  test('clicks choose their target and their presses', async () => {
    await events(targets);
    const last = await run('real_click', { tab_id: targets.id, selector: '.item', index: -1 });
    assert.equal(last.clicked, true);
    assert.equal(last.target.selector, '.item');
    let seen = (await events(targets)).filter((e) => e.type === 'click');
    assert.deepEqual(seen.map((e) => [e.id, e.trusted]), [['i2', true]]);

    await run('real_click', { tab_id: targets.id, selector: '.item', index: 1, click_count: 7, modifiers: 'ctrl+shift', button: 'right' });
    const down = (await events(targets)).find((e) => e.type === 'mousedown');
    assert.deepEqual([down.id, down.detail, down.button, down.ctrl, down.shift, down.alt], ['i1', 3, 2, true, true, false]);

    const at = await run('real_click', { tab_id: targets.id, x: 5, y: 5 });
    assert.deepEqual([at.target.x, at.target.y], [5, 5]);
    seen = (await events(targets)).filter((e) => e.type === 'mousedown');
    assert.deepEqual(seen.map((e) => [e.x, e.y]), [[5, 5]]);

    const offset = await run('real_click', { tab_id: targets.id, selector: '#i0', offset_x: 2, offset_y: 3 });
    const box = await targets.page.evaluate(() => { const r = document.getElementById('i0').getBoundingClientRect(); return [r.left, r.top]; });
    assert.deepEqual([offset.target.x, offset.target.y], [box[0] + 2, box[1] + 3]);
  });

  test('targets that cannot be clicked are refused', async () => {
    const cases = [
      [{ selector: '#nothing' }, 'no element matches #nothing'],
      [{ selector: '#hidden' }, 'target #hidden is not visible'],
      [{ selector: '#faded' }, 'target #faded is not visible'],
      [{ selector: '#under' }, 'target #under is covered by another element'],
      [{ selector: '  ' }, 'real_click needs x and y or selector'],
      [{ x: 4 }, 'real_click needs x and y or selector'],
    ];
    for (const [args, error] of cases) {
      assert.deepEqual(await run('real_click', { tab_id: targets.id, ...args }), { error }, JSON.stringify(args));
    }
    assert.deepEqual(await run('real_move', { tab_id: targets.id }), { error: 'real_move needs x and y or selector' });
    assert.deepEqual(await run('real_drag', { tab_id: targets.id, from: { x: 1, y: 1 } }), { error: 'real_drag needs from and to' });
    assert.deepEqual(await run('real_type', { tab_id: targets.id, text: '' }), { error: 'real_type needs text' });
    assert.deepEqual(await run('real_key', { tab_id: targets.id }), { error: 'real_key needs key' });
  });

  test('typing, keys, moves, wheels and drags reach the page as trusted events', async () => {
    await targets.page.evaluate(() => { document.getElementById('t').value = ''; });
    const typed = await run('real_type', { tab_id: targets.id, selector: '#t', text: 'xin chào' });
    assert.equal(typed.typed, true);
    assert.equal(typed.human, false);
    assert.equal(typed.target.selector, '#t');
    const human = await run('real_type', { tab_id: targets.id, text: ' bạn', human: true, cps: 50 });
    assert.deepEqual(human, { typed: true, human: true });
    assert.equal(await targets.page.evaluate(() => document.getElementById('t').value), 'xin chào bạn');
    await events(targets);

    assert.deepEqual(await run('real_key', { tab_id: targets.id, key: 'Enter', modifiers: ['shift'] }), { sent: true });
    await run('real_key', { tab_id: targets.id, key: 'a', modifiers: 2 });
    // Chromium keeps only the codes it knows ("a" is not one of them).
    const keys = (await events(targets)).filter((e) => e.type === 'keydown').map((e) => [e.key, e.code, e.keyCode, e.shift, e.ctrl]);
    assert.deepEqual(keys, [['Enter', 'Enter', 13, true, false], ['a', '', 65, false, true]]);

    assert.equal((await run('real_move', { tab_id: targets.id, x: 40, y: 50 })).moved, true);
    assert.deepEqual(await targets.page.evaluate(() => window.__lastMove), { x: 40, y: 50 });
    const wheel = await run('real_scroll', { tab_id: targets.id, selector: '#i0', delta_y: 120 });
    assert.equal(wheel.scrolled, true);
    await eventually(async () => (await events(targets)).some((e) => e.type === 'wheel' && e.deltaY === 120 && e.trusted),
      30000, 'the wheel event');
    assert.deepEqual(await run('real_drag', { tab_id: targets.id, from: { x: 10, y: 10 }, to: { x: 60, y: 70 } }), { dragged: true });
    const drag = (await events(targets)).filter((e) => e.type === 'mousedown' || e.type === 'mouseup').map((e) => [e.type, e.x, e.y]);
    assert.deepEqual(drag, [['mousedown', 10, 10], ['mouseup', 60, 70]]);
    await run('scroll', { tab_id: targets.id, delta_y: -100000 });
  });

  test('debugger sessions are listed and detached on request', async () => {
    await run('real_move', { tab_id: csp.id, x: 1, y: 1 });
    const listed = (await run('debugger_status', {})).debuggers.find((d) => d.tab_id === csp.id);
    assert.deepEqual(listed, { tab_id: csp.id, attached: true, title: 'targets' });
    assert.deepEqual(await run('debugger_detach', { tab_id: csp.id }), { detached: true, tab_id: csp.id });
    // The test's own browser connection keeps every target "attached": the
    // extension's session is gone when detaching it again finds none.
    const again = await ext.evaluate((tabId) => chrome.debugger.detach({ tabId }).then(() => 'detached', (e) => e.message), csp.id);
    assert.match(again, /not attached/u);
    // The next command attaches again.
    assert.deepEqual(await run('js', { tab_id: csp.id, source: '2*3' }), { tab_id: csp.id, value: 6 });
  });

  test('screenshots of the viewport and of the whole page', async () => {
    const tall = await openTab(`${site.base}/tall?h=2400`);
    const view = await run('screenshot', { tab_id: tall.id });
    assert.equal(view.mime_type, 'image/png');
    const png = Buffer.from(view.payload, 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    const viewHeight = png.readUInt32BE(20);
    const full = await run('chup_ca_trang', { tab_id: tall.id });
    assert.equal(full.full_page, true);
    const fullHeight = Buffer.from(full.payload, 'base64').readUInt32BE(20);
    assert.ok(fullHeight >= 2400 && fullHeight > viewHeight, `${fullHeight} vs ${viewHeight}`);
    const jpeg = await run('screenshot', { tab_id: tall.id, format: 'jpeg' });
    assert.equal(jpeg.mime_type, 'image/jpeg');
    assert.equal(Buffer.from(jpeg.payload, 'base64').readUInt16BE(0), 0xffd8);
    await tall.page.close();
  });
});

describe('files and overlays', () => {
  test('upload and paste put files on the file input', async () => {
    const a = path.join(scratch, 'a.txt');
    const b = path.join(scratch, 'b.txt');
    fs.writeFileSync(a, 'A');
    fs.writeFileSync(b, 'B');
    assert.deepEqual(await run('upload', { tab_id: targets.id, selector: '#f', files: [a, b] }), { uploaded: 2 });
    assert.deepEqual(await targets.page.evaluate(() => [...document.getElementById('f').files].map((f) => f.name)), ['a.txt', 'b.txt']);
    const cases = [
      ['upload', { selector: '#f', files: [] }, 'upload needs selector and files'],
      ['upload', { files: [a] }, 'upload needs selector and files'],
      ['upload', { selector: '#nothing', files: [a] }, 'upload target not found'],
      ['paste', {}, 'paste needs text and/or files'],
      ['paste', { files: [a] }, 'paste with files needs selector'],
    ];
    for (const [action, args, error] of cases) assert.deepEqual(await run(action, { tab_id: targets.id, ...args }), { error }, JSON.stringify(args));

    await targets.page.evaluate(() => { const t = document.getElementById('t'); t.value = ''; t.focus(); });
    assert.deepEqual(await run('paste', { tab_id: targets.id, text: 'dán', files: [b], selector: '#f' }), { pasted: true });
    assert.equal(await targets.page.evaluate(() => document.getElementById('t').value), 'dán');
    assert.deepEqual(await targets.page.evaluate(() => [...document.getElementById('f').files].map((f) => f.name)), ['b.txt']);
  });

  test('tooltips show text, never markup, and highlights frame their target', async () => {
    const shown = await run('tooltip', { tab_id: targets.id, html: '<b>bấm đây</b>', x: 100, y: 100, vi_tri: 'duoi' });
    assert.deepEqual(shown, { tab_id: targets.id, drawn: true });
    const tip = await targets.page.evaluate(() => {
      const el = document.getElementById('__tellvane_tooltip');
      return { text: el.textContent, children: el.children.length, z: el.style.zIndex, events: el.style.pointerEvents };
    });
    assert.deepEqual(tip, { text: '<b>bấm đây</b>', children: 0, z: '2147483646', events: 'none' });
    await run('tooltip', { tab_id: targets.id, text: 'thứ hai' });
    assert.equal(await targets.page.evaluate(() => document.querySelectorAll('#__tellvane_tooltip').length), 1);
    assert.deepEqual(await run('tooltip', { tab_id: targets.id, xoa: true }), { tab_id: targets.id, cleared: true });
    assert.equal(await targets.page.evaluate(() => document.getElementById('__tellvane_tooltip')), null);
    assert.deepEqual(await run('tooltip', { tab_id: targets.id }), { error: 'tooltip needs html or text (or xoa:true)' });

    assert.deepEqual(await run('highlight', { tab_id: targets.id, selector: '.item', index: 2, day: 5, mau: '#00ff00' }),
      { tab_id: targets.id, drawn: true });
    const frame = await targets.page.evaluate(() => {
      const f = document.getElementById('__tellvane_highlight').getBoundingClientRect();
      const t = document.getElementById('i2').getBoundingClientRect();
      return [f.left - t.left, f.width - t.width, document.getElementById('__tellvane_highlight').style.borderTopWidth];
    });
    assert.deepEqual(frame, [-4, 8, '5px']);
    assert.deepEqual(await run('highlight', { tab_id: targets.id, x: 50, y: 50 }), { tab_id: targets.id, drawn: true });
    assert.equal(await targets.page.evaluate(() => document.querySelectorAll('#__tellvane_highlight').length), 1);
    const refusals = [
      [{}, 'highlight needs selector or x and y'],
      [{ selector: '#nothing' }, 'no element matches #nothing'],
    ];
    for (const [args, error] of refusals) assert.deepEqual(await run('highlight', { tab_id: targets.id, ...args }), { error });
    assert.deepEqual(await run('highlight', { tab_id: targets.id, xoa: true }), { tab_id: targets.id, cleared: true });
  });
});

describe('link client', () => {
  test('a stored token goes before a stored grant, and a non-web endpoint is refused', async () => {
    const dialled = [];
    const server = http.createServer((_req, res) => res.end());
    server.on('upgrade', (req, socket) => {
      dialled.push(req.url);
      socket.destroy();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const endpoint = `http://127.0.0.1:${server.address().port}`;
    try {
      await ext.evaluate(async (e) => {
        await chrome.runtime.sendMessage({ type: 'tellvane.bridge.pause' });
        await chrome.storage.local.set({ endpoint: e, token: 'the-token', grant: 'the-grant' });
        await chrome.runtime.sendMessage({ type: 'tellvane.bridge.resume' });
      }, endpoint);
      await eventually(() => dialled.length > 0, 30000, 'the extension to dial');
      assert.equal(dialled[0], '/browser-bridge/connect?token=the-token');

      const refused = await ext.evaluate(() => chrome.runtime.sendMessage({ type: 'tellvane.bridge.configure', endpoint: 'file:///tmp/x' }));
      assert.equal(refused.lastError, 'bridge endpoint must use http or https');
      const kept = await ext.evaluate(() => chrome.storage.local.get(['endpoint', 'token']));
      assert.deepEqual(kept, { endpoint, token: 'the-token' });
    } finally {
      await ext.evaluate(() => chrome.runtime.sendMessage({ type: 'tellvane.bridge.pause' }));
      server.closeAllConnections();
      server.close();
    }
  });
});
