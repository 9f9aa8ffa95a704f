// The Zalo Inbox page in Chromium against the real daemon on a seeded store,
// with the zca-js stand-in as the default slot's bridge and a second slot
// that is not logged in: the list with its previews, times, pending dot,
// search and "Chưa đọc"; a conversation's transcript without transport lines
// and with its cached picture; a failed and a successful send; the takeover
// switch; one refresh for a burst of change events; the page framed by the
// portal, and a scoped page of a session no rule serves.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { Daemon, closeAll, eventually, insertRow, launchBrowser, portalPage, sessionRow, storeTime } from './harness.mjs';
import { installFakeZca } from './fakezca.mjs';

const SLOT2 = 'za-0123456789abcdef01234567';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

let daemon;
let browser;
let page;
let problems;
let bridgeDir;
let projectDir;

const key12 = (id) => crypto.createHash('sha256').update(id).digest('hex').slice(0, 12);

function scenario(extra = {}) {
  fs.writeFileSync(path.join(bridgeDir, 'fakezca-scenario.json'), JSON.stringify({
    ownId: '100', profiles: { 100: { zaloName: 'Shop Bot', displayName: 'Shop Bot' } }, ...extra,
  }));
}

function sentTexts() {
  const file = path.join(bridgeDir, 'fakezca-calls.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((c) => c.call === 'sendMessage').map((c) => c.args[0].msg);
}

const ago = (min) => Date.now() - min * 60000;

function inboxRow({ account = '100', thread, id, uid = 'u1', group = true, name = 'Lan', text = '', state = 'done', at, media = {} }) {
  return insertRow('zalo_inbox_message', {
    account_id: account, thread_id: thread, msg_id: id, from_uid: uid, is_group: group ? 1 : 0, d_name: name, group_name: '', text,
    media_url: media.url || '', media_kind: media.kind || '', media_title: media.title || '', media_path: media.path || '',
    media_type: media.type || '', media_size: media.size || 0, state, created_at: storeTime(at), updated_at: storeTime(at),
  });
}

const historyRow = ({ account = '100', thread, source = '', role = 'user', who = '', text, at }) =>
  insertRow('zalo_history', { account_id: account, thread_id: thread, source_msg_id: source, role, who, text, created_at: storeTime(at) });

const batchRow = (id, sid, thread, msgs, account = '100') => insertRow('zalo_batch', {
  id, sid, slot_id: account === '100' ? 'default' : SLOT2, account_id: account, thread_id: thread, msg_ids: msgs.join(','), state: 'done',
  sent: 1, created_at: storeTime(ago(120)), done_at: storeTime(ago(119)),
});

const groupRow = (account, id, name, count = 0) => insertRow('zalo_contact_group', {
  account_id: account, group_id: id, name, avatar: '', member_avatars: '[]', member_count: count, group_type: 0, updated_at: storeTime(),
});

before(async () => {
  daemon = await Daemon.start();
  bridgeDir = path.join(daemon.user, '.config', 'tellvane', 'zalo-zca');
  installFakeZca(daemon.user);
  scenario();
  fs.writeFileSync(path.join(bridgeDir, 'credentials.json'), JSON.stringify({ imei: 'i', cookie: [{ key: 'k' }], userAgent: 'ua' }));
  projectDir = path.join(daemon.work, 'shop');
  fs.mkdirSync(projectDir, { recursive: true });
  const added = await daemon.call('POST', '/projects', { name: 'shop', path: projectDir });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const at = '2026-01-01T00:00:00Z';
  daemon.seed([
    insertRow('settings', { key: 'zalo.zca.accounts.v1', updated_at: storeTime(), value: JSON.stringify({ version: 1, accounts: [
      { id: 'default', label: 'A', last_account_id: '100', created_at: at, updated_at: at },
      { id: SLOT2, label: 'B', last_account_id: '200', last_account_name: 'Kho', created_at: at, updated_at: at }] }) }, { replace: true }),
    sessionRow({ id: '1001', project: 'shop', agent: 'opencode', cwd: projectDir, name: 'Bán hàng' }),
    sessionRow({ id: '1002', project: 'shop', agent: 'opencode', cwd: projectDir, name: 'Trống' }),
    sessionRow({ id: '1003', project: 'shop', agent: 'opencode', cwd: projectDir, name: 'Kho' }),
  ]);
  const rules = await daemon.call('PUT', '/zalo/zca/accounts/default/rules',
    [{ id: 'r1', account_slot: 'default', groups: ['g1', 'g-media', 'g-take'], session: '1001', debounce_sec: 0, template: '' }]);
  assert.equal(rules.status, 200, JSON.stringify(rules.body));
  const rules2 = await daemon.call('PUT', `/zalo/zca/accounts/${SLOT2}/rules`,
    [{ id: 'r2', account_slot: SLOT2, groups: ['g2'], session: '1003', debounce_sec: 0, template: '' }]);
  assert.equal(rules2.status, 200, JSON.stringify(rules2.body));
  assert.equal((await daemon.call('POST', '/zalo/zca/accounts/default/start')).status, 204);
  await eventually(async () => (await daemon.call('GET', '/zalo/zca/accounts/default')).body?.connected === true, 60000, 'the bridge to log in');

  // The cached picture of g-media's message p1, in the answering session's project.
  const cache = path.join(projectDir, '.tellvane', 'zalo-media', key12('100'), key12('g-media'));
  fs.mkdirSync(cache, { recursive: true });
  const photo = path.join(cache, 'p1-0a0b0c0d.png');
  fs.writeFileSync(photo, PNG);
  daemon.seed([
    groupRow('100', 'g1', 'Nhóm Bán Hàng', 5), groupRow('100', 'g-media', 'Nhóm Ảnh'), groupRow('100', 'g-take', 'Nhóm Tiếp Quản'),
    groupRow('200', 'g2', 'Nhóm Kho'),
    inboxRow({ thread: 'g1', id: 'm1', text: 'chào shop', at: ago(50) }),
    historyRow({ thread: 'g1', source: 'm1', who: 'Lan', text: 'chào shop', at: ago(50) }),
    historyRow({ thread: 'g1', role: 'bot', text: 'Dạ em chào anh chị', at: ago(40) }),
    batchRow('B1', '1001', 'g1', ['m1']),
    inboxRow({ thread: 'g-media', id: 'p1', uid: 'u2', name: 'Minh', at: ago(30),
      media: { url: 'https://zalo.example/p1.png', kind: 'photo', path: photo, type: 'image/png', size: PNG.length } }),
    historyRow({ thread: 'g-media', source: 'p1', who: 'Minh', text: `[media Zalo đã lưu: ${photo}]\n[khách đã gửi photo]`, at: ago(30) }),
    // Written before transport lines were flagged: no linked row, a marker in capitals.
    historyRow({ thread: 'g-media', who: 'Minh', text: `Xem giúp em mẫu này\n  [KHÁCH ĐÃ GỬI tệp]  \n${HOSTILE}`, at: ago(29) }),
    batchRow('B2', '1001', 'g-media', ['p1']),
    inboxRow({ thread: 'g-take', id: 't1', name: 'Hoa', text: 'cho em gặp người thật', at: ago(20) }),
    historyRow({ thread: 'g-take', source: 't1', who: 'Hoa', text: 'cho em gặp người thật', at: ago(20) }),
    batchRow('B3', '1001', 'g-take', ['t1']),
    // The second slot is not running: its pending row stays pending.
    inboxRow({ account: '200', thread: 'g2', id: 'k1', name: 'Tuấn', text: 'kho còn bao nhiêu thùng?', state: 'pending', at: ago(10) }),
  ]);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1280, height: 900 }));
});

