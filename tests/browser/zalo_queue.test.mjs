// The Zalo queue panel of the main page in Chromium against the real daemon,
// with the zca-js stand-in as the default slot's bridge: hidden for a session
// no rule targets, a badge on the row of the one a rule targets, a merging
// card that becomes an open card, a half-written answer that survives new
// messages of its conversation, "Trả lời" sending "done" through the bridge
// and "Bỏ qua" asking first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, closeAll } from './harness.mjs';
import { installFakeZca } from './fakezca.mjs';

let daemon;
let browser;
let page;
let problems;
let zalo;
let plain;
let bridgeDir;
let controls = 0;

const queue = () => page.locator('#zaloqueue');
const toggle = () => page.locator('#zaloqueue-toggle');
const cards = () => page.locator('#zaloqueue .zq-card');

function emit(msgId, content) {
  const dir = path.join(bridgeDir, 'fakezca-control');
  fs.mkdirSync(dir, { recursive: true });
  const name = `${String(++controls).padStart(6, '0')}.json`;
  const step = { emit: 'message', args: [{ type: 1, threadId: 'g1', data: { msgId, uidFrom: '5', dName: 'Lan', content } }] };
  fs.writeFileSync(path.join(dir, `.${name}`), JSON.stringify(step));
  fs.renameSync(path.join(dir, `.${name}`), path.join(dir, name));
}

function sentTexts() {
  const file = path.join(bridgeDir, 'fakezca-calls.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((c) => c.call === 'sendMessage').map((c) => c.args[0].msg);
}

async function spawnSession(name) {
  const r = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  await eventually(async () => (await daemon.session(r.body.id))?.status === 'idle', 30000, `${name} idle`);
  return r.body.id;
}

// Reads of each session's queue that the page has finished, by session id.
const reads = new Map();
function countQueueReads(r) {
  const m = /^\/zalo\/zca\/sessions\/([^/]+)\/queue$/.exec(new URL(r.url()).pathname);
  if (m) reads.set(decodeURIComponent(m[1]), (reads.get(decodeURIComponent(m[1])) || 0) + 1);
}

// Waits for `n` more finished reads of the session's queue. The panel reads
// one at a time and draws each before the next starts, so after two the
// page shows what the daemon answered after this call.
async function laterReads(sid, n = 2) {
  const from = reads.get(sid) || 0;
  await eventually(() => (reads.get(sid) || 0) >= from + n, 30000, `${n} more reads of the queue of ${sid}`);
}

async function open(sid) {
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
}

before(async () => {
  daemon = await Daemon.start();
  bridgeDir = path.join(daemon.user, '.config', 'tellvane', 'zalo-zca');
  installFakeZca(daemon.user);
  fs.writeFileSync(path.join(bridgeDir, 'fakezca-scenario.json'), JSON.stringify({ ownId: '100' }));
  fs.writeFileSync(path.join(bridgeDir, 'credentials.json'), JSON.stringify({ imei: 'i', cookie: [{ key: 'k' }], userAgent: 'ua' }));
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  zalo = await spawnSession('zalo');
  plain = await spawnSession('plain');
  const saved = await daemon.call('PUT', '/zalo/zca/rules',
    [{ id: 'r1', account_slot: 'default', groups: ['g1'], session: zalo, debounce_sec: 5 }]);
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  assert.equal((await daemon.call('POST', '/zalo/zca/start')).status, 204);
  await eventually(async () => (await daemon.call('GET', '/zalo/zca')).body?.connected === true, 60000, 'the bridge to log in');
  await eventually(async () => (await daemon.session(zalo))?.status === 'idle', 60000, 'the onboarded session idle');
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1280, height: 900 }));
  page.on('requestfinished', countQueueReads);
});

after(() => closeAll(browser, daemon));

test('a session no rule targets shows no queue; the targeted one has its badge', async () => {
  await open(plain);
  await laterReads(plain);
  assert.equal(await toggle().isHidden(), true);
  assert.equal(await queue().isHidden(), true);
  const badge = (sid) => page.locator(`#session-groups .session-row[data-sid="${sid}"] .zq-session-zalo`);
  await badge(zalo).waitFor({ state: 'visible', timeout: 15000 });
  assert.equal(await badge(plain).isHidden(), true);
});

