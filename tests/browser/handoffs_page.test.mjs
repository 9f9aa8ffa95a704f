// The hand-off desk in Chromium against the real daemon, with seeded
// sessions and operations of one project whose folder holds result files:
// the refusal without a portal cookie, the creation form opened from an
// operation, each state's buttons and the form of every action, a snapshot
// refusal inside its form, versions newest first with their downloads and
// digests, the comparison, a stale preview, warnings and the reconciliation
// filter, acceptance and learning, the audit panel with paging, and markup
// in titles and names shown as text.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, insertRow, launchBrowser, operationRow, portalPage, closeAll, sessionRow, storeTime } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let shop;
const learnReplies = [];

const SRC = '8001';
const TGT = '8002';
const OTHER = '8003';
const ELSEWHERE = '8004';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const operation = operationRow;

const detail = () => page.locator('#ho-detail');
const dialog = () => page.locator('#ho-dialog');
const actions = () => page.locator('#ho-actions button').evaluateAll((n) => n.map((b) => b.dataset.action));

async function ledgerTask(id) {
  const r = await daemon.call('GET', '/handoffs');
  assert.equal(r.status, 200);
  return r.body.find((t) => t.id === id);
}

// Opens the action form of `action`, fills it and submits; waits for the
// form to close and the detail to show the task's next revision.
async function act(action, fill = {}) {
  const before = page.locator('.ho-meta');
  const rev = Number((await before.innerText()).match(/revision (\d+)/)[1]);
  await page.locator(`#ho-actions button[data-action="${action}"]`).click();
  const form = dialog().locator(`form[data-action="${action}"]`);
  await form.waitFor({ timeout: 15000 });
  for (const [name, value] of Object.entries(fill)) {
    const field = form.locator(`[name="${name}"]`);
    if ((await field.evaluate((n) => n.tagName)) === 'SELECT') await field.selectOption(value);
    else await field.fill(value);
  }
  await form.locator('button[type="submit"]').click();
  await dialog().waitFor({ state: 'hidden', timeout: 15000 });
  await page.locator('.ho-meta', { hasText: `revision ${rev + 1}` }).waitFor({ timeout: 15000 });
}

before(async () => {
  daemon = await Daemon.start();
  shop = path.join(daemon.work, 'shop');
  fs.mkdirSync(path.join(shop, 'out'), { recursive: true });
  fs.writeFileSync(path.join(shop, 'out', 'report.txt'), 'bản 1');
  fs.writeFileSync(path.join(shop, 'out', 'data.csv'), 'a,b\n1,2\n');
  const added = await daemon.call('POST', '/projects', { name: 'shop', path: shop });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const other = path.join(daemon.work, 'other');
  fs.mkdirSync(other);
  assert.equal((await daemon.call('POST', '/projects', { name: 'other', path: other })).status, 201);
  const t0 = Date.now() - 3600000;
  const ts = (min) => storeTime(Date.now() - min * 60000);
  const ops = [
    operation({ id: 'zalo_batch:b9', source_kind: 'zalo_batch', source_id: 'b9', sid: SRC, project: 'shop', agent: 'claude-code',
      title: 'Lô khách hỏi đổi hàng', input: 'Khách: đổi size <b>M</b> được không?', state: 'failed', last_error: 'pump',
      created_at: ts(1), started_at: ts(1), settled_at: ts(1) }),
    operation({ id: 'zalo_batch:b10', source_kind: 'zalo_batch', source_id: 'b10', sid: SRC, project: 'shop', title: 'Lô bị gián đoạn',
      input: 'x', state: 'interrupted', created_at: ts(2), started_at: ts(2) }),
  ];
  for (let i = 0; i < 20; i++) {
    ops.push(operation({ id: `zalo_batch:c${i}`, source_kind: 'zalo_batch', source_id: `c${i}`, sid: SRC, project: 'shop',
      title: `Lô xong ${i}`, state: 'completed', created_at: ts(10 + i), started_at: ts(10 + i), settled_at: ts(10 + i) }));
  }
  ops.push(operation({ id: 'zalo_batch:old', source_kind: 'zalo_batch', source_id: 'old', sid: SRC, project: 'shop',
    title: 'Lô lỗi cũ', state: 'failed', created_at: ts(100), started_at: ts(100), settled_at: ts(100) }));
  daemon.seed([
    sessionRow({ id: SRC, project: 'shop', agent: 'claude-code', cwd: shop, name: '<b>nguồn</b>', at: t0 }),
    sessionRow({ id: TGT, project: 'shop', agent: 'codex', cwd: shop, name: 'xử lý', at: t0 }),
    sessionRow({ id: OTHER, project: 'shop', agent: 'opencode', cwd: shop, name: 'dự phòng', at: t0 }),
    sessionRow({ id: ELSEWHERE, project: 'other', agent: 'opencode', cwd: other, name: 'dự án khác', at: t0 }),
    ...ops,
  ]);
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 1000 }));
  page.on('dialog', (d) => d.accept().catch(() => {}));
  page.on('response', async (res) => {
    if (new URL(res.url()).pathname === '/kb/learn') learnReplies.push(await res.json().catch(() => null));
  });
});