beforeEach(() => {
  if (problems) problems.length = 0;
});

after(() => closeAll(browser, daemon));

const row = (thread, p = page) => p.locator(`#inbox-list .inbox-row[data-thread="${thread}"]`);
const titles = async (p = page) => p.locator('#inbox-list .inbox-title').allInnerTexts();

async function openInbox(query = '', p = page) {
  await p.goto(`${daemon.base}/app/inbox${query}`);
  await p.locator('#inbox-list .inbox-row, #inbox-list .inbox-note:not(:has-text("Đang nạp"))').first().waitFor({ timeout: 30000 });
}

async function openConversation(thread, p = page) {
  await row(thread, p).click();
  await p.locator('#inbox-detail .inbox-reply').waitFor({ timeout: 30000 });
}

test('the list shows previews, times and the pending dot; search and "Chưa đọc" filter it', async () => {
  await openInbox();
  assert.equal(await page.title(), 'Inbox Zalo · TellVane');
  await eventually(async () => (await titles()).length === 4, 30000, 'four conversations');
  assert.deepEqual(await titles(), ['Nhóm Kho', 'Nhóm Tiếp Quản', 'Nhóm Ảnh', 'Nhóm Bán Hàng']);
  assert.equal(await row('g1').locator('.inbox-preview').innerText(), 'Bạn: Dạ em chào anh chị');
  assert.equal(await row('g2').locator('.inbox-preview').innerText(), 'kho còn bao nhiêu thùng?');
  // Hours and minutes today; day and month for a time before midnight, as
  // the browser's Vietnamese format writes them (Chromium: "17-12").
  const today = new Date(ago(40)).toDateString() === new Date().toDateString();
  assert.match(await row('g1').locator('.inbox-when').innerText(), today ? /^\d{1,2}:\d{2}$/ : /^\d{2}[/.-]\d{2}$/);
  assert.equal(await row('g2').locator('.inbox-dot').getAttribute('title'), 'Đang chờ xử lý');
  assert.equal(await page.locator('#inbox-list .inbox-dot').count(), 1);
  // The mark is the connected account's initials.
  await page.locator('#inbox-mark[data-account="default"]').waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await page.locator('#inbox-mark').innerText(), 'SB');

  await page.fill('#inbox-search', '  KHO   còn ');
  assert.deepEqual(await titles(), ['Nhóm Kho']);
  await page.fill('#inbox-search', 'không có đâu');
  assert.equal(await page.locator('#inbox-list .inbox-note').innerText(), 'Không có hội thoại khớp bộ lọc.');
  await page.fill('#inbox-search', '');
  await page.click('#inbox-filter-unread');
  assert.deepEqual(await titles(), ['Nhóm Kho']);
  await page.click('#inbox-filter-all');
  assert.equal((await titles()).length, 4);
  assert.deepEqual(problems, []);
});

