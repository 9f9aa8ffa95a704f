// The operations console in Chromium against the real daemon, whose store
// holds seeded operations and a hand-off ledger (written with the sqlite3
// program while the daemon runs) and whose user folder holds the Claude Code
// transcript of one trace: the health cards, the list in its order and with a
// filter, a row's dossier with its decision, replies and trace turns, a
// hostile title and turn shown as text, the dossier opened from the address,
// the embedded page telling its parent that it is ready without its header
// and health cards, and the alert panel over the daemon's own alerts (the
// operation running too long, the hand-off left unchanged).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, handoffLedger, handoffTask, insertRow, operationRow, launchBrowser, portalPage, storeTime, watchDialogs, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let dialogs;
let shopId;
const alertCalls = [];
const CONV = '5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6';
const HOSTILE_TITLE = '<img src=x onerror=alert(1)>';
const HOSTILE_TURN = 'Khách hỏi: <script>window.__pwned = 1</script> giá bao nhiêu?';

const ts = (msAgo) => storeTime(Date.now() - msAgo);

const operation = operationRow;

function event(id, kind, detail, msAgo) {
  return insertRow('operation_event', { operation_id: id, kind, detail, created_at: ts(msAgo) });
}

const line = (type, content) => `${JSON.stringify({ type, message: { content } })}\n`;

before(async () => {
  daemon = await Daemon.start();
  const shop = path.join(daemon.work, 'shop');
  fs.mkdirSync(shop);
  const added = await daemon.call('POST', '/projects', { name: 'shop', path: shop });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  shopId = added.body.id;
  const earlier = line('user', 'chào') + line('assistant', 'chào anh');
  const during = line('user', HOSTILE_TURN) + line('assistant', 'Dạ 50k ạ');
  daemon.writeClaudeTranscript('/srv/shop', CONV, earlier + during);
  const start = Buffer.byteLength(earlier);
  const end = start + Buffer.byteLength(during);
  daemon.seed([
    operation({ id: 'zalo_batch:b1', source_kind: 'zalo_batch', source_id: 'b1', sid: '1001', project: 'shop', agent: 'claude-code',
      title: 'Lô Zalo: khách hỏi giá', input: 'A: giá bao nhiêu?', state: 'completed', outcome: 'sent',
      created_at: ts(60000), started_at: ts(59000), settled_at: ts(50000) }),
    event('zalo_batch:b1', 'created', '', 60000),
    event('zalo_batch:b1', 'started', '', 59000),
    event('zalo_batch:b1', 'kb_served', 'Kho tri thức đã đưa sẵn đoạn khớp.', 58000),
    event('zalo_batch:b1', 'reply_sent', 'Dạ 50k ạ', 55000),
    event('zalo_batch:b1', 'completed', '', 50000),
    insertRow('operation_trace', { operation_id: 'zalo_batch:b1', adapter: 'claude-code', conversation_id: CONV, cwd: '/srv/shop',
      start_offset: start, end_offset: end, state: 'exact', reason: '', updated_at: ts(50000) }),
    // Running for an hour: past the console's threshold for operations.
    operation({ id: 'schedule_run:r1', source_kind: 'schedule_run', source_id: 'r1', title: 'Lịch: báo cáo sáng', state: 'running',
      created_at: ts(3600000), started_at: ts(3600000) }),
    event('schedule_run:r1', 'created', '', 3600000),
    operation({ id: 'zalo_batch:b2', source_kind: 'zalo_batch', source_id: 'b2', title: HOSTILE_TITLE, input: HOSTILE_TITLE,
      state: 'failed', last_error: 'pump', created_at: ts(30000), started_at: ts(29000), settled_at: ts(28000) }),
    event('zalo_batch:b2', 'created', '', 30000),
    event('zalo_batch:b2', 'failed', '', 28000),
    // A hand-off unchanged for 20 minutes: past the threshold for tasks.
    handoffLedger([handoffTask({ id: 'H-1', project: 'shop', title: HOSTILE_TITLE, created: Date.now() - 3600000,
      updated: Date.now() - 1200000 })]),
  ]);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 }));
  dialogs = watchDialogs(page);
  // What the panel asks the daemon, and what it answers.
  page.on('response', async (res) => {
    const req = res.request();
    const u = new URL(req.url());
    if (u.pathname !== '/operations/alerts') return;
    alertCalls.push({ method: req.method(), q: Object.fromEntries(u.searchParams), body: req.postDataJSON?.() ?? null,
      reply: await res.json().catch(() => null) });
  });
});