after(() => closeAll(browser, daemon));

test('the desk needs a portal session; opened from an operation it offers the creation form with the lot fixed', async () => {
  const bare = await fetch(`${daemon.base}/app/handoffs`);
  assert.equal(bare.status, 401);
  assert.match(await bare.text(), /Open TellVane portal before viewing handoffs\./);

  await page.goto(`${daemon.base}/app/handoffs?operation=${encodeURIComponent('zalo_batch:b9')}`);
  const form = dialog().locator('#ho-create-form');
  await form.waitFor({ timeout: 30000 });
  assert.equal(await form.locator('[name="title"]').inputValue(), 'Đối soát lô b9');
  assert.equal(await form.locator('[name="source"]').isDisabled(), true);
  assert.equal(await form.locator('[name="source"]').inputValue(), SRC);
  assert.equal(await form.locator('[name="request"]').inputValue(), 'Khách: đổi size <b>M</b> được không?');
  assert.equal(await form.locator('a').getAttribute('href'), `/app/operations?operation=${encodeURIComponent('zalo_batch:b9')}`);
  // Targets: the project's other sessions; reporters: the project's sessions, the source first chosen.
  const values = (select) => select.locator('option').evaluateAll((n) => n.map((o) => o.value).sort());
  assert.deepEqual(await values(form.locator('[name="target"]')), [TGT, OTHER]);
  assert.deepEqual(await values(form.locator('[name="reporter"]')), [SRC, TGT, OTHER]);
  assert.equal(await form.locator('[name="reporter"]').inputValue(), SRC);
  assert.equal(await form.locator('[name="title"]').getAttribute('maxlength'), '160');
  await form.locator('[name="title"]').fill(`Đối soát lô b9 ${HOSTILE}`);
  await form.locator('button[type="submit"]', { hasText: 'Tạo việc · chưa gửi' }).click();
  await dialog().waitFor({ state: 'hidden', timeout: 15000 });
  await detail().locator('.ho-state', { hasText: 'Chờ xử lý' }).waitFor({ timeout: 15000 });
  assert.equal(await detail().locator('.ho-title').innerText(), `Đối soát lô b9 ${HOSTILE}`, 'a title of markup stays text');
  assert.equal(await detail().locator('.ho-role-name').first().innerText(), '<b>nguồn</b>');
  assert.equal(await page.locator('img').count(), 0);
  const id = new URL(page.url()).searchParams.get('task');
  const t = await ledgerTask(id);
  assert.equal(t.operation, 'zalo_batch:b9');
  assert.equal(t.target.id, TGT);
  assert.match(await page.locator('#ho-status').innerText(), /chưa gửi/);
});

