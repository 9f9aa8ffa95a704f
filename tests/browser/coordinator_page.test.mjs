// The coordinator page in Chromium against the real daemon: the refusal
// without a portal cookie, the empty session list, the defaults of a new
// config, saving workers, the 30-worker limit, a stale save and "Đọc lại",
// an unreadable Zalo account list, and the task book (state labels, filters,
// search, markup titles shown as text, the quick refresh and "Hủy trong sổ").
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Daemon, eventually, insertRow, launchBrowser, portalPage, closeAll, sessionRow, storeTime } from './harness.mjs';

let daemon;
let browser;

const COORD = '7001';
const workerIds = Array.from({ length: 31 }, (_, i) => String(7100 + i));

// A page of its own portal context with a short quick refresh; confirm
// dialogs are answered by `answer` (default yes) and recorded.
async function coordinatorPage(query = '', { answer = () => true } = {}) {
  const { page, problems } = await portalPage(browser, daemon, { width: 1400, height: 1000 });
  const dialogs = [];
  page.on('dialog', (d) => {
    if (d.type() === 'beforeunload') {
      d.accept().catch(() => {});
      return;
    }
    dialogs.push(d.message());
    (answer(d.message()) ? d.accept() : d.dismiss()).catch(() => {});
  });
  const puts = [];
  const reads = { book: 0 };
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().includes('/coordinators/')) puts.push(r.postDataJSON());
  });
  page.on('requestfinished', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === '/coordinators') reads.book += 1;
  });
  await page.addInitScript(() => { window.TellVaneRefreshMs = 300; });
  await page.goto(`${daemon.base}/app/coordinator${query}`);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 30000 });
  return { page, problems, dialogs, puts, reads };
}

const status = (page) => page.locator('#co-status');
async function book() {
  const r = await daemon.call('GET', '/coordinators');
  assert.equal(r.status, 200);
  return r.body;
}
const configOf = async (sid) => (await book()).configs.find((c) => c.session.id === sid);

