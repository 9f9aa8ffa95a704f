// The extension's recorder, popup and capture pages in Chromium, the
// extension loaded unpacked from its source folder. The operator's gesture
// that tab capture needs is stood in for by Chromium's switches.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchWithExtension } from './harness.mjs';
import { startSite } from './standin_site.mjs';

const EXTENSION = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../src/browser/extension');
const ID = 'lggldclahnpkboadflljgjmghfhljpkm';

let site;
let browser;
let ext;

const message = (msg) => ext.evaluate((m) => chrome.runtime.sendMessage(m), msg);
const tabIdOf = (url) => ext.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u).id, url);

// Collects the recorder's media pieces as [id, mime] in the extension page's
// `__pieces`, emptied on each call.
async function watchPieces() {
  await ext.evaluate(() => {
    window.__pieces = [];
    if (window.__watching) return;
    window.__watching = true;
    chrome.runtime.onMessage.addListener((m) => { if (m.type === 'tellvane.record.chunk') window.__pieces.push([m.id, m.mime]); });
  });
}

async function openPopup() {
  const popup = await browser.context.newPage();
  await popup.goto(`chrome-extension://${ID}/popup.html`);
  await popup.waitForFunction(() => document.querySelector('.page:not([hidden])'));
  return popup;
}

// The editor tab once its image is drawn.
async function editor() {
  const page = await eventually(() => browser.context.pages().find((p) => p.url().endsWith('/edit.html')), 30000, 'the editor');
  await page.waitForFunction(() => document.body.dataset.loaded === 'true' || document.getElementById('msg').textContent);
  return page;
}

before(async () => {
  site = await startSite();
  browser = await launchWithExtension(EXTENSION,
    [`--allowlisted-extension-id=${ID}`, '--auto-accept-this-tab-capture', '--autoplay-policy=no-user-gesture-required']);
  ext = await browser.context.newPage();
  await ext.goto(`chrome-extension://${ID}/manifest.json`);
});

after(async () => {
  await browser?.close();
  await site?.close();
});

describe('recorder', () => {
  test('a prepared source records at once from the popup and its pieces reach the worker', async () => {
    const tone = await browser.context.newPage();
    await tone.goto(`${site.base}/tone`);
    const tabId = await tabIdOf(`${site.base}/tone`);
    await watchPieces();
    assert.deepEqual((await message({ type: 'tellvane.bridge.status' })).recording, { recording: false, prepared: false });
    const started = await message({ type: 'tellvane.bridge.record.toggle', tab_id: tabId, video: false, bitrate: 0, resolution: '4k' });
    assert.deepEqual(started, { recording: true, id: `popup-rec-${tabId}`, tab_id: tabId, source: 'tab', video: false,
      mime: 'audio/webm;codecs=opus' });

    const popup = await openPopup();
    // Opened during a recording, the popup shows the recording page of its kind.
    assert.equal(await popup.locator('#rec-title').textContent(), 'Ghi âm');
    // The clock has moved past 0:00; on a slow machine it may already be past 0:09.
    await eventually(async () => /^⏹ Dừng · (?!0:00$)\d+:\d\d$/u.test(await popup.locator('#rec-main').textContent()), 30000, 'the elapsed time');
    assert.equal(await popup.locator('#rec-note').textContent(), 'Bấm Dừng để lưu file cục bộ trong TellVane.');
    assert.ok(await popup.locator('#rec-resolution-row').isHidden());
    assert.ok(await popup.locator('#rec-transcript').isDisabled());
    await popup.click('#rec-main');
    await eventually(async () => (await message({ type: 'tellvane.bridge.status' })).recording.recording === false, 30000, 'the stop');
    const pieces = await ext.evaluate(() => window.__pieces);
    assert.ok(pieces.length >= 2, JSON.stringify(pieces));
    assert.ok(pieces.every(([id, mime]) => id === `popup-rec-${tabId}` && mime === 'audio/webm;codecs=opus'));
    await popup.close();
    await tone.close();
  });

  test('a tab recorded with its picture gives vp8 and opus pieces', async () => {
    const tall = await browser.context.newPage();
    await tall.goto(`${site.base}/tall?h=900&video`);
    const tabId = await tabIdOf(`${site.base}/tall?h=900&video`);
    await watchPieces();
    const started = await message({ type: 'tellvane.bridge.record.toggle', tab_id: tabId, video: true, resolution: '1080p' });
    assert.equal(started.mime, 'video/webm;codecs=vp8,opus', JSON.stringify(started));
    assert.equal(started.video, true);
    await eventually(async () => (await ext.evaluate(() => window.__pieces.length)) >= 2, 30000, 'video pieces');
    const stopped = await message({ type: 'tellvane.bridge.record.stop' });
    assert.deepEqual(stopped, { recording: false, id: `popup-rec-${tabId}`, tab_id: tabId, mime: 'video/webm;codecs=vp8,opus' });
    assert.deepEqual(await message({ type: 'tellvane.bridge.record.stop' }), { recording: false });
    const pieces = await ext.evaluate(() => window.__pieces);
    assert.ok(pieces.every(([, mime]) => mime === 'video/webm;codecs=vp8,opus'));
    await tall.close();
  });

  test('the popup waits for the agent once a source is prepared', async () => {
    const tone = await browser.context.newPage();
    await tone.goto(`${site.base}/tone?again`);
    const tabId = await tabIdOf(`${site.base}/tone?again`);
    const prepared = await message({ type: 'tellvane.bridge.record.prepare', tab_id: tabId, video: true });
    assert.deepEqual(prepared, { prepared: true, tab_id: tabId, video: true });
    assert.deepEqual((await message({ type: 'tellvane.bridge.status' })).recording, { recording: false, prepared: true });
    const popup = await openPopup();
    assert.equal(await popup.locator('#status').textContent(), 'Đang tìm TellVane…');
    await popup.click('#go-video');
    assert.equal(await popup.locator('#rec-title').textContent(), 'Quay video');
    assert.equal(await popup.locator('#rec-main').textContent(), '✓ Đã cấp quyền — chờ agent bắt đầu');
    assert.ok(await popup.locator('#rec-main').isDisabled());
    assert.equal(await popup.locator('#rec-note').textContent(), 'TellVane có thể gọi tab_record_start cho nguồn vừa chuẩn bị.');
    assert.ok(await popup.locator('#rec-resolution-row').isVisible());
    await popup.close();
    assert.deepEqual(await message({ type: 'tellvane.bridge.record.prepare-source', stream_id: '' }),
      { error: 'recording source was not selected' });
    await tone.close();
  });

  test('the home page, the idle recording page and the setup page', async () => {
    const popup = await openPopup();
    const tiles = await popup.locator('#home .tile').allTextContents();
    assert.deepEqual(tiles, ['📸Chụp hình', '🎙️Ghi âm', '🎬Quay tab', '🖥️Quay màn hình']);
    await popup.click('#go-screen');
    assert.equal(await popup.locator('#rec-title').textContent(), 'Quay màn hình');
    await popup.click('#record .home');
    await popup.click('#go-setup');
    assert.equal(await popup.locator('#endpoint').inputValue(), 'http://127.0.0.1:8770');
    await popup.fill('#endpoint', '  ftp://127.0.0.1:1  ');
    await popup.click('#save-endpoint');
    await eventually(async () => (await popup.locator('#setup-note').textContent()) === 'bridge endpoint must use http or https',
      30000, 'the refusal');
    await popup.close();
  });
});