test('each state offers its buttons; every action goes through its form, a snapshot refusal stays inside it', async () => {
  const id = new URL(page.url()).searchParams.get('task');
  assert.deepEqual(await actions(), ['preview-request', 'working', 'retarget', 'cancelled']);

  // The retarget form offers the project's sessions other than the target.
  await page.locator('#ho-actions button[data-action="retarget"]').click();
  const retarget = dialog().locator('form[data-action="retarget"]');
  assert.deepEqual(await retarget.locator('[name="target"] option').evaluateAll((n) => n.map((o) => o.value).sort()), [SRC, OTHER]);
  await retarget.locator('button', { hasText: 'Đóng' }).click();
  // The cancel form warns that nothing already sent comes back.
  await page.locator('#ho-actions button[data-action="cancelled"]').click();
  await dialog().locator('form[data-action="cancelled"] .ho-warn', { hasText: 'không thu hồi gì đã gửi cho khách' }).waitFor({ timeout: 15000 });
  await dialog().locator('button', { hasText: 'Đóng' }).click();

  await act('working', { note: 'nhận' });
  assert.equal(await detail().locator('.ho-state').first().innerText(), 'Đang xử lý');
  assert.deepEqual(await actions(), ['preview-request', 'resolved', 'retarget', 'cancelled']);
  assert.match(await detail().locator('.ho-warnings').innerText(), /Việc đang xử lý, chưa có kết quả mới\./);

  // A file that is not there: the snapshot's refusal shows in the form, the task stays.
  await page.locator('#ho-actions button[data-action="resolved"]').click();
  const resolved = dialog().locator('form[data-action="resolved"]');
  await resolved.locator('[name="result"]').fill('Đã đổi size');
  await resolved.locator('[name="files"]').fill('out/missing.txt');
  await resolved.locator('button[type="submit"]').click();
  await eventually(async () => (await resolved.locator('.ho-form-error').innerText()).length > 0, 15000, 'the refusal');
  assert.equal(await dialog().isVisible(), true);
  assert.equal((await ledgerTask(id)).state, 'working');
  await resolved.locator('button', { hasText: 'Đóng' }).click();

  await act('resolved', { result: 'Kết quả <b>một</b>', files: 'out/report.txt\nout/data.csv' });
  assert.equal(await detail().locator('.ho-state').first().innerText(), 'Đã xử lý · chờ báo khách');
  assert.deepEqual(await actions(), ['preview-result', 'reported', 'cancelled', 'accept-result', 'revise']);
  assert.equal(await page.locator('#ho-actions button[data-action="accept-result"]').innerText(), 'Xác nhận kết quả đúng · v1');
  assert.match(await detail().locator('.ho-warnings').innerText(), /Chưa liên kết lần trả lời khách\./);

  await act('revise', { note: 'sửa số liệu' });
  assert.equal((await ledgerTask(id)).progress, 'sửa số liệu');
  fs.writeFileSync(path.join(shop, 'out', 'report.txt'), 'bản 2');
  fs.writeFileSync(path.join(shop, 'out', 'new.md'), '# mới');
  await act('resolved', { result: 'Kết quả hai', files: 'out/report.txt\nout/new.md' });
  assert.deepEqual(await actions(), ['preview-result', 'reported', 'cancelled', 'accept-result', 'revise', 'compare']);
});

test('versions come newest first with downloads, sizes and digests; two versions compare', async () => {
  const id = new URL(page.url()).searchParams.get('task');
  const versions = detail().locator('.ho-version');
  assert.deepEqual(await versions.evaluateAll((n) => n.map((v) => v.dataset.number)), ['2', '1']);
  const t = await ledgerTask(id);
  const v1 = t.versions[0];
  const file = v1.files.find((f) => f.path === 'out/data.csv');
  const row = detail().locator(`.ho-version[data-id="${v1.id}"] .ho-file[data-path="out/data.csv"]`);
  assert.equal(await row.locator('a').getAttribute('href'), `/handoffs/${id}/versions/${v1.id}/files/${file.id}`);
  assert.equal(await row.locator('.ho-file-sha').innerText(), `SHA-256 ${file.sha256}`);
  assert.equal(await row.locator('.ho-file-size').innerText(), '8 B');
  assert.equal(await detail().locator(`.ho-version[data-id="${v1.id}"] .ho-hash`).innerText(), `SHA-256 ${v1.hash}`);
  assert.equal(await detail().locator(`.ho-version[data-id="${v1.id}"] .ho-text`).innerText(), 'Kết quả <b>một</b>');
  // The link downloads the snapshotted bytes with the portal cookie.
  const got = await page.evaluate(async (href) => {
    const res = await fetch(href, { credentials: 'same-origin' });
    return { status: res.status, text: await res.text() };
  }, await row.locator('a').getAttribute('href'));
  assert.equal(got.status, 200);
  assert.equal(crypto.createHash('sha256').update(got.text).digest('hex'), file.sha256);

  await page.locator('#ho-actions button[data-action="compare"]').click();
  const out = dialog().locator('#ho-compare-out');
  await out.locator('.ho-compare').waitFor({ timeout: 15000 });
  assert.equal(await out.locator('pre[data-side="old"]').innerText(), 'Kết quả <b>một</b>');
  assert.equal(await out.locator('pre[data-side="new"]').innerText(), 'Kết quả hai');
  assert.deepEqual(await out.locator('li').evaluateAll((n) => n.map((l) => [l.dataset.path, l.dataset.change])), [
    ['out/data.csv', 'removed'], ['out/new.md', 'added'], ['out/report.txt', 'changed'],
  ]);
  await dialog().locator('button', { hasText: 'Đóng' }).click();
});