after(() => closeAll(browser, daemon));

const rows = () => page.locator('#list .ops-row');

test('the list shows the seeded operations, running first, and a filter narrows it', async () => {
  await page.goto(`${daemon.base}/app/operations`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
  await eventually(async () => (await page.locator('#health .ops-card').count()) === 5, 10000, 'the five health cards');
  assert.equal(await page.locator('#health .ops-card[data-code="zalo"]').getAttribute('href'), '/app/zalo');
  assert.deepEqual(await rows().evaluateAll((rs) => rs.map((r) => r.dataset.id)),
    ['schedule_run:r1', 'zalo_batch:b2', 'zalo_batch:b1']);
  const hostile = rows().filter({ has: page.locator('.ops-title', { hasText: HOSTILE_TITLE }) });
  assert.equal(await hostile.count(), 1);
  assert.equal(await page.locator('#list img').count(), 0);
  assert.match(await rows().first().innerText(), /Hẹn giờ/);
  assert.match(await rows().first().innerText(), /Đang xử lý/);

  await page.selectOption('#f-source', 'zalo_batch');
  await eventually(async () => (await rows().count()) === 2, 10000, 'the Zalo rows only');
  await page.selectOption('#f-state', 'failed');
  await eventually(async () => (await rows().count()) === 1, 10000, 'the failed row only');
  assert.equal(await rows().first().getAttribute('data-id'), 'zalo_batch:b2');
});

test('a row opens its dossier with the decision, the replies and the trace turns, as text', async () => {
  await page.goto(`${daemon.base}/app/operations`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
  await page.locator('#list .ops-row[data-id="zalo_batch:b1"]').click();
  const dossier = page.locator('#dossier');
  await dossier.locator('.ops-dossier-head[data-id="zalo_batch:b1"]').waitFor({ timeout: 10000 });
  assert.equal(new URL(page.url()).searchParams.get('operation'), 'zalo_batch:b1');
  assert.equal(await dossier.locator('.ops-dossier-title').innerText(), 'Lô Zalo: khách hỏi giá');
  assert.equal(await dossier.locator('.ops-input').innerText(), 'A: giá bao nhiêu?');
  assert.equal(await dossier.locator('.ops-action').innerText(), 'Hoàn tất');
  assert.match(await dossier.innerText(), /Tóm tắt từ dữ liệu vận hành đã ghi; không phải suy luận nội bộ của agent\./);
  assert.match(await dossier.innerText(), /Kho tri thức đã đưa sẵn đoạn khớp\./);
  assert.equal(await dossier.locator('.ops-reply').innerText(), 'Dạ 50k ạ');
  assert.equal(await dossier.locator('.ops-trace-label').innerText(), 'Hội thoại của Lô');
  const turns = dossier.locator('.ops-turn');
  assert.deepEqual(await turns.evaluateAll((ts) => ts.map((t) => [t.dataset.role, t.querySelector('pre').textContent])),
    [['user', HOSTILE_TURN], ['agent', 'Dạ 50k ạ']]);
  assert.equal(await turns.first().locator('strong').innerText(), 'Người dùng');
  assert.equal(await turns.last().locator('strong').innerText(), 'Agent');
  assert.equal(await dossier.locator('script').count(), 0);
  assert.equal(await dossier.locator('a', { hasText: 'Học tri thức từ việc này' }).getAttribute('href'),
    '/app/kb?learn_from=zalo_batch%3Ab1&sid=1001&project=shop');
  assert.equal(await dossier.locator('a', { hasText: 'Đối chiếu bàn giao' }).getAttribute('href'), '/app/handoffs?operation=zalo_batch%3Ab1');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the address opens a dossier; a failed operation reads its error as the reason', async () => {
  await page.goto(`${daemon.base}/app/operations?operation=${encodeURIComponent('zalo_batch:b2')}`);
  const dossier = page.locator('#dossier');
  await dossier.locator('.ops-dossier-head[data-id="zalo_batch:b2"]').waitFor({ timeout: 10000 });
  assert.equal(await dossier.locator('.ops-dossier-title').innerText(), HOSTILE_TITLE);
  assert.equal(await dossier.locator('.ops-action').innerText(), 'Dừng vì lỗi');
  assert.match(await dossier.locator('.ops-timeline').innerText(), /Dừng vì lỗi: pump\./);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#list .ops-row[aria-current="true"]').getAttribute('data-id'), 'zalo_batch:b2');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});

test('embedded, the console hides its header, reads no health and tells its parent it is ready', async () => {
  await page.goto(`${daemon.base}/app/files`);
  const healthReads = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/operations/health') healthReads.push(r.url());
  });
  const ready = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('message', (ev) => {
      if (ev.origin === location.origin && ev.data && ev.data.type === 'tellvane:operations-ready') resolve(ev.data.type);
    });
    const frame = document.createElement('iframe');
    frame.id = 'ops-frame';
    frame.src = '/app/operations?embed=1';
    document.body.append(frame);
  }));
  assert.equal(ready, 'tellvane:operations-ready');
  const frame = page.frameLocator('#ops-frame');
  await frame.locator('#list .ops-row').first().waitFor();
  assert.equal(await frame.locator('#ops-head').isHidden(), true);
  assert.equal(await frame.locator('.tv-rail').count(), 0);
  assert.deepEqual(healthReads, []);
});