test('a merging card becomes an open card whose answer survives new messages and goes out as "done"', async () => {
  await open(zalo);
  await toggle().waitFor({ state: 'visible', timeout: 15000 });
  if ((await toggle().getAttribute('aria-expanded')) !== 'true') await toggle().click();
  await page.locator('#zaloqueue .zq-empty', { hasText: 'Session này đã nối Zalo nhưng hiện không có lô nào đang chờ.' })
    .waitFor({ timeout: 15000 });

  emit('q1', 'còn áo <b>đỏ</b> không?');
  const merging = page.locator('#zaloqueue .zq-card.zq-merging');
  await merging.waitFor({ timeout: 15000 });
  assert.equal(await merging.locator('.zq-badge').innerText(), 'ĐANG GỘP');
  assert.match(await merging.locator('.zq-note').innerText(), /^Đang gộp tin — sẽ chuyển vào Agent lúc /);
  assert.equal(await merging.locator('.zq-text').innerText(), 'còn áo <b>đỏ</b> không?', 'chat text stays text');
  assert.equal(await merging.locator('.zq-note', { hasText: 'Đính kèm' }).count(), 0, 'text has no attachment');
  assert.equal(await merging.locator('button').count(), 0, 'a merging card offers no action');
  assert.equal(await page.locator('#zaloqueue .zq-state').innerText(), 'ĐANG GỘP');

  const opened = page.locator('#zaloqueue .zq-card.zq-open');
  await opened.waitFor({ timeout: 30000 });
  assert.equal(await opened.locator('.zq-badge').innerText(), 'ĐANG XỬ LÝ');
  await opened.locator('button', { hasText: 'Trả lời' }).click();
  const area = opened.locator('textarea');
  await area.fill('Dạ còn');
  await page.evaluate(() => { document.querySelector('#zaloqueue .zq-open').dataset.mark = 'kept'; });

  // A new message of the conversation gathers in a card of its own; the open
  // card, its draft and its focus stay.
  emit('q2', 'size M nhé');
  await page.locator('#zaloqueue .zq-card.zq-merging').waitFor({ timeout: 15000 });
  await laterReads(zalo, 3);
  assert.equal(await cards().count(), 2);
  assert.equal(await page.locator('#zaloqueue .zq-open[data-mark="kept"]').count(), 1, 'the open card was not rebuilt');
  assert.equal(await area.inputValue(), 'Dạ còn');
  assert.equal(await area.evaluate((n) => document.activeElement === n), true);

  await area.pressSequentially(' hàng ạ');
  await area.press('Enter');
  await eventually(async () => sentTexts().includes('Dạ còn hàng ạ'), 30000, 'the answer at the bridge');
  await eventually(async () => (await page.locator('#zaloqueue .zq-open[data-mark="kept"]').count()) === 0, 15000,
    'the answered card gone');
});

test('"Bỏ qua" asks first and closes the batch without sending', async () => {
  const opened = page.locator('#zaloqueue .zq-card.zq-open');
  await opened.waitFor({ timeout: 30000 });
  assert.equal(await opened.locator('.zq-text').innerText(), 'size M nhé');
  const before = sentTexts().length;

  await opened.locator('button', { hasText: 'Bỏ qua' }).click();
  const dialog = page.locator('dialog.tv-modal');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Bỏ qua lô Zalo?');
  assert.equal(await dialog.locator('p').innerText(), 'Không gửi phản hồi nào cho các tin trong lô này.');
  await dialog.locator('button', { hasText: 'Huỷ' }).click();
  await laterReads(zalo);
  assert.equal(await opened.count(), 1, 'cancelled: the batch stays');

  await opened.locator('button', { hasText: 'Bỏ qua' }).click();
  await dialog.locator('button.danger', { hasText: 'Bỏ qua' }).click();
  await page.locator('#zaloqueue .zq-empty').waitFor({ timeout: 15000 });
  assert.equal(sentTexts().length, before);
  assert.deepEqual(problems, []);
});