test('a preview of an older revision is refused; accepting, learning and the manual report', async () => {
  const id = new URL(page.url()).searchParams.get('task');
  // Another operator acts meanwhile: the page still shows the older revision.
  const t = await ledgerTask(id);
  const moved = await daemon.call('POST', `/handoffs/${id}/action`, { revision: t.revision, action: 'accept-result', note: 'đúng theo đơn' });
  assert.equal(moved.status, 200, JSON.stringify(moved.body));
  await page.locator('#ho-actions button[data-action="preview-result"]').click();
  await dialog().locator('.ho-form-error', { hasText: 'Việc đã thay đổi; đọc lại.' }).waitFor({ timeout: 15000 });
  assert.equal(await dialog().locator('.ho-draft').count(), 0);
  await dialog().locator('button', { hasText: 'Đóng' }).click();

  await page.locator('#ho-reload').click();
  await page.locator('.ho-meta', { hasText: `revision ${t.revision + 1}` }).waitFor({ timeout: 15000 });
  assert.deepEqual(await actions(), ['preview-result', 'reported', 'cancelled', 'learn', 'revise', 'compare']);
  await page.locator('#ho-actions button[data-action="preview-result"]').click();
  const draft = dialog().locator('.ho-draft');
  await draft.waitFor({ timeout: 15000 });
  assert.match(await draft.innerText(), new RegExp(`^KẾT QUẢ VIỆC ${id}`));
  const link = new URL(await dialog().locator('a.ho-open-session').getAttribute('href'), daemon.base);
  assert.deepEqual(Object.fromEntries(link.searchParams), { conv: SRC, handoff: id, handoff_mode: 'result', handoff_rev: String(t.revision + 1) });
  await dialog().locator('button', { hasText: 'Đóng' }).click();

  await page.locator('#ho-actions button[data-action="learn"]').click();
  await eventually(() => learnReplies.length === 1, 15000, 'the learn reply');
  const reply = learnReplies[0];
  await page.locator('#ho-status', { hasText: reply.note || reply.error }).waitFor({ timeout: 15000 });

  await act('reported', { evidence: 'mã tin 123 <i>đã gửi</i>' });
  assert.equal(await detail().locator('.ho-state').first().innerText(), 'Đã báo khách');
  assert.deepEqual(await actions(), ['learn', 'compare']);
  const done = await ledgerTask(id);
  assert.equal(done.evidence_kind, 'operator');
  assert.equal(done.reported_version, done.versions[1].id);
  assert.match(await detail().innerText(), /mã tin 123 <i>đã gửi<\/i>/);
  assert.equal(await detail().locator(`.ho-version[data-id="${done.versions[1].id}"] .ho-badge[data-kind="reported"]`).count(), 1);
});