test('the alert panel lists the alerts with their links; "Ẩn tới khi thay đổi" hides one and the hidden count grows', async () => {
  await page.goto(`${daemon.base}/app/operations`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
  const alerts = page.locator('#alerts .ops-alert');
  // Oldest first: the operation running for an hour, then the hand-off.
  await eventually(async () => (await alerts.count()) === 2, 10000, 'the two alerts');
  assert.deepEqual(await alerts.evaluateAll((as) => as.map((a) => a.dataset.kind)), ['operation', 'handoff']);
  assert.equal(await page.locator('#alerts-status').getAttribute('data-hidden'), '0');
  assert.equal(await alerts.first().locator('.ops-alert-title').innerText(), 'Lịch: báo cáo sáng');
  assert.equal(await alerts.nth(1).locator('.ops-alert-title').innerText(), HOSTILE_TITLE);
  assert.equal(await page.locator('#alerts img').count(), 0);
  assert.equal(await alerts.first().locator('a').getAttribute('href'), '/app/operations?operation=schedule_run%3Ar1');
  assert.equal(await alerts.nth(1).locator('a').getAttribute('href'), '/app/handoffs?task=H-1');
  assert.match(await page.locator('#alerts').innerText(), /Chỉ quan sát/);

  // The thresholds go into the query of both the listing and the hiding.
  await page.fill('#alert-operation_minutes', '7');
  await page.locator('#alert-operation_minutes').dispatchEvent('change');
  await eventually(() => alertCalls.at(-1)?.q.operation_minutes === '7' && alertCalls.at(-1).reply, 15000, 'the threshold asked');
  const shown = alertCalls.at(-1).reply.alerts;
  await alerts.first().locator('button', { hasText: 'Ẩn tới khi thay đổi' }).click();
  await eventually(async () => (await alerts.count()) === 1, 15000, 'the alert hidden');
  assert.equal(await page.locator('#alerts-status').getAttribute('data-hidden'), '1');
  assert.match(await page.locator('#alerts-status').innerText(), /đang ẩn 1/);
  assert.equal(await alerts.first().getAttribute('data-kind'), 'handoff');
  // The page may draw the reply before the test's response handler has kept it.
  await eventually(() => alertCalls.some((c) => c.method === 'POST' && c.reply), 15000, 'the hiding kept');
  const post = alertCalls.find((c) => c.method === 'POST');
  assert.deepEqual(post.body, { id: shown[0].id, fingerprint: shown[0].fingerprint, snooze: false });
  assert.match(shown[0].id, /^[0-9a-f]{32}$/);
  assert.deepEqual(post.q, { project: '', task_minutes: '10', operation_minutes: '7', takeover_minutes: '60' });
  // The daemon keeps it hidden: a fresh read of the page still leaves it out.
  assert.equal((await daemon.call('GET', '/operations/alerts?operation_minutes=7')).body.hidden, 1);

  await alerts.first().locator('button', { hasText: 'Nhắc sau 30 phút' }).click();
  await eventually(async () => (await alerts.count()) === 0, 15000, 'the alert snoozed');
  await eventually(() => alertCalls.filter((c) => c.method === 'POST').length === 2, 15000, 'the snooze kept');
  assert.equal(alertCalls.filter((c) => c.method === 'POST').at(-1).body.snooze, true);
  assert.equal(await page.locator('#alerts-status').getAttribute('data-hidden'), '2');

  // One project's scope leaves the daemon-wide health out, and says so.
  await page.selectOption('#alert-scope', shopId);
  // The reply of the scoped read, not the snooze's that may still be the last.
  await eventually(() => alertCalls.at(-1)?.q.project === shopId && alertCalls.at(-1).reply, 5000, 'the scoped read');
  await eventually(async () => /Lỗi sức khỏe toàn daemon nằm trong phạm vi Mọi dự án\./.test(await page.locator('#alerts').innerText()),
    5000, 'the scope note');
  // Of the shop's alerts only the hand-off is left, and it stays hidden.
  await eventually(async () => (await page.locator('#alerts-status').getAttribute('data-hidden')) === '1', 5000, 'the scoped count');
  assert.equal(await alerts.count(), 0);

  // The diagnostics preview is the daemon's own bundle, for the chosen operation.
  await page.locator('#list .ops-row[data-id="zalo_batch:b1"]').click();
  await page.locator('#alerts button', { hasText: 'Xem trước gói chẩn đoán' }).click();
  await eventually(async () => (await page.locator('#diagnostics-preview').innerText()).startsWith('{'), 10000, 'the bundle');
  assert.deepEqual(dialogs, []);
});

test('the LLM card opens the LLM settings in place, where a key is added, shown by its fingerprint only, and removed', async () => {
  await page.goto(`${daemon.base}/app/operations`);
  const card = page.locator('#health .ops-card[data-code="llm"]');
  await card.waitFor({ timeout: 15000 });
  await card.click();
  const dlg = page.locator('dialog.tv-llm[open]');
  await dlg.waitFor({ timeout: 15000 });
  assert.equal(page.url(), `${daemon.base}/app/operations`);
  assert.equal(await dlg.locator('h2').innerText(), 'Cài đặt LLM');
  const catalogue = (await daemon.call('GET', '/llm/providers')).body;
  const first = catalogue.nha[0];
  const row = dlg.locator(`.llm-provider[data-code="${first.ma}"]`);
  await row.waitFor({ timeout: 15000 });
  assert.equal(await dlg.locator('.llm-provider').count(), catalogue.nha.length);
  await row.locator('input').fill('sk-test-key-0123456789');
  await row.locator('button', { hasText: 'Thêm khoá' }).click();
  const stored = await eventually(async () => (await daemon.call('GET', '/llm/providers')).body.nha[0].khoa[0], 15000, 'the stored key');
  const key = dlg.locator(`.llm-provider[data-code="${first.ma}"] .llm-key[data-fingerprint="${stored.bam}"]`);
  await key.waitFor({ timeout: 15000 });
  assert.ok(!(await dlg.innerText()).includes('sk-test-key-0123456789'), 'the key itself is never shown');
  await key.locator('button', { hasText: 'Gỡ' }).click();
  await eventually(async () => (await daemon.call('GET', '/llm/providers')).body.nha[0].khoa.length === 0, 15000, 'the key removed');
  await eventually(async () => (await key.count()) === 0, 15000, 'the row gone');
  await dlg.locator('button.llm-close').click();
  // The dialog leaves the page once its close has run.
  await page.locator('dialog.tv-llm').waitFor({ state: 'detached', timeout: 15000 });
});
