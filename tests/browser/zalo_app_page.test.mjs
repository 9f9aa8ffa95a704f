// The Zalo page in Chromium against the real daemon, with the zca-js
// stand-in as the default slot's bridge (no saved login, so it asks for a
// QR code): a daemon that knows no account, the reading switch with the QR
// dialog until the login opens "Chuyển tiếp", a rule built in the editor and
// saved as the whole list, a stopped session's rule, the settings with the
// core rules' states, and the Runtime tab that polls only while it shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage, sessionRow } from './harness.mjs';
import { installFakeZca } from './fakezca.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

let daemon;
let browser;
let page;
let problems;
let bridgeDir;
let live;
let hook;
let controls = 0;

function control(step) {
  const dir = path.join(bridgeDir, 'fakezca-control');
  fs.mkdirSync(dir, { recursive: true });
  const name = `${String(++controls).padStart(6, '0')}.json`;
  fs.writeFileSync(path.join(dir, `.${name}`), JSON.stringify(step));
  fs.renameSync(path.join(dir, `.${name}`), path.join(dir, name));
}

before(async () => {
  daemon = await Daemon.start();
  bridgeDir = path.join(daemon.user, '.config', 'tellvane', 'zalo-zca');
  installFakeZca(daemon.user);
  fs.writeFileSync(path.join(bridgeDir, 'fakezca-scenario.json'), JSON.stringify({
    ownId: '100',
    profiles: { 100: { zaloName: 'Shop Bot', displayName: 'Shop Bot' } },
    context: { imei: 'i', cookie: [{ key: 'k' }], userAgent: 'ua' },
    groups: { g1: { name: 'Nhóm Bán', totalMember: 3 }, g2: { name: 'Ánh Sáng', totalMember: 4 }, g3: { name: 'Bạn Bè', totalMember: 5 } },
  }));
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  // Seeded before any session is spawned: the daemon draws a new session's
  // id at random among the ids not in use, so it never takes a seeded one.
  daemon.seed([sessionRow({ id: '1009', project: 'demo', agent: 'opencode', cwd: daemon.work, name: 'Ca cũ' })]);
  const s = await daemon.call('POST', '/sessions', { project: 'demo', agent: 'opencode', name: 'Bán hàng' });
  assert.equal(s.status, 201, JSON.stringify(s.body));
  live = s.body.id;
  await eventually(async () => (await daemon.session(live))?.status === 'idle', 60000, 'the session idle');
  hook = path.join(daemon.home, 'zalo-hooks', 'loc.py');
  await eventually(() => fs.existsSync(path.dirname(hook)), 30000, 'the hooks folder');
  fs.writeFileSync(hook, 'def before(payload):\n    return None\n', { mode: 0o600 });
  const rules = await daemon.call('PUT', '/zalo/zca/accounts/default/rules', [
    { id: 'r1', account_slot: 'default', groups: ['g1'], session: live, debounce_sec: 5, template: '', filter_script: hook, kb_scopes: ['ban-hang'] },
    { id: 'r-old', account_slot: 'default', groups: ['g2'], session: '1009', debounce_sec: 0, template: '' },
  ]);
  assert.equal(rules.status, 200, JSON.stringify(rules.body));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1280, height: 900 }));
});

beforeEach(() => {
  if (problems) problems.length = 0;
});

after(() => closeAll(browser, daemon));

async function openZalo(p = page) {
  await p.goto(`${daemon.base}/app/zalo`);
  await p.locator('#zalo-drawer-open').click();
  await p.locator('#zalo-drawer').waitFor({ timeout: 30000 });
}

const stored = async () => (await daemon.call('GET', '/zalo/zca/accounts/default/rules')).body;

