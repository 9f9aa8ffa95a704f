// The Browser Bridge page and the shipped extension in Chromium against the
// real daemon: the page opens the enrolment window and the extension, loaded
// unpacked from the folder the daemon wrote, pairs by itself; after a daemon
// restart it comes back with its token and no new pairing; the popup's
// "Lưu endpoint" keeps the pairing of the same endpoint and pairs a new one
// again; the open page follows the link's state by itself; pause, resume
// and revoke from the page behave as the page and GET /browser-bridge say.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchWithExtension, watchPage } from './harness.mjs';

const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';

let daemon;
let browser;
let page;
let problems;

const bridgeState = async () => (await daemon.call('GET', '/browser-bridge')).body;
const pairFile = () => path.join(daemon.home, 'browser-bridge-pair.json');

async function openPage() {
  await page.goto(`${daemon.base}/app/browser-bridge`);
  await page.waitForFunction(() => document.getElementById('bb-directory').textContent !== '');
}

async function cardTitle() {
  return page.locator('#bb-title').textContent();
}

before(async () => {
  daemon = await Daemon.start();
  const first = await bridgeState();
  assert.equal(first.detail, 'not paired');
  browser = await launchWithExtension(first.directory);
  // As an operator does in the popup: the extension's next retry dials here.
  await browser.worker.evaluate((endpoint) => chrome.storage.local.set({ endpoint }), daemon.base);
  page = await browser.context.newPage();
  problems = watchPage(page);
  const minted = await daemon.call('POST', '/portal/key');
  await page.goto(minted.body.url);
});

after(async () => {
  await browser?.close();
  if (daemon) {
    if (process.exitCode) console.error(daemon.output());
    await daemon.stop();
  }
});

test('the extension runs under the id of its key', () => {
  assert.equal(new URL(browser.worker.url()).host, SHIPPED_ID);
});

test('the page opens the window and the extension pairs by itself', async () => {
  await openPage();
  const dir = await page.locator('#bb-directory').textContent();
  assert.equal(dir, path.join(daemon.home, 'browser-bridge-extension'));
  // The page opened before the link came up and shows it without a reload.
  await eventually(async () => (await cardTitle()) === 'Đã kết nối với trình duyệt', 30000, 'the page to show the link');
  assert.ok((await bridgeState()).connected);
  const pair = JSON.parse(fs.readFileSync(pairFile(), 'utf8'));
  assert.equal(pair.origin, `chrome-extension://${SHIPPED_ID}`);
  // The daemon counts the link from the enrolment on; the extension stores
  // its token when the first frame arrives.
  const stored = await eventually(async () => {
    const s = await browser.worker.evaluate(() => chrome.storage.local.get(['token', 'endpoint']));
    return s.token ? s : null;
  }, 30000, 'the extension to store its token');
  assert.equal(stored.token.length, 43);
  assert.equal(stored.endpoint, daemon.base);
  assert.ok(!fs.readFileSync(pairFile(), 'utf8').includes(stored.token));
  await openPage();
  assert.equal(await cardTitle(), 'Đã kết nối với trình duyệt');
  assert.equal(await page.locator('#bb-dot').getAttribute('data-tone'), 'green');
  // The page reads the local transcription status with its own session: not
  // installed here, so it offers the install. Any failed request names its
  // address in `problems`.
  const unexpected = problems.filter((p) =>
    !p.startsWith('console error: Failed to load resource: the server responded with a status of 404'));
  assert.deepEqual(unexpected, []);
  assert.equal(await page.locator('#bb-asr-state').textContent(), 'Chưa cài');
  assert.equal(await page.locator('#bb-asr-detail').textContent(), 'Chưa cài engine phiên âm cục bộ.');
  assert.ok(await page.locator('#bb-asr-install').isVisible());
});

test('after a daemon restart the extension comes back without a new pairing', async () => {
  const before = fs.readFileSync(pairFile(), 'utf8');
  await daemon.restart();
  await eventually(async () => (await bridgeState()).connected, 60000, 'the extension to reconnect');
  assert.equal(fs.readFileSync(pairFile(), 'utf8'), before);
  await openPage();
  assert.equal(await cardTitle(), 'Đã kết nối với trình duyệt');
});

const storedToken = async () => (await browser.worker.evaluate(() => chrome.storage.local.get('token'))).token;

async function saveEndpoint(endpoint) {
  const popup = await browser.context.newPage();
  await popup.goto(`chrome-extension://${SHIPPED_ID}/popup.html`);
  await popup.waitForFunction(() => document.querySelector('.page:not([hidden])'));
  await popup.click('#go-setup');
  if (endpoint) await popup.fill('#endpoint', endpoint);
  await popup.click('#save-endpoint');
  await popup.close();
}

test('"Lưu endpoint" keeps the pairing of the same endpoint and pairs a new one again', async () => {
  const token = await storedToken();
  const pair = fs.readFileSync(pairFile(), 'utf8');
  await saveEndpoint('');
  // A later link still uses the kept token: a daemon restart drops this one.
  await daemon.restart();
  await eventually(async () => (await bridgeState()).connected, 60000, 'the extension to come back on its token');
  assert.equal(await storedToken(), token);
  assert.equal(fs.readFileSync(pairFile(), 'utf8'), pair);

  // Another address of the daemon is a new endpoint: it pairs again once
  // the page opens the window, with no browser restart.
  await saveEndpoint(`http://localhost:${daemon.port}`);
  await openPage();
  await eventually(async () => (await bridgeState()).connected && (await storedToken()) !== token, 60000, 'a new pairing');
  assert.notEqual(fs.readFileSync(pairFile(), 'utf8'), pair);
  assert.equal((await browser.worker.evaluate(() => chrome.storage.local.get('endpoint'))).endpoint, `http://localhost:${daemon.port}`);
});

test('pause and resume, made elsewhere or from the page, show on the open page', async () => {
  await openPage();
  assert.equal(await cardTitle(), 'Đã kết nối với trình duyệt');
  const paused = await daemon.call('POST', '/browser-bridge/pause', { paused: true });
  assert.ok(paused.status < 300, JSON.stringify(paused.body));
  await eventually(async () => (await cardTitle()) === 'Bridge đang tạm dừng', 30000, 'the page to show the pause');
  assert.equal(await page.locator('#bb-pause').textContent(), 'Tiếp tục');
  const state = await bridgeState();
  assert.equal(state.paused, true);
  assert.equal(state.connected, false);
  // Opening the page while paused opens no window.
  await openPage();
  assert.equal(await cardTitle(), 'Bridge đang tạm dừng');

  await page.click('#bb-manage-toggle');
  await page.click('#bb-pause');
  await eventually(async () => (await bridgeState()).connected, 90000, 'the extension to come back after resume');
  assert.equal((await bridgeState()).paused, false);
  await eventually(async () => (await cardTitle()) === 'Đã kết nối với trình duyệt', 30000, 'the page to show the link again');
});

test('revoke from the page forgets the pairing', async () => {
  await openPage();
  await page.click('#bb-manage-toggle');
  await page.click('#bb-revoke');
  await eventually(async () => (await cardTitle()) === 'Chưa kết nối', 30000, 'the unpaired card');
  const s = await bridgeState();
  assert.equal(s.paired, false);
  assert.equal(s.connected, false);
  assert.ok(!fs.existsSync(pairFile()));
  // The extension keeps its refused token; it does not pair again by itself.
  const stored = await browser.worker.evaluate(() => chrome.storage.local.get('token'));
  assert.equal(stored.token.length, 43);
  assert.equal((await bridgeState()).paired, false);
});
