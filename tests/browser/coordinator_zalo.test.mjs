// The Zalo parts of the coordinator page in Chromium against the real daemon
// whose default Zalo slot runs the zca-js stand-in logged in as 100: the
// command source typed by hand with the page's own check of the sender
// rules, and the report recipient in its default mode (the one who gives
// orders in a private chat) and in its custom mode (another bot account and
// friend), each saved into the coordinator's config.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, insertRow, launchBrowser, portalPage, closeAll, sessionRow, storeTime } from './harness.mjs';
import { installFakeZca } from './fakezca.mjs';

let daemon;
let browser;
let page;
let puts;
const COORD = '7501';
const SENDERS_TEXT = 'Chọn đúng nick, nhập ID cuộc chat và 1–20 UID người giao lệnh (khác nick bot).';
const SAVED = 'Đã lưu cấu hình và phạm vi Zalo. Chỉ nguồn được phép mới chuyển tin vào Điều phối.';

const SCENARIO = {
  ownId: '100',
  friends: [
    { userId: '201', displayName: '<b>Lan</b>', zaloName: 'lan', avatar: 'https://avatar.example/lan.png' },
    { userId: '202', displayName: 'Đức', zaloName: 'duc', avatar: 'http://avatar.example/duc.png' },
    { userId: '100', displayName: 'chính bot', zaloName: 'bot', avatar: '' },
  ],
  groups: {
    301: { groupId: '301', name: 'Nhóm <i>bán</i>', totalMember: 3, memberIds: ['401', '402', '100'],
      currentMems: [{ id: '401', dName: 'Minh' }, { id: '402', dName: '<b>Hà</b>' }, { id: '100', dName: 'bot' }] },
  },
};

const status = () => page.locator('#co-status');
async function config() {
  const r = await daemon.call('GET', '/coordinators');
  return r.body.configs.find((c) => c.session.id === COORD);
}

// Saves and waits for the status line to say `expect`; whether a PUT went out.
async function save(expect) {
  const sent = puts.length;
  await page.evaluate(() => { document.getElementById('co-status').textContent = ''; });
  await page.locator('#co-save').click();
  await status().filter({ hasText: expect }).waitFor({ timeout: 15000 });
  return puts.length > sent;
}

before(async () => {
  daemon = await Daemon.start();
  const bridgeDir = path.join(daemon.user, '.config', 'tellvane', 'zalo-zca');
  installFakeZca(daemon.user);
  fs.writeFileSync(path.join(bridgeDir, 'fakezca-scenario.json'), JSON.stringify(SCENARIO));
  fs.writeFileSync(path.join(bridgeDir, 'credentials.json'), JSON.stringify({ imei: 'i', cookie: [{ key: 'k' }], userAgent: 'ua' }));
  assert.equal((await daemon.call('POST', '/zalo/zca/start')).status, 204);
  await eventually(async () => (await daemon.call('GET', '/zalo/zca')).body?.connected === true, 60000, 'the bridge to log in');
  daemon.seed([sessionRow({ id: COORD, project: 'demo', agent: 'claude-code', cwd: daemon.work, name: 'điều phối' })]);
  browser = await launchBrowser();
  ({ page } = await portalPage(browser, daemon, { width: 1400, height: 1100 }));
  puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT') puts.push(r.postDataJSON());
  });
  page.on('dialog', (d) => d.accept().catch(() => {}));
  await page.goto(`${daemon.base}/app/coordinator?sid=${COORD}`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 30000 });
  await eventually(async () => (await page.evaluate(async () => {
    const r = await fetch('/zalo/zca/accounts', { credentials: 'same-origin' });
    return (await r.json()).find((a) => a.id === 'default')?.account_id;
  })) === '100', 30000, 'the default slot to know its account');
  // Read again so the page knows the logged-in account.
  await page.locator('#co-reload').click();
  await page.locator('#co-zalo-on').check();
  await page.locator('#co-zalo-accounts .co-acard[data-slot="default"] input').check();
});

after(() => closeAll(browser, daemon));

test('the sender rules are checked in the page before anything is sent', async () => {
  await page.locator('#co-zalo-advanced summary').click();
  const cases = [
    ['201', '', 'no sender'],
    ['201', '100', 'the bot itself'],
    ['2a1', '201', 'a chat id with a letter'],
    ['201', Array.from({ length: 21 }, (_, i) => String(500 + i)).join('\n'), '21 senders'],
    ['201', '201\n201', 'a repeated sender'],
  ];
  for (const [thread, senders, why] of cases) {
    await page.locator('#co-thread').fill(thread);
    await page.locator('#co-senders').fill(senders);
    assert.equal(await save(SENDERS_TEXT), false, why);
  }
  assert.equal(await config(), undefined, 'nothing was saved');
  assert.equal(puts.length, 0);
});