test('a transcript hides flagged and legacy transport lines, shows its picture and keeps markup as text', async () => {
  await openInbox();
  await openConversation('g-media');
  const transcript = page.locator('#inbox-transcript');
  await transcript.locator('img.inbox-media').waitFor({ timeout: 30000 });
  await eventually(() => transcript.locator('img.inbox-media').evaluate((img) => img.complete && img.naturalWidth === 1), 30000, 'the picture');
  const text = await transcript.innerText();
  assert.match(text, /Xem giúp em mẫu này/);
  assert.doesNotMatch(text, /khách đã gửi/i);
  assert.doesNotMatch(text, /media Zalo đã lưu/i);
  assert.ok(text.includes(HOSTILE), 'the hostile line as text');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await page.locator('#inbox-status').innerText(), /^Nhóm Zalo · lịch sử hội thoại · Bot tự động$/);
  assert.deepEqual(problems, []);
});

test('a failed send puts the exact text back; a successful one leaves the box empty', async () => {
  await openInbox();
  await openConversation('g1');
  const box = page.locator('#inbox-message');
  const status = page.locator('#inbox-send-status');
  scenario({ calls: { sendMessage: { throw: { message: 'tài khoản bị chặn gửi' } } } });
  const draft = '  Dạ còn hàng ạ\nmàu đỏ  ';
  await box.fill(draft);
  await box.press('Enter');
  await eventually(async () => (await status.innerText()).startsWith('Không gửi được: '), 30000, 'the refusal');
  assert.equal(await box.inputValue(), draft);

  scenario();
  await box.fill('Dạ còn hàng ạ');
  await page.click('#inbox-send');
  await eventually(async () => (await status.innerText()).startsWith('Đã gửi tin nhắn.'), 30000, 'the send');
  assert.equal(await page.locator('#inbox-message').inputValue(), '');
  assert.ok(sentTexts().includes('Dạ còn hàng ạ'), JSON.stringify(sentTexts()));
  assert.deepEqual(problems.filter((p) => !p.includes('/zalo/inbox/send') && !p.includes('Failed to load resource')), []);
});

test('the takeover button flips the thread and the status line', async () => {
  await openInbox();
  await openConversation('g-take');
  const button = page.locator('#inbox-takeover');
  assert.equal(await button.innerText(), 'Tiếp quản');
  assert.equal(await button.getAttribute('title'), 'Áp dụng cho cả hội thoại trên tài khoản này. Tin cũ không tự phát lại.');
  await button.click();
  await eventually(async () => (await page.locator('#inbox-takeover').innerText()) === 'Giao lại Bot', 30000, 'the taken thread');
  assert.equal(await page.locator('#inbox-status').innerText(), 'Nhóm Zalo · lịch sử hội thoại · Anh đang tiếp quản · Bot tạm dừng');
  const d = await daemon.call('GET', '/zalo/inbox/conversation?account_id=100&thread_id=g-take');
  assert.equal(d.body.control.human, true);
  await page.locator('#inbox-takeover').click();
  await eventually(async () => (await page.locator('#inbox-takeover').innerText()) === 'Tiếp quản', 30000, 'the thread given back');
  assert.match(await page.locator('#inbox-status').innerText(), / · Bot tự động$/);
  assert.deepEqual(problems, []);
});