test('a daemon that knows no account says so', async () => {
  const context = await browser.newContext();
  try {
    const p = await context.newPage();
    await p.goto((await daemon.call('POST', '/portal/key')).body.url);
    await p.route('**/zalo/zca/accounts', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
    await p.goto(`${daemon.base}/app/zalo`);
    assert.equal(await p.title(), 'Zalo · TellVane');
    await eventually(async () => (await p.locator('#zalo-state-msg').textContent()) === 'Không đọc được trạng thái từ daemon: Chưa có tài khoản Zalo',
      30000, 'the refusal');
  } finally {
    await context.close();
  }
});

test('switching "Đọc tin" on shows the QR and the scanned hint, and the login opens "Chuyển tiếp"', async () => {
  await openZalo();
  assert.equal(await page.locator('#zalo-head-name').innerText(), 'Zalo (chưa kết nối)');
  assert.equal(await page.locator('#zalo-tab-rules').isHidden(), true);
  await page.locator('#zalo-read').check();
  const dialog = page.locator('#zalo-qr-dialog');
  await dialog.waitFor({ timeout: 30000 });
  control({ qr: { type: 0, data: { image: `data:image/png;base64,${PNG}` } } });
  await eventually(async () => (await page.locator('#zalo-qr-hint').innerText()) === 'Mở Zalo trên điện thoại → Thêm → Quét mã QR.', 30000, 'the QR');
  assert.equal(await page.locator('#zalo-qr-img').isVisible(), true);
  control({ qr: { type: 2, data: {} } });
  await eventually(async () => (await page.locator('#zalo-qr-hint').innerText()) === 'Đã quét. Bấm xác nhận trên điện thoại để hoàn tất.', 30000, 'the scanned hint');
  control({ qr_done: true });
  await dialog.waitFor({ state: 'hidden', timeout: 60000 });
  await page.locator('#zalo-pane-rules').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#zalo-tab-rules').getAttribute('aria-selected'), 'true');
  await eventually(async () => (await page.locator('#zalo-head-name').innerText()) === 'Zalo (Shop Bot)', 30000, 'the connected head');
  // The stopped session's rule is marked.
  const old = page.locator('.zalo-rule[data-rule="r-old"]');
  await eventually(async () => (await old.innerText()).includes('ĐÃ TẮT'), 30000, 'the stopped mark');
  assert.match(await old.innerText(), /Ánh Sáng/);
  assert.equal(await page.locator('.zalo-rule[data-rule="r1"] .zalo-badge').count(), 0);
  assert.deepEqual(problems, []);
});

test('a rule made in the editor is saved as the whole list keeping its hook and scopes', async () => {
  await openZalo();
  await page.locator('.zalo-rule[data-rule="r1"] .zalo-rule-edit').click();
  await page.locator('#zalo-pane-editor').waitFor({ timeout: 30000 });
  await eventually(async () => (await page.locator('#zalo-group-list .zalo-check').count()) === 3, 60000, 'the groups');
  assert.deepEqual((await page.locator('#zalo-group-list .zalo-check').allInnerTexts()).map((t) => t.split('·')[0].trim()),
    ['Ánh Sáng', 'Bạn Bè', 'Nhóm Bán']);
  // Only live sessions are offered; the rule's own is chosen.
  assert.deepEqual(await page.locator('#zalo-session-list input').evaluateAll((xs) => xs.map((x) => [x.value, x.checked])), [[live, true]]);
  await page.locator('#zalo-group-list input[value="g3"]').check();
  await page.locator('#zalo-guide-presets button', { hasText: 'Chăm sóc khách hàng' }).click();
  assert.equal(await page.locator('#zalo-rule-role').inputValue(), 'Nhân viên chăm sóc khách hàng sau bán.');
  const note = '{"ghi_chu": "gọi lại cho khách sau 5 phút"}';
  await page.locator('#zalo-guide-file').setInputFiles({ name: 'ghi-chu.json', mimeType: 'application/json', buffer: Buffer.from(note) });
  await eventually(async () => (await page.locator('#zalo-rule-workflow').inputValue()) === note, 30000, 'the file in workflow');
  assert.equal(await page.locator('#zalo-rule-role').inputValue(), 'Nhân viên chăm sóc khách hàng sau bán.');
  await page.locator('.zalo-advanced summary', { hasText: 'Định dạng tin gửi vào Agent' }).click();
  await page.locator('#zalo-template-presets button', { hasText: 'Mẫu 2' }).click();
  assert.equal(await page.locator('#zalo-template-preview').innerText(), '[Khách hàng thân thiết] Lan (uid 100200300): Shop ơi mẫu này còn size M không?');
  await page.click('#zalo-rule-save');
  await eventually(async () => (await page.locator('#zalo-rules-msg').innerText()) ===
    'Đã lưu quy tắc. Đang gửi hướng dẫn xử lý vào session đích — mở cuộc chat đó để xem.', 30000, 'the saved rule');
  const rules = await stored();
  assert.deepEqual(rules.map((r) => r.id), ['r1', 'r-old']);
  const r1 = rules[0];
  assert.equal(r1.filter_script, hook);
  assert.deepEqual(r1.kb_scopes, ['ban-hang']);
  assert.deepEqual(r1.groups, ['g1', 'g3']);
  assert.equal(r1.session, live);
  assert.equal(r1.workflow, note);
  assert.equal(r1.tone, 'Lịch sự, kiên nhẫn, đồng cảm.');
  assert.equal(r1.template, '[{group}] {nick} (uid {zalo_uid}): {message}');
  assert.equal(r1.debounce_sec, 5);
  assert.equal(rules[1].session, '1009');

  // The stopped target cannot be chosen again, and the last rule's choice
  // is not shown while the sessions are read afresh.
  const slowSessions = async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 400));
    await route.continue();
  };
  await page.route('**/sessions', slowSessions);
  const fresh = page.waitForResponse((r) => new URL(r.url()).pathname === '/sessions');
  await page.locator('.zalo-rule[data-rule="r-old"] .zalo-rule-edit').click();
  await page.locator('#zalo-pane-editor').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#zalo-session-list input:checked').count(), 0);
  await fresh;
  await page.unroute('**/sessions', slowSessions);
  await eventually(async () => (await page.locator('#zalo-session-list input').count()) === 1, 30000, 'the sessions');
  assert.equal(await page.locator('#zalo-session-list input:checked').count(), 0);
  await page.click('#zalo-rule-save');
  assert.equal(await page.locator('#zalo-editor-msg').innerText(), 'Chọn một session ở bước 2 để nhận tin.');
  assert.equal((await stored())[1].session, '1009');
  assert.deepEqual(problems, []);
});