test('the report recipient by default is the one who gives orders in the private chat', async () => {
  await page.locator('#co-thread').fill('201');
  await page.locator('#co-senders').fill('201');
  await page.locator('#co-report-on').check();
  await page.locator('#co-report-target', { hasText: 'Báo cáo gửi UID 201 qua nick default.' }).waitFor({ timeout: 15000 });
  assert.equal(await save(SAVED), true);
  const cfg = await config();
  assert.deepEqual(cfg.zalo, { enabled: true, slot: 'default', account_id: '100', thread_id: '201', is_group: false, senders: ['201'] });
  assert.deepEqual(cfg.alerts, { enabled: true, slot: 'default', account_id: '100', recipient_uid: '201' });

  // A group source cannot take the reports.
  await page.locator('input[name="co-zalo-type"][value="group"]').check();
  await page.locator('#co-zalo-advanced summary').click();
  await page.locator('#co-thread').fill('301');
  await page.locator('#co-senders').fill('201');
  assert.equal(await save('Chọn cuộc chat riêng với người ra lệnh, hoặc chọn nơi nhận báo cáo khác trong Nâng cao của phần Zalo.'), false);
});

test('the custom report recipient: another friend of a chosen bot account', async () => {
  await page.locator('#co-report-advanced summary').click();
  await page.locator('#co-report-custom').check();
  await page.locator('#co-report-accounts .co-acard[data-slot="default"] input').check();
  await page.locator('#co-report-recipient').fill('100');
  assert.equal(await save('Chọn nick bot và người nhận báo cáo trong phần Nâng cao của phần Zalo.'), false);
  await page.locator('#co-report-recipient').fill('202');
  assert.equal(await save(SAVED), true);
  const cfg = await config();
  assert.deepEqual(cfg.zalo, { enabled: true, slot: 'default', account_id: '100', thread_id: '301', is_group: true, senders: ['201'] });
  assert.deepEqual(cfg.alerts, { enabled: true, slot: 'default', account_id: '100', recipient_uid: '202' });
  // Read back, the page shows the custom mode with its recipient.
  await page.locator('#co-reload').click();
  await page.locator('#co-revision', { hasText: `Revision ${cfg.revision}` }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#co-report-custom').isChecked(), true);
  assert.equal(await page.locator('#co-report-recipient').inputValue(), '202');
  assert.equal(await page.locator('#co-thread').inputValue(), '301');
});

// One incoming message through the stand-in, as Zalo delivers it.
function emit(step) {
  const dir = path.join(daemon.user, '.config', 'tellvane', 'zalo-zca', 'fakezca-control');
  fs.mkdirSync(dir, { recursive: true });
  emitted += 1;
  const name = `${String(emitted).padStart(6, '0')}.json`;
  fs.writeFileSync(path.join(dir, `.${name}`), JSON.stringify({ emit: 'message', args: [step] }));
  fs.renameSync(path.join(dir, `.${name}`), path.join(dir, name));
}
let emitted = 0;

test('the source picked from received chats and from the directory; replies for another account are refused', async () => {
  emit({ type: 0, threadId: '201', data: { msgId: 'm1', uidFrom: '201', dName: 'Lan', content: 'chào' } });
  emit({ type: 1, threadId: '301', data: { msgId: 'm2', uidFrom: '401', dName: 'Minh', content: 'a', idTo: '301' } });
  emit({ type: 1, threadId: '301', data: { msgId: 'm3', uidFrom: '402', dName: '<b>Hà</b>', content: 'b', idTo: '301' } });
  await eventually(async () => (await daemon.call('GET', '/coordinators?zalo_slot=default')).body?.conversations?.length === 2, 30000,
    'two received conversations');

  await page.locator('#co-zalo-advanced summary').click();
  await page.locator('#co-received-open').click();
  const group = page.locator('#co-received .co-conv[data-thread="301"]');
  await group.waitFor({ timeout: 15000 });
  await group.locator('button').click();
  const senders = page.locator('#co-received-senders label');
  assert.deepEqual(await senders.evaluateAll((n) => n.map((l) => l.dataset.uid)), ['401', '402']);
  assert.match(await senders.nth(1).innerText(), /<b>Hà<\/b> · 402/);
  await senders.nth(1).locator('input').check();
  assert.equal(await page.locator('#co-thread').inputValue(), '301');
  assert.equal(await page.locator('#co-senders').inputValue(), '402');
  assert.equal(await page.locator('input[name="co-zalo-type"][value="group"]').isChecked(), true);

  // A reply that speaks for another account is refused.
  const other = async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, json: { ...body, account_id: '999' } });
  };
  await page.route('**/coordinators?zalo_slot=*', other);
  await page.locator('#co-received-open').click();
  await status().filter({ hasText: 'Danh tính nick đã đổi. Đọc lại và xác nhận nick trước.' }).waitFor({ timeout: 15000 });
  await page.locator('input[name="co-zalo-type"][value="dm"]').check();
  await page.locator('#co-dir .co-dir-open').click();
  await status().filter({ hasText: 'Danh tính nick hoặc danh bạ đã đổi. Đọc lại cấu hình.' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#co-dir .co-dir-row').count(), 0);
  await page.unroute('**/coordinators?zalo_slot=*', other);

  // The friends of the bot: names as text, avatars only from https, never the bot itself.
  await page.locator('#co-dir .co-dir-open').click();
  const rows = page.locator('#co-dir .co-dir-row');
  await eventually(async () => (await rows.count()) === 2, 15000, 'two friends');
  assert.deepEqual(await rows.evaluateAll((n) => n.map((r) => r.dataset.id)), ['201', '202']);
  assert.equal(await rows.nth(0).locator('.co-sname').innerText(), '<b>Lan</b>');
  assert.equal(await page.locator('#co-dir img').count(), 1);
  assert.equal(await page.locator('#co-dir img').getAttribute('src'), 'https://avatar.example/lan.png');
  await page.locator('#co-dir .co-dir-search').fill('duc');
  await eventually(async () => (await rows.count()) === 1, 10000, 'the search without marks');
  await rows.first().click();
  assert.equal(await page.locator('#co-thread').inputValue(), '202');
  assert.equal(await page.locator('#co-senders').inputValue(), '202');
  await page.locator('#co-report-custom').uncheck();
  assert.equal(await save(SAVED), true);
  const cfg = await config();
  assert.deepEqual(cfg.zalo, { enabled: true, slot: 'default', account_id: '100', thread_id: '202', is_group: false, senders: ['202'] });
  assert.deepEqual(cfg.alerts, { enabled: true, slot: 'default', account_id: '100', recipient_uid: '202' });
});