before(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

test('the page needs a portal session, and with one loads cleanly; no session gives the creation hint', async () => {
  const bare = await fetch(`${daemon.base}/app/coordinator`);
  assert.equal(bare.status, 401);
  assert.match(await bare.text(), /Open TellVane portal before viewing coordinator\./);

  const { page, problems } = await coordinatorPage();
  await page.locator('#co-selected', { hasText: 'Chưa có session. Tạo một session từ workspace trước.' }).waitFor({ timeout: 15000 });
  assert.equal(await page.title(), 'Điều phối · TellVane');
  assert.equal(await page.locator('body.tlvn-app').count(), 1);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('a new config starts with its defaults; saving workers gives revision 1 and the saved text', async () => {
  daemon.seed([
    sessionRow({ id: COORD, project: 'demo', agent: 'claude-code', cwd: daemon.work, name: 'Điều phối chính' }),
    ...workerIds.map((id, i) => sessionRow({ id, project: 'demo', agent: 'codex', cwd: daemon.work, name: `worker ${i + 1}` })),
  ]);
  const { page, problems, puts } = await coordinatorPage(`?sid=${COORD}`);
  await page.locator(`#co-selected .co-scard[data-sid="${COORD}"]`).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#co-enabled').isChecked(), true);
  for (const id of ['#co-observe', '#co-assign', '#co-notify']) assert.equal(await page.locator(id).isChecked(), true, id);
  assert.equal(await page.locator('#co-overdue').inputValue(), '30');
  assert.equal(await page.locator('#co-revision').innerText(), 'Chưa lưu vai trò');
  assert.equal(await page.locator('#co-ready').innerText(), 'Chưa tạo');
  assert.equal(await page.locator('#co-workers .co-scard').count(), 31, 'every other session is offered as a worker');
  assert.equal(await page.locator('#co-save').innerText(), 'Lưu cấu hình');

  await page.locator(`#co-workers .co-scard[data-sid="${workerIds[0]}"] input`).check();
  await page.locator(`#co-workers .co-scard[data-sid="${workerIds[1]}"] input`).check();
  assert.equal(await page.locator('#co-save').innerText(), 'Lưu thay đổi');
  assert.equal(await page.locator('#co-worker-count').innerText(), '2/30');
  await page.locator('#co-save').click();
  await status(page).filter({ hasText: 'Đã lưu cấu hình và phạm vi Zalo. Chỉ nguồn được phép mới chuyển tin vào Điều phối.' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#co-revision').innerText(), 'Revision 1');
  assert.equal(await page.locator('#co-ready').innerText(), 'Đã lưu');
  assert.deepEqual(puts[0], {
    revision: 0, enabled: true, observe_all: true, assign: true, notify: true, overdue_minutes: 30,
    managed: [workerIds[0], workerIds[1]], zalo: { enabled: false }, alerts: { enabled: false }, alerts_reviewed: false,
  });
  const cfg = await configOf(COORD);
  assert.equal(cfg.revision, 1);
  assert.deepEqual(cfg.managed.map((m) => m.id), [workerIds[0], workerIds[1]]);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('31 checked workers are refused in the page and nothing is sent', async () => {
  const { page, puts } = await coordinatorPage(`?sid=${COORD}`);
  await page.locator('#co-revision', { hasText: 'Revision 1' }).waitFor({ timeout: 15000 });
  for (const id of workerIds) await page.locator(`#co-workers .co-scard[data-sid="${id}"] input`).check();
  assert.equal(await page.locator('#co-worker-count').innerText(), '31/30');
  await page.locator('#co-save').click();
  await status(page).filter({ hasText: 'Tối đa 30 session được quản lý.' }).waitFor({ timeout: 15000 });
  assert.equal(puts.length, 0);
  assert.equal((await configOf(COORD)).revision, 1);
  await page.context().close();
});

test('a save after another tab saved shows the 409 text and keeps the edits; "Đọc lại" loads the newer config', async () => {
  const { page, dialogs, reads } = await coordinatorPage(`?sid=${COORD}`);
  await page.locator('#co-revision', { hasText: 'Revision 1' }).waitFor({ timeout: 15000 });
  const third = page.locator(`#co-workers .co-scard[data-sid="${workerIds[2]}"] input`);
  await third.check();
  await page.locator('#co-overdue').evaluate((n) => { n.closest('details').open = true; });
  await page.locator('#co-overdue').fill('45');

  // Another tab: three workers, 90 minutes.
  const other = await daemon.call('PUT', `/coordinators/${COORD}`, {
    revision: 1, enabled: true, observe_all: false, assign: true, notify: true, overdue_minutes: 90, managed: [workerIds[5]],
  });
  assert.equal(other.status, 200, JSON.stringify(other.body));

  await page.locator('#co-save').click();
  await status(page).filter({ hasText: 'Cấu hình đã đổi; đọc lại trước khi lưu' }).waitFor({ timeout: 15000 });
  // The quick refresh runs meanwhile; the edits stay.
  const seen = reads.book;
  await eventually(() => reads.book >= seen + 2, 15000, 'two quick refreshes');
  assert.equal(await third.isChecked(), true);
  assert.equal(await page.locator('#co-overdue').inputValue(), '45');
  assert.equal(await page.locator('#co-revision').innerText(), 'Revision 1');

  await page.locator('#co-reload').click();
  await page.locator('#co-revision', { hasText: 'Revision 2' }).waitFor({ timeout: 15000 });
  assert.deepEqual(dialogs, ['Đọc lại sẽ bỏ thay đổi chưa lưu và nạp cấu hình mới nhất?']);
  assert.equal(await page.locator('#co-overdue').inputValue(), '90');
  assert.equal(await page.locator('#co-observe').isChecked(), false);
  assert.equal(await third.isChecked(), false);
  assert.equal(await page.locator(`#co-workers .co-scard[data-sid="${workerIds[5]}"] input`).isChecked(), true);
  await page.context().close();
});

test('a Zalo account list that cannot be read leaves the page usable with its sentence', async () => {
  const { page: first } = await portalPage(browser, daemon);
  const context = first.context();
  await context.route('**/zalo/zca/accounts', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"x"}' }));
  await first.goto(`${daemon.base}/app/coordinator?sid=${COORD}`);
  await first.locator('body[data-ready="1"]').waitFor({ timeout: 30000 });
  await first.locator('#co-revision', { hasText: 'Revision 2' }).waitFor({ timeout: 15000 });
  await first.locator('#co-zalo-on').check();
  await first.locator('#co-zalo-unread', { hasText: 'Không đọc được nick Zalo. Đọc lại hoặc mở ứng dụng Zalo để kiểm tra.' }).waitFor({ timeout: 15000 });
  // The rest of the page still saves.
  await first.locator('#co-zalo-on').uncheck();
  await first.locator('#co-overdue').evaluate((n) => { n.closest('details').open = true; });
  await first.locator('#co-overdue').fill('60');
  await first.locator('#co-save').click();
  await first.locator('#co-status', { hasText: 'Đã lưu cấu hình' }).waitFor({ timeout: 15000 });
  assert.equal((await configOf(COORD)).overdue_minutes, 60);
  await context.close();
});

function coordinatorRef(cfg, id) {
  return id === COORD ? cfg.session : cfg.managed.find((m) => m.id === id);
}

test('the task book: labels, filters, search, markup as text, the quick refresh and "Hủy trong sổ"', async () => {
  const b = await book();
  const cfg = b.configs.find((c) => c.session.id === COORD);
  const w = cfg.managed[0].id;
  const at = (min) => new Date(Date.now() - min * 60000).toISOString();
  const task = (id, state, title, min, extra = {}) => ({
    id, key: `k-${id}`, manager: coordinatorRef(cfg, COORD), target: coordinatorRef(cfg, w), title, request: `yêu cầu ${id}`,
    state, note: '', result: '', revision: 1, created: at(min), updated: at(min), ...extra,
  });
  const markup = '<img src=x onerror="window.__pwned=1">Việc <b>đậm</b>';
  const tasks = [
    task('CT-queued', 'queued', markup, 1),
    task('CT-working', 'working', 'Soạn báo giá', 2, {
      source: { created_at: at(3), batch_id: 'b1', slot: 'default', account_id: '100', thread_id: '555', is_group: true, senders: ['42', '43'] },
    }),
    task('CT-review', 'review_waiting', 'Kiểm tra hợp đồng', 3, { reviewer: coordinatorRef(cfg, w), attempt: 2, note: 'chờ <i>duyệt</i>' }),
    task('CT-done', 'done', 'Đã giao hàng', 4),
  ];
  const seedBook = (list) => daemon.seed([insertRow('settings', { key: 'coordinators.v1', value: JSON.stringify({ configs: b.configs, tasks: list }), updated_at: storeTime() }, { replace: true })]);
  seedBook(tasks);

  const { page, dialogs, problems } = await coordinatorPage(`?sid=${COORD}`);
  const cards = page.locator('#co-tasks .co-task');
  await eventually(async () => (await cards.count()) === 4, 15000, 'four task cards');
  assert.deepEqual(await cards.evaluateAll((n) => n.map((c) => c.dataset.id)), ['CT-queued', 'CT-working', 'CT-review', 'CT-done'], 'newest first');
  const card = (id) => page.locator(`#co-tasks .co-task[data-id="${id}"]`);
  assert.equal(await card('CT-queued').locator('.co-state').innerText(), 'Chờ session rảnh');
  assert.equal(await card('CT-review').locator('.co-state').innerText(), 'Chờ quyết định nghiệm thu');
  assert.equal(await card('CT-queued').locator('.co-task-title').innerText(), markup, 'a title of markup stays text');
  assert.equal(await page.locator('#co-tasks img').count(), 0);
  assert.equal(await card('CT-review').locator('.co-task-note').innerText(), 'chờ <i>duyệt</i>');
  assert.match(await card('CT-review').innerText(), /Kết quả chưa được duyệt, chưa trả về Zalo\./);
  assert.equal(await card('CT-working').locator('.co-task-source').innerText(), 'Zalo nhóm 555 · UID 42, 43');
  assert.equal(await card('CT-queued').locator('.co-task-id').innerText(), `CT-queued → #${w}`);
  assert.deepEqual(await page.locator('#co-tasks .co-cancel').evaluateAll((n) => n.map((b) => b.closest('.co-task').dataset.id)), ['CT-queued', 'CT-review']);

  const shown = async () => cards.evaluateAll((n) => n.map((c) => c.dataset.id));
  const cases = [
    ['active', '', ['CT-queued', 'CT-working']],
    ['attention', '', ['CT-review']],
    ['ended', '', ['CT-done']],
    ['all', 'hợp đồng', ['CT-review']],
    ['all', 'ct-done', ['CT-done']],
    ['all', w, ['CT-queued', 'CT-working', 'CT-review', 'CT-done']],
  ];
  for (const [filter, q, want] of cases) {
    await page.locator('#co-filter').selectOption(filter);
    await page.locator('#co-search').fill(q);
    await eventually(async () => JSON.stringify(await shown()) === JSON.stringify(want), 10000, `${filter}/${q}`);
  }
  await page.locator('#co-filter').selectOption('all');
  await page.locator('#co-search').fill('');

  // A change of the book reaches the open page through the quick refresh.
  tasks[1] = { ...tasks[1], state: 'failed', revision: 2 };
  seedBook(tasks);
  await card('CT-working').locator('.co-state', { hasText: 'Lỗi' }).waitFor({ timeout: 15000 });

  await card('CT-queued').locator('.co-cancel').click();
  await status(page).filter({ hasText: 'Đã hủy trong sổ.' }).waitFor({ timeout: 15000 });
  assert.deepEqual(dialogs, ['Hủy việc CT-queued trong sổ? Không dừng session hoặc thu hồi thao tác đã thực hiện.']);
  await card('CT-queued').locator('.co-state', { hasText: 'Đã hủy' }).waitFor({ timeout: 15000 });
  assert.equal((await book()).tasks.find((t) => t.id === 'CT-queued').state, 'cancelled');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);
  await page.context().close();
});