test('an exception review: approve appears until the current version is approved', async () => {
  const made = await daemon.call('POST', '/handoffs', { title: 'Hoàn tiền', request: 'hoàn 50k', source: SRC, target: TGT,
    requires_review: true, review_reason: 'số tiền lớn' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const id = made.body.id;
  const w = await daemon.call('POST', `/handoffs/${id}/action`, { revision: 1, action: 'working' });
  assert.equal(w.status, 200, JSON.stringify(w.body));
  const r = await daemon.call('POST', `/handoffs/${id}/action`, { revision: 2, action: 'resolved', result: 'đã hoàn' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.goto(`${daemon.base}/app/handoffs?task=${id}`);
  await detail().locator('.ho-title', { hasText: 'Hoàn tiền' }).waitFor({ timeout: 30000 });
  assert.deepEqual(await actions(), ['cancelled', 'accept-result', 'approve', 'revise']);
  assert.equal(await page.locator('#ho-actions button[data-action="approve"]').innerText(), 'Duyệt phiên bản v1');
  assert.match(await detail().locator('.ho-warnings').innerText(), /Phiên bản hiện tại chưa được duyệt ngoại lệ\./);
  await act('approve');
  assert.deepEqual(await actions(), ['preview-result', 'reported', 'cancelled', 'accept-result', 'revise']);
  assert.equal(await page.locator('#ho-filter').inputValue(), 'all', 'a task named in the address shows every task');
});

test('the filters: not closed, all, waiting to be reported, needing reconciliation', async () => {
  const queued = await daemon.call('POST', '/handoffs', { title: 'Chờ nhận', request: 'r', source: SRC, target: OTHER });
  assert.equal(queued.status, 201);
  // A task whose target session is gone needs reconciliation.
  const gone = await daemon.call('POST', '/handoffs', { title: 'Phiên đã mất', request: 'r', source: SRC, target: TGT });
  assert.equal(gone.status, 201);
  const ledger = (await daemon.call('GET', '/handoffs')).body;
  const edited = ledger.map((t) => (t.id === gone.body.id ? { ...t, target: { ...t.target, id: '8999' } } : t));
  daemon.seed([insertRow('settings', { key: 'handoffs.v1', value: JSON.stringify(edited), updated_at: storeTime() }, { replace: true })]);
  await page.locator('#ho-reload').click();
  await page.locator('.ho-row', { hasText: 'Phiên đã mất' }).waitFor({ timeout: 15000 });
  const titles = () => page.locator('#ho-list .ho-row .ho-row-title').evaluateAll((n) => n.map((x) => x.textContent));
  const cases = [
    ['open', ['Phiên đã mất', 'Chờ nhận', 'Hoàn tiền']],
    ['resolved', ['Hoàn tiền']],
    ['reconcile', ['Phiên đã mất', 'Hoàn tiền']],
  ];
  for (const [filter, want] of cases) {
    await page.locator('#ho-filter').selectOption(filter);
    await eventually(async () => JSON.stringify(await titles()) === JSON.stringify(want), 10000, filter);
  }
  await page.locator('#ho-filter').selectOption('all');
  assert.equal((await titles()).length, 4);
  await page.locator('.ho-row', { hasText: 'Phiên đã mất' }).click();
  assert.match(await detail().locator('.ho-warnings').innerText(), /Session #8999 không còn trong danh sách session\./);
  assert.match(await detail().locator('.ho-row-roles, .ho-roles').first().innerText(), /Session này không còn tồn tại\./);
  assert.equal(await detail().locator('.ho-target-status').innerText(), 'Session xử lý: Không có session');
});

test('the audit panel lists failed and interrupted lots page by page and opens or creates their tasks', async () => {
  await page.locator('#ho-audit-sid').selectOption(SRC);
  await page.locator('#ho-audit-load').click();
  const rows = page.locator('#ho-audit-list .ho-audit-row');
  await eventually(async () => (await rows.count()) === 2, 15000, 'the first page');
  assert.deepEqual(await rows.evaluateAll((n) => n.map((r) => [r.dataset.id, r.querySelector('button').textContent])), [
    ['zalo_batch:b9', 'Mở việc đã có'], ['zalo_batch:b10', 'Tạo việc sau đối chiếu'],
  ]);
  assert.equal(await page.locator('#ho-audit-next').isVisible(), true);
  await page.locator('#ho-audit-next').click();
  await page.locator('#ho-audit-list .ho-audit-row[data-id="zalo_batch:old"]').waitFor({ timeout: 15000 });
  assert.equal(await rows.count(), 1);
  assert.equal(await page.locator('#ho-audit-next').isHidden(), true);

  await page.locator('#ho-audit-load').click();
  await page.locator('#ho-audit-list .ho-audit-row[data-id="zalo_batch:b10"] button').click();
  const form = dialog().locator('#ho-create-form');
  await form.waitFor({ timeout: 15000 });
  assert.equal(await form.locator('[name="title"]').inputValue(), 'Đối soát lô b10');
  await form.locator('button', { hasText: 'Đóng' }).click();
  await page.locator('#ho-audit-list .ho-audit-row[data-id="zalo_batch:b9"] button').click();
  await detail().locator('.ho-title', { hasText: 'Đối soát lô b9' }).waitFor({ timeout: 15000 });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Only the refused snapshot answered with an error (and the learning, whatever the knowledge base said).
  // (the browser's console repeats each such reply).
  const expected = (p) => (p.startsWith('409 ') && p.includes('/action')) || p.includes('/kb/learn') ||
    /^console error: Failed to load resource: the server responded with a status of (409|400)/.test(p);
  assert.deepEqual(problems.filter((p) => !expected(p)), []);
});