test('settings save and the core rules show their states', async () => {
  await openZalo();
  await page.click('#zalo-tab-config');
  await page.locator('#zalo-pane-config').waitFor({ timeout: 30000 });
  const state = page.locator('#zalo-core-state');
  assert.equal(await state.innerText(), 'Mặc định an toàn');
  await page.fill('#zalo-delay-min', '3');
  await page.fill('#zalo-delay-max', '9');
  await page.fill('#zalo-undo-every', '4');
  await page.locator('input[name="zalo-scope"][value="picked"]').check();
  await page.click('#zalo-save-config');
  await eventually(async () => (await page.locator('#zalo-msg').innerText()) === 'Đã lưu. zca-js đã cài — bật công tắc "Đọc tin" để đăng nhập.', 30000, 'the save');
  let s = (await daemon.call('GET', '/zalo/zca/accounts/default/settings')).body;
  assert.deepEqual([s.delay_min, s.delay_max, s.undo_every, s.scope, s.core_rules_custom], [3, 9, 4, 'picked', false]);

  await page.locator('.zalo-advanced summary', { hasText: 'Luật vận hành chung' }).click();
  await page.fill('#zalo-core-rules', 'Luôn chào khách bằng tên.');
  assert.equal(await state.innerText(), 'Thay đổi chưa lưu');
  await page.click('#zalo-save-config');
  await eventually(async () => (await state.innerText()) === 'Đã tùy chỉnh', 30000, 'the custom rules');
  s = (await daemon.call('GET', '/zalo/zca/accounts/default/settings')).body;
  assert.deepEqual([s.core_rules, s.core_rules_custom], ['Luôn chào khách bằng tên.', true]);

  await page.click('#zalo-core-reset');
  assert.equal(await state.innerText(), 'Sẽ dùng mặc định');
  await page.click('#zalo-save-config');
  await eventually(async () => (await state.innerText()) === 'Mặc định an toàn', 30000, 'the default again');
  s = (await daemon.call('GET', '/zalo/zca/accounts/default/settings')).body;
  assert.equal(s.core_rules_custom, false);
  assert.deepEqual(problems, []);
});

test('the Runtime tab shows and clears the time line and polls only while it shows', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const p = await context.newPage();
    await p.goto((await daemon.call('POST', '/portal/key')).body.url);
    await p.clock.install();
    const asked = [];
    const landed = [];
    p.on('request', (r) => { if (new URL(r.url()).pathname === '/zalo/runtime') asked.push(r); });
    p.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/zalo/runtime') landed.push(r); });
    await openZalo(p);
    assert.equal(asked.length, 0);
    await p.click('#zalo-tab-runtime');
    await eventually(async () => (await p.locator('#zalo-runtime .zalo-line').count()) >= 2, 30000, 'the time line');
    assert.match(await p.locator('#zalo-runtime .zalo-line').first().innerText(), /tellvane .* · đường Zalo: zca \(Trình duyệt ẩn\)/);
    assert.match(await p.locator('#zalo-runtime-count').innerText(), /^\d+ dòng$/);
    await p.click('#zalo-runtime-clear');
    await eventually(async () => (await p.locator('#zalo-runtime .zalo-line').allInnerTexts()).join('|').includes('terminal đã được xoá') &&
      (await p.locator('#zalo-runtime .zalo-line').count()) === 1, 30000, 'the cleared log');
    assert.equal(await p.locator('#zalo-runtime .zalo-line-mark').innerText(), '›');
    assert.equal(await p.locator('#zalo-runtime-count').innerText(), '1 dòng');
    const shown = landed.length;
    await p.clock.runFor(3100);
    await eventually(() => landed.length > shown, 30000, 'a poll while shown');

    await p.click('#zalo-tab-config');
    await eventually(() => landed.length === asked.length, 30000, 'the last poll to land');
    const hidden = asked.length;
    await p.clock.runFor(20000);
    // Back on the tab: its first read is the next request after the hidden spell.
    await p.click('#zalo-tab-runtime');
    await eventually(() => asked.length > hidden, 30000, 'the read on showing');
    assert.equal(asked.length, hidden + 1);
  } finally {
    await context.close();
  }
});
