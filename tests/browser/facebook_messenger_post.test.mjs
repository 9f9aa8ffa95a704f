// The Facebook Messenger and post tools end to end: the real daemon, the
// extension it wrote loaded in Chromium and paired, the stand-in Facebook
// site (its Messenger inbox and the owner's profile) on 127.0.0.1 under the
// site's own names, the fake provider writing the auto-reply's answers, and
// every call made by an outside agent through the skill hook.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, Daemon, eventually, insertRow, launchWithExtension, storeTime } from './harness.mjs';
import { startFacebookSite } from './facebook_site.mjs';
import { messengerRoutes } from './facebook_messenger_site.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const SHIPPED_ID = 'lggldclahnpkboadflljgjmghfhljpkm';

let daemon;
let browser;
let site;
let inbox;
let provider;
let sid;
let cap;

const row = (at, from, text) => ({ at, from, text });

async function startProvider(dir) {
  const portFile = path.join(dir, 'provider-port');
  const proc = spawn('python3', [path.join(HERE, '../fakeprovider/fakeprovider.py'), '--port-file', portFile,
    '--log', path.join(dir, 'provider.jsonl')], { stdio: 'ignore' });
  const port = await eventually(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 30000, 'the fake provider');
  return { base: `http://127.0.0.1:${port}`, stop: () => proc.kill() };
}