test('a group from the directory, then its members as the ones who give orders', async () => {
  await page.locator('input[name="co-zalo-type"][value="group"]').check();
  await page.locator('#co-dir .co-dir-open').click();
  const row = page.locator('#co-dir .co-dir-row[data-id="301"]');
  await row.waitFor({ timeout: 30000 });
  assert.equal(await row.locator('.co-sname').innerText(), 'Nhóm <i>bán</i>');
  assert.equal(await row.locator('.co-sid').innerText(), '301 · 3 thành viên');
  await row.click();
  const members = page.locator('#co-dir .co-member');
  await eventually(async () => (await members.count()) === 2, 30000, 'the members without the bot');
  assert.deepEqual(await members.evaluateAll((n) => n.map((m) => m.dataset.id)), ['401', '402']);
  assert.match(await members.nth(1).innerText(), /<b>Hà<\/b> · 402/);
  await members.nth(0).locator('input').check();
  assert.equal(await page.locator('#co-thread').inputValue(), '301');
  assert.equal(await page.locator('#co-senders').inputValue(), '401');
  // The reports cannot follow a group; they are switched off for this save.
  await page.locator('#co-report-on').uncheck();
  assert.equal(await save(SAVED), true);
  const cfg = await config();
  assert.deepEqual(cfg.zalo, { enabled: true, slot: 'default', account_id: '100', thread_id: '301', is_group: true, senders: ['401'] });
  assert.equal(cfg.alerts?.enabled ?? false, false);
});

test('a bot account that logged in as another id asks to confirm it; a saved slot no longer listed is still shown', async () => {
  const book = (await daemon.call('GET', '/coordinators')).body;
  const write = (zalo) => daemon.seed([insertRow('settings', { key: 'coordinators.v1', updated_at: storeTime(),
    value: JSON.stringify({ ...book, configs: book.configs.map((c) => (c.session.id === COORD ? { ...c, zalo } : c)) }) }, { replace: true })]);
  write({ enabled: true, slot: 'default', account_id: '999', thread_id: '301', is_group: true, senders: ['401'] });
  await page.locator('#co-reload').click();
  await page.locator('#co-identity', { hasText: 'Nick default đã đổi danh tính: trước là 999, nay là 100.' }).waitFor({ timeout: 15000 });
  await page.locator('#co-identity-accept').click();
  await eventually(async () => (await page.locator('#co-identity').count()) === 0, 10000, 'the new identity taken');
  assert.equal(await page.locator('#co-thread').inputValue(), '', 'the chat is chosen again');
  assert.equal(await page.locator('#co-senders').inputValue(), '');
  assert.equal(await page.locator('#co-save').innerText(), 'Lưu thay đổi');

  const gone = `za-${'ab'.repeat(12)}`;
  write({ enabled: true, slot: gone, account_id: '555', thread_id: '301', is_group: true, senders: ['401'] });
  await page.locator('#co-reload').click();
  const card = page.locator(`#co-zalo-accounts .co-acard[data-slot="${gone}"]`);
  await card.waitFor({ timeout: 15000 });
  assert.equal(await card.locator('.co-sid').innerText(), 'Nick đã lưu — chưa đọc được trạng thái');
  assert.equal(await card.locator('input').isChecked(), true);
});