test('a burst of change events within 90 ms causes one refresh', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const p = await context.newPage();
    const minted = await daemon.call('POST', '/portal/key');
    await p.goto(minted.body.url);
    // Five changes in one chunk of the stream, and no reconnection after it.
    await p.route('**/zalo/inbox/events*', async (route) => {
      await new Promise((r) => setTimeout(r, 500));
      await route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'retry: 600000\n\nevent: ready\ndata: {}\n\n' + 'event: inbox\ndata: {}\n\n'.repeat(5) });
    });
    let lists = 0;
    let landed = 0;
    p.on('request', (r) => { if (r.url().includes('/zalo/inbox/conversations')) lists += 1; });
    p.on('requestfinished', (r) => { if (r.url().includes('/zalo/inbox/conversations')) landed += 1; });
    await openInbox('', p);
    await eventually(() => landed >= 1, 30000, 'the first list');
    await eventually(() => landed >= 2, 30000, 'the refresh after the burst');
    // The reload button asks once more; nothing else came in between.
    await p.click('#inbox-reload');
    await eventually(() => landed >= 3, 30000, 'the reload');
    assert.equal(lists, 3);
  } finally {
    await context.close();
  }
});

test('framed with embed=1 it says it is ready and opens a session through the portal', async () => {
  await page.goto(`${daemon.base}/app/operations`);
  await page.evaluate(() => {
    window.__got = [];
    window.addEventListener('message', (e) => window.__got.push({ origin: e.origin, data: e.data }));
    // The frame posts through this window's postMessage: keep the target
    // origin each of its messages names (a "*" would reach any parent).
    window.__targets = [];
    const post = window.postMessage.bind(window);
    window.postMessage = (data, target, ...rest) => {
      window.__targets.push({ type: data && data.type, target: typeof target === 'string' ? target : target?.targetOrigin });
      return post(data, target, ...rest);
    };
    const f = document.createElement('iframe');
    f.id = 'inbox-frame-test';
    f.style.cssText = 'width:1100px;height:800px';
    f.src = '/app/inbox?embed=1&session_id=1001';
    document.body.replaceChildren(f);
  });
  await eventually(() => page.evaluate(() => window.__got.some((m) => m.data && m.data.type === 'tellvane:inbox-ready')), 30000, 'the ready message');
  const frame = page.frameLocator('#inbox-frame-test');
  await frame.locator('#inbox-list .inbox-row[data-thread="g1"]').waitFor({ timeout: 30000 });
  // The scope: only session 1001's conversations, without account badges.
  assert.equal(await frame.locator('#inbox-list .inbox-row').count(), 3);
  assert.equal(await frame.locator('.inbox-top').isHidden(), true);
  await frame.locator('#inbox-list .inbox-row[data-thread="g1"]').click();
  await frame.locator('#inbox-open-session').click();
  const got = await eventually(() => page.evaluate(() => window.__got.find((m) => m.data && m.data.type === 'tellvane:inbox-session')), 30000, 'the session message');
  assert.deepEqual(got.data, { type: 'tellvane:inbox-session', sid: '1001' });
  assert.equal(got.origin, daemon.base);
  const targets = await page.evaluate(() => window.__targets.filter((t) => String(t.type).startsWith('tellvane:inbox-')));
  assert.deepEqual(targets.map((t) => t.type).sort(), ['tellvane:inbox-ready', 'tellvane:inbox-session']);
  for (const t of targets) assert.equal(t.target, daemon.base, `${t.type} is posted to the portal's origin only`);
});

test('a scoped page of a session no rule serves says so and shows the mark "Z"', async () => {
  await openInbox('?session_id=1002');
  assert.equal(await page.locator('#inbox-list .inbox-note').innerText(),
    'Session này chưa được nối với tài khoản Zalo nào, hoặc chưa có tin đi qua TellVane.');
  // The connected account serves no rule of this session.
  await page.locator('#inbox-mark[data-account]').waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await page.locator('#inbox-mark').getAttribute('data-account'), '');
  assert.equal(await page.locator('#inbox-mark').innerText(), 'Z');
  assert.equal(await page.locator('#inbox-mark').getAttribute('title'), 'Tài khoản Zalo');
  assert.deepEqual(problems, []);
});