describe('capture', () => {
  test('the full-page capture stitches the page and opens the editor', async () => {
    const tall = await browser.context.newPage();
    await tall.goto(`${site.base}/tall?h=2400`);
    await tall.bringToFront();
    const view = await tall.evaluate(() => [window.innerWidth, window.innerHeight, window.devicePixelRatio]);
    assert.deepEqual(await message({ type: 'tellvane.bridge.capture.full' }), { ok: true, full: true });
    const page = await editor();
    const drawn = await page.evaluate(() => {
      const c = document.getElementById('image');
      const px = (y) => Array.from(c.getContext('2d').getImageData(5, y, 1, 1).data.slice(0, 3));
      return { w: c.width, h: c.height, top: px(2), bottom: px(c.height - 3) };
    });
    assert.equal(drawn.w, Math.round(view[0] * view[2]));
    assert.equal(drawn.h, Math.round(2400 * view[2]));
    // The page runs from red at the top to blue at the bottom.
    assert.ok(drawn.top[0] > 200 && drawn.top[2] < 50, JSON.stringify(drawn.top));
    assert.ok(drawn.bottom[2] > 200 && drawn.bottom[0] < 50, JSON.stringify(drawn.bottom));
    // The page is left where it was.
    assert.equal(await tall.evaluate(() => [window.scrollY, window.__tellvaneCapture === undefined]).then((r) => r.join()), '0,true');
    await page.close();
    await tall.close();
  });

  test('the editor draws, ignores tiny drags, crops and undoes', async () => {
    const tall = await browser.context.newPage();
    await tall.goto(`${site.base}/tall?h=300`);
    await tall.bringToFront();
    // The browser takes two captures a second: three asked at once are
    // spaced out, none refused for the quota.
    const burst = await Promise.all([1, 2, 3].map(() => message({ type: 'tellvane.bridge.capture.visible' })));
    assert.deepEqual(burst, [1, 2, 3].map(() => ({ ok: true, full: false })));
    const page = await editor();
    const size = () => page.evaluate(() => [document.getElementById('image').width, document.getElementById('image').height]);
    // The row of pixels 30 to 50 at height 80, as "r,g,b" texts.
    const row = () => page.evaluate(() => {
      const data = document.getElementById('image').getContext('2d').getImageData(30, 80, 21, 1).data;
      const out = [];
      for (let i = 0; i < data.length; i += 4) out.push(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return out;
    });
    const box = await page.locator('#overlay').boundingBox();
    const [w] = await size();
    const k = box.width / w; // screen pixels per image pixel
    const dragTo = async (x0, y0, x1, y1) => {
      await page.mouse.move(box.x + x0 * k, box.y + y0 * k);
      await page.mouse.down();
      await page.mouse.move(box.x + x1 * k, box.y + y1 * k, { steps: 4 });
      await page.mouse.up();
    };
    await page.keyboard.press('r');
    assert.equal(await page.locator('#hint').textContent(), 'Kéo để vẽ ô vuông');
    const before = await row();
    await dragTo(40, 40, 42, 120); // 2 pixels wide: ignored
    assert.deepEqual(await row(), before);
    await dragTo(40, 40, 140, 120);
    assert.ok((await row()).includes('229,72,77'), (await row()).join(' '));
    await page.keyboard.press('Control+z');
    assert.deepEqual(await row(), before);
    await page.click('[data-tool="crop"]');
    await dragTo(10, 10, 110, 60);
    assert.deepEqual(await size(), [100, 50]);
    await page.click('#undo');
    assert.equal((await size())[0], w);
    await page.close();
    await tall.close();

    await ext.evaluate(() => chrome.storage.session.remove('tellvaneCapture'));
    const empty = await browser.context.newPage();
    await empty.goto(`chrome-extension://${ID}/edit.html`);
    await eventually(async () => (await empty.locator('#msg').textContent()) === 'Không có ảnh — hãy chụp lại.', 30000, 'the empty editor');
    await empty.close();
  });
});