function hookCapability(id) {
  const records = fs.readFileSync(daemon.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return records.filter((r) => r.env && r.env.TELLVANE_SESSION_ID === id).pop().env.TELLVANE_STOP_HOOK_TOKEN;
}

async function hook(tool, args) {
  const res = await fetch(`${daemon.base}/hooks/browser/tool/${sid}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${cap}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ tool, args }),
  });
  const body = JSON.parse(await res.text());
  return { status: res.status, body: res.status === 200 ? body : body.error };
}
const messenger = (args) => hook('facebook_messenger', args);

const tabs = () => browser.worker.evaluate(async () => (await chrome.tabs.query({})).map((t) => ({ id: t.id, url: t.url })));
const chat = (id) => inbox.chats.find((c) => c.id === id);

before(async () => {
  inbox = messengerRoutes([
    { id: '1', name: 'Lan Anh', rows: [row('9:00', 'me', 'Chào em'), row('9:05', 'Lan Anh', 'Anh ơi giá bao nhiêu')] },
    { id: '2', name: 'Lan', rows: [row('8:00', 'Lan', 'Hỏi'), row('8:01', 'me', 'Dạ')] },
    { id: '3', name: 'Bình', rows: [row('7:00', 'Bình', 'Ảnh nè'), row('7:01', 'Bình', '')] },
  ]);
  site = await startFacebookSite({ routes: inbox.routes });
  // The tool polls the tab every 100 ms, and a run's "second" is 200 ms, so
  // the auto-reply's 5 s interval passes in one.
  daemon = await Daemon.start({ env: { TELLVANE_TEST_MESSENGER_TICK_MS: '100', TELLVANE_TEST_MESSENGER_SECOND_MS: '200' } });
  provider = await startProvider(daemon.root);
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status < 300, true, JSON.stringify(added.body));
  assert.equal((await daemon.call('PUT', '/llm/key', { ma: 'tuychon', khoa: 'text' })).status, 200);
  assert.equal((await daemon.call('PUT', '/llm/custom', { goc: provider.base, model: 'fake-model' })).status, 200);
  daemon.seed(['facebook.messenger.installed', 'facebook.post.installed'].map((key) =>
    insertRow('settings', { key, value: 'true', updated_at: storeTime() }, { replace: true })));
  const s = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode' });
  assert.ok(s.body && s.body.id, JSON.stringify(s.body));
  sid = s.body.id;
  await eventually(async () => (await daemon.session(sid))?.status === 'idle', 60000, 'the session to be idle');
  cap = hookCapability(sid);

  const state = (await daemon.call('GET', '/browser-bridge')).body;
  browser = await launchWithExtension(state.directory, [`--allowlisted-extension-id=${SHIPPED_ID}`, ...site.chromiumArgs]);
  await browser.worker.evaluate((endpoint) => chrome.storage.local.set({ endpoint }), daemon.base);
  assert.equal((await daemon.call('POST', '/browser-bridge/enroll')).status, 200);
  await eventually(async () => (await daemon.call('GET', '/browser-bridge')).body.connected, 60000, 'the extension to pair');
  // The enrolment's link gives way to the one made with the new token: wait
  // until a call gets through.
  await eventually(async () => (await hook('facebook_messenger', { action: 'list' })).status === 200, 60000, 'the paired link');
});

after(async () => {
  await closeAll(browser, daemon);
  provider?.stop();
  await site?.close();
});

test('list opens one background Messenger tab and keeps to new_only and the limits', { timeout: 120000 }, async () => {
  const all = await messenger({ action: 'list' });
  assert.equal(all.status, 200, JSON.stringify(all.body));
  assert.deepEqual(all.body.chats.map((c) => [c.href, c.name, c.preview, c.from_them]), [
    ['/messages/t/1/', 'Lan Anh', 'Anh ơi giá bao nhiêu', true],
    ['/messages/t/2/', 'Lan', 'You: Dạ', false],
    // A last row without text leaves the time as the second line.
    ['/messages/t/3/', 'Bình', '7:01', true],
  ]);
  assert.equal(all.body.chats[0].meta, '9:05');
  const fresh = await messenger({ action: 'list', new_only: true, limit: 1 });
  assert.deepEqual(fresh.body.chats.map((c) => c.name), ['Lan Anh']);
  assert.equal(fresh.body.tab_id, all.body.tab_id);
  const open = (await tabs()).filter((t) => t.url.startsWith('https://www.facebook.com/messages'));
  assert.equal(open.length, 1);
});

test('read names its chat exactly once, or says why not', { timeout: 120000 }, async () => {
  const two = await messenger({ action: 'read', target: 'lan' });
  assert.equal(two.status, 400);
  assert.equal(two.body, 'LỖI khi chạy facebook_messenger: trùng tên "lan"; dùng href cụ thể: Lan Anh /messages/t/1/; Lan /messages/t/2/');
  const none = await messenger({ action: 'read', target: 'Chi' });
  assert.equal(none.body, 'LỖI khi chạy facebook_messenger: không thấy chat "Chi" ở thanh trái Messenger');
  const r = await messenger({ action: 'read', target: 'bình' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.messages, [{ at: '7:00', from: 'Bình', text: 'Ảnh nè' }, { at: '7:01', from: 'Bình', text: '[ảnh/tệp]' }]);
  assert.equal(r.body.source, 'Facebook accessibility rows');
  assert.equal(r.body.chat.href, '/messages/t/3/');
});

test('send needs the confirmation, then types one message and sees it in the chat', { timeout: 180000 }, async () => {
  const refused = await messenger({ action: 'send', target: 'Bình', text: 'Dạ' });
  assert.equal(refused.body, 'LỖI khi chạy facebook_messenger: facebook_messenger chỉ gửi sau xác nhận trực tiếp của người dùng: confirm_send=true');
  assert.equal(inbox.sent.length, 0);
  const r = await messenger({ action: 'send', target: 'Bình', text: 'Dạ em xem rồi', confirm_send: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.sent, true);
  assert.deepEqual(inbox.sent, [{ thread: '3', text: 'Dạ em xem rồi' }]);
});

test('two sends at once each land in their own chat', { timeout: 180000 }, async () => {
  inbox.sent.length = 0;
  const [a, b] = await Promise.all([
    messenger({ action: 'send', target: '/messages/t/1/', text: 'Gửi Lan Anh', confirm_send: true }),
    messenger({ action: 'send', target: '/messages/t/2/', text: 'Gửi Lan', confirm_send: true }),
  ]);
  assert.equal(a.status, 200, JSON.stringify(a.body));
  assert.equal(b.status, 200, JSON.stringify(b.body));
  assert.deepEqual(inbox.sent.slice().sort((x, y) => x.thread.localeCompare(y.thread)),
    [{ thread: '1', text: 'Gửi Lan Anh' }, { thread: '2', text: 'Gửi Lan' }]);
});

test('a chat link crafted to leave its string runs no script in the page', { timeout: 120000 }, async () => {
  const crafted = '/messages/t/9/");window.__owned=1;("';
  const r = await messenger({ action: 'read', target: crafted, timeout_seconds: 10 });
  assert.equal(r.status, 400);
  assert.equal(r.body, 'LỖI khi chạy facebook_messenger: không mở được cuộc chat Messenger; kiểm tra đăng nhập Facebook');
  const page = browser.context.pages().find((p) => p.url().startsWith('https://www.facebook.com/messages/t/9'));
  assert.ok(page, 'the crafted chat was opened');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('auto answers the chat whose other side spoke last, once, until stopped', { timeout: 240000 }, async () => {
  // Lan Anh spoke last again; Lan's last row is the owner's.
  chat('1').rows.push(row('10:00', 'Lan Anh', 'Còn hàng không?'));
  inbox.sent.length = 0;
  const started = await messenger({ action: 'auto', confirm_auto: true, minutes: 4, interval_seconds: 5,
    threads: [{ target: 'Lan Anh', address: 'chị' }, { target: '/messages/t/2/' }] });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  assert.deepEqual(started.body.threads, [
    { href: '/messages/t/1/', name: 'Lan Anh', address: 'chị' },
    { href: '/messages/t/2/', name: '/messages/t/2/', address: '/messages/t/2/' },
  ]);
  await eventually(() => inbox.sent.length >= 1, 120000, 'the reply');
  assert.deepEqual(inbox.sent, [{ thread: '1', text: 'xin chào' }]);

  const status = await messenger({ action: 'auto_status' });
  assert.equal(status.body.running, true);
  assert.equal(status.body.started_at, started.body.started_at);
  const second = await messenger({ action: 'auto', confirm_auto: true, minutes: 1, threads: [{ target: 'Bình' }] });
  assert.equal(second.body, 'LỖI khi chạy facebook_messenger: Messenger auto đã chạy trong phiên này; dùng action=stop_auto trước');

  // Lan writes: a later cycle answers her, and Lan Anh is not answered again.
  chat('2').rows.push(row('10:05', 'Lan', 'Em ơi'));
  await eventually(() => inbox.sent.length >= 2, 120000, 'the second reply');
  assert.deepEqual(inbox.sent, [{ thread: '1', text: 'xin chào' }, { thread: '2', text: 'xin chào' }]);
  const stopped = await messenger({ action: 'stop_auto' });
  assert.deepEqual(stopped.body, { stopped: true });
  assert.equal((await messenger({ action: 'auto_status' })).body.running, false);
});

test('facebook_post needs its confirmation before any tab, refuses a loopback picture and publishes a text post', { timeout: 180000 }, async () => {
  const before = (await tabs()).length;
  const unconfirmed = await hook('facebook_post', { content: 'Xin chào' });
  assert.equal(unconfirmed.body, 'LỖI khi chạy facebook_post: facebook_post chỉ đăng sau xác nhận trực tiếp của người dùng: confirm_publish=true');
  const loopback = await hook('facebook_post', { content: 'Xin chào', confirm_publish: true, image_urls: ['http://127.0.0.1/a.png'] });
  assert.equal(loopback.body, 'LỖI khi chạy facebook_post: không tải được ảnh đăng Facebook: địa chỉ nội bộ hoặc không công khai bị chặn');
  assert.equal((await tabs()).length, before);

  const r = await hook('facebook_post', { noi_dung: 'Bài mới hôm nay', confirm_publish: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.published, true);
  assert.deepEqual(inbox.posts, [{ text: 'Bài mới hôm nay', files: [] }]);
  // The profile tab stays open.
  assert.ok((await tabs()).some((t) => t.id === r.body.tab_id && t.url === 'https://www.facebook.com/me'));
});
