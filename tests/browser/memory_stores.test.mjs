// The memory page's records, hot notes, SNAP summaries and queues in
// Chromium against the real daemon on a seeded home: browsing by branch with
// the unread counts and the seen mark, search, paging, trash, delete and
// restore, the raw source's reason; a hot note added,
// consolidated and removed; a SNAP's earlier version restored; a proposal
// accepted, one rejected and restored; a conflict resolved. Each checked
// through the API afterwards.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeAll, eventually, insertRow, storeTime } from './harness.mjs';
import { openMemoryView, startMemoryPage, unexpected } from './memory_kit.mjs';

const PROJECT = 'shop';
let daemon;
let browser;
let page;
let problems;
let ids;

const call = (m, p, b) => daemon.call(m, p, b);
const records = async (q) => (await call('GET', `/memory-records?project=${PROJECT}&${q}`)).body;

before(async () => {
  ({ daemon, browser, page, problems } = await startMemoryPage(PROJECT));
  const cfg = (await call('GET', `/memory-config?project=${PROJECT}`)).body;
  const put = await call('PUT', `/memory-config?project=${PROJECT}`, { threshold: 20, rev: cfg.rev || '', topics: [
    { name: 'Giá', mode: 'distill', depth: 0, snap_on: true }, { name: 'Giao hàng', mode: 'distill', depth: 0 }] });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  ids = Object.fromEntries(put.body.topics.map((t) => [t.name, t.id]));
  // 55 records on one branch: more than one page of the list.
  for (let i = 1; i <= 55; i += 1) {
    const r = await call('POST', '/memory-records', { project: PROJECT, topic: 'Giá', prompt: `giá mặt hàng MH${String(i).padStart(3, '0')}`, answer: `${i}0k` });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  await call('POST', '/memory-records', { project: PROJECT, topic: 'Giao hàng', prompt: 'phí nội thành', answer: '30k' });
  const at = storeTime();
  daemon.seed([
    insertRow('mem_snap', { project: PROJECT, topic_id: ids['Giá'], topic_name: 'Giá', body: 'Giá mới: combo 480k.', at }),
    insertRow('mem_version', { project: PROJECT, kind: 'snap', subject: ids['Giá'], body: 'Giá cũ: combo 450k.', at }),
    insertRow('mem_topic_proposal', { project: PROJECT, name: 'Khuyến mãi', descr: 'các đợt giảm giá', note: '', why: 'khách hỏi mã giảm giá ba lần', sid: '1001', created_at: at, deleted_at: '' }),
    insertRow('mem_topic_proposal', { project: PROJECT, name: 'Linh tinh', descr: '', note: '', why: 'không rõ', sid: '1001', created_at: at, deleted_at: '' }),
    insertRow('mem_conflict', { project: PROJECT, topic: 'Giá', old_record_id: 1, new_record_id: 2, old_text: 'combo 450k', new_text: 'combo 480k',
      reason: 'giá đổi', status: 'pending', created_at: at }),
  ]);
});
after(() => closeAll(browser, daemon));

const open = (view) => openMemoryView(page, daemon, PROJECT, view);
const allowed = (refusals) => unexpected(problems, refusals);

test('records page by branch, the unread count falls once a branch is shown, and search, trash and restore work', async () => {
  await open('records');
  const branch = (name) => page.locator('.mem-branch-pick', { hasText: name });
  await branch('Giá').locator('.mem-unread', { hasText: 'mới 55' }).waitFor();
  await branch('Giá').click();
  await page.locator('#mem-rec-heading', { hasText: 'Nhánh Giá · 55 bản ghi' }).waitFor();
  assert.equal(await page.locator('#mem-rec-list .mem-record').count(), 50);
  assert.equal(await branch('Giá').locator('.mem-unread').count(), 0, 'shown, so seen');
  assert.equal((await records('')).unread?.['Giá'], undefined, 'the seen mark is the daemon\'s');
  assert.equal((await records('')).unread?.['Giao hàng'], 1);
  await page.locator('#mem-rec-more').click();
  await eventually(async () => (await page.locator('#mem-rec-list .mem-record').count()) === 55, 10000, 'the second page');
  assert.equal(await page.locator('#mem-rec-more').isHidden(), true);
  const shown = await page.locator('#mem-rec-list .mem-record').evaluateAll((n) => n.map((e) => Number(e.dataset.id)));
  assert.equal(new Set(shown).size, 55, 'no record twice across the pages');

  await page.locator('#mem-rec-find').fill('MH007');
  await eventually(async () => (await page.locator('#mem-rec-list .mem-record').count()) === 1, 10000, 'the search');
  const hit = page.locator('#mem-rec-list .mem-record').first();
  const id = await hit.getAttribute('data-id');
  await hit.locator('.mem-rec-source').click();
  await hit.locator('.mem-raw', { hasText: 'người trực tự ghi thẳng' }).waitFor();
  await hit.locator('.mem-rec-delete').click();
  await branch('Thùng rác').locator('.muted', { hasText: '1' }).waitFor();
  assert.equal((await records('deleted=1')).records.map((r) => String(r.id)).join(), id);
  await page.locator('#mem-rec-find').fill('');
  await branch('Thùng rác').click();
  // In the bin the branches still count their live records, the bin its own.
  const counted = () => page.locator('.mem-branch-pick').evaluateAll((n) => n.map((b) => `${b.firstChild.textContent} ${b.querySelector('.muted').textContent.trim()}`));
  await page.locator('#mem-rec-heading', { hasText: 'Thùng rác · 1 bản ghi' }).waitFor();
  assert.deepEqual(await counted(), ['Tất cả 55', 'quickNOTE 0', 'Giá 54', 'Giao hàng 1', 'Thùng rác 1']);
  await page.locator(`#mem-rec-list .mem-record[data-id="${id}"] .mem-rec-restore`).click();
  await page.locator('#mem-rec-list', { hasText: 'Thùng rác trống.' }).waitFor();
  // A restore refreshes both.
  await eventually(async () => (await counted()).join() === 'Tất cả 56,quickNOTE 0,Giá 55,Giao hàng 1,Thùng rác 0', 10000, 'the counts after the restore');
  const live = await records('');
  assert.equal(live.total, 56);
  assert.equal(live.trash, 0);
  assert.equal((await records('deleted=1')).records.length, 0);
  assert.equal((await records('topic=Gi%C3%A1&limit=100')).records.length, 55);
  assert.deepEqual(allowed([]), []);
});

test('a hot note is added, consolidated into a record and removed', async () => {
  await open('hot');
  await page.locator('#mem-hot-topic option', { hasText: 'Giao hàng' }).waitFor({ state: 'attached' });
  await page.locator('#mem-hot-topic').selectOption('Giao hàng');
  await page.locator('#mem-hot-add').click();
  await page.locator('.mem-hot-add-status[data-kind="error"]', { hasText: 'ghi nhớ cần từ 1 đến 500 ký tự' }).waitFor();
  await page.locator('#mem-hot-body').fill('Shipper mới nghỉ thứ hai');
  await page.locator('#mem-hot-add').click();
  const row = page.locator('#mem-hot-list .mem-record', { hasText: 'Shipper mới nghỉ thứ hai' });
  await row.waitFor();
  await row.locator('.mem-hot-consolidate').click();
  await row.locator('.badge', { hasText: 'đã lưu: #' }).waitFor();
  const note = (await call('GET', `/memory-hot?project=${PROJECT}`)).body.notes[0];
  assert.equal(note.body, 'Shipper mới nghỉ thứ hai');
  assert.equal(note.author, 'operator');
  assert.equal(note.record_ids.length, 1);
  assert.equal((await records('topic=Giao%20h%C3%A0ng')).records.some((r) => r.answer === 'Shipper mới nghỉ thứ hai'), true);
  await row.locator('.mem-hot-delete').click();
  await page.locator('dialog.tv-modal button[data-value="ok"]').click();
  await page.locator('#mem-hot-list', { hasText: 'Chưa có ghi nhớ nóng nào.' }).waitFor();
  assert.deepEqual((await call('GET', `/memory-hot?project=${PROJECT}`)).body.notes, []);

  // The record it left names the note's time as the page shows times.
  const saved = (await records('topic=Giao%20h%C3%A0ng')).records.find((r) => r.id === note.record_ids[0]);
  assert.equal(saved.prompt, `Ghi nhớ nóng do operator lưu lúc ${note.created_at}`);
  await open('records');
  await page.locator('.mem-branch-pick[data-topic="Giao hàng"]').click();
  const asked = page.locator(`#mem-rec-list .mem-record[data-id="${saved.id}"] .mem-record-prompt`);
  await asked.waitFor();
  const when = await page.evaluate((t) => new Date(t).toLocaleString('vi-VN'), note.created_at);
  assert.equal(await asked.innerText(), `HỎI: Ghi nhớ nóng do operator lưu lúc ${when}`);
  assert.deepEqual(allowed([/400 for .*\/memory-hot/]), []);
});

test('a SNAP shows its earlier version, and restoring it keeps the replaced text as a version', async () => {
  await open('snaps');
  const snap = page.locator(`#mem-snap-list .mem-record[data-topic-id="${ids['Giá']}"]`);
  await snap.locator('.mem-snap-body', { hasText: 'Giá mới: combo 480k.' }).waitFor();
  await snap.locator('.mem-snap-versions-open').click();
  await snap.locator('.mem-snap-view').first().click();
  await snap.locator('.mem-snap-old', { hasText: 'Giá cũ: combo 450k.' }).waitFor();
  await snap.locator('.mem-snap-restore').first().click();
  await page.locator('#mem-snap-list .mem-snap-body', { hasText: 'Giá cũ: combo 450k.' }).waitFor();
  const list = (await call('GET', `/memory-snap?project=${PROJECT}`)).body;
  assert.equal(list[0].body, 'Giá cũ: combo 450k.');
  const versions = (await call('GET', `/memory-snap/versions?project=${PROJECT}&topic_id=${ids['Giá']}`)).body;
  const newest = (await call('GET', `/memory-snap/versions/${versions[0].id}?project=${PROJECT}&topic_id=${ids['Giá']}`)).body;
  assert.equal(newest.body, 'Giá mới: combo 480k.');
  assert.deepEqual(allowed([]), []);
});

test('proposals are accepted into the tree or rejected to the bin and restored; a conflict shows both texts and is resolved', async () => {
  await open('queues');
  const prop = (name) => page.locator('#mem-proposals .mem-record', { hasText: name });
  await prop('Khuyến mãi').locator('.mem-why', { hasText: 'khách hỏi mã giảm giá ba lần' }).waitFor();
  await prop('Khuyến mãi').locator('.mem-prop-accept').click();
  await page.locator('.mem-queue-status[data-kind="ok"]').waitFor();
  const names = (await call('GET', `/memory-config?project=${PROJECT}`)).body.topics.map((t) => t.name);
  assert.deepEqual(names, ['quickNOTE', 'Giá', 'Giao hàng', 'Khuyến mãi']);
  await prop('Linh tinh').locator('.mem-prop-reject').click();
  await page.locator('#mem-proposals', { hasText: 'Không có đề xuất nào chờ.' }).waitFor();
  assert.deepEqual((await call('GET', `/memory-proposals?project=${PROJECT}&deleted=1`)).body.map((p) => p.name), ['Linh tinh']);
  await page.locator('#mem-proposal-bin-box summary').click();
  await page.locator('#mem-proposal-bin .mem-prop-restore').click();
  await prop('Linh tinh').waitFor();
  assert.deepEqual((await call('GET', `/memory-proposals?project=${PROJECT}`)).body.map((p) => p.name), ['Linh tinh']);

  const conflict = page.locator('#mem-conflicts .mem-record', { hasText: 'giá đổi' });
  assert.equal(await conflict.locator('.mem-old pre').innerText(), 'combo 450k');
  assert.equal(await conflict.locator('.mem-new pre').innerText(), 'combo 480k');
  await conflict.locator('.mem-resolve-keep_new').click();
  await page.locator('#mem-conflicts', { hasText: 'Không có mâu thuẫn nào chờ.' }).waitFor();
  const [c] = (await call('GET', `/memory-conflicts?project=${PROJECT}`)).body;
  assert.equal(c.status, 'resolved');
  assert.equal(c.resolution, 'keep_new');
  assert.deepEqual(allowed([]), []);
});

test('at phone width every view of the page fits the screen with its data shown', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await open('config');
  const wide = [];
  for (const [view, shows] of [['config', '#mem-cfg-versions li'], ['tree', '.mem-branch-name'], ['records', '#mem-rec-list .mem-record'],
    ['hot', '#mem-hot-list li'], ['snaps', '#mem-snap-list .mem-record'], ['queues', '#mem-conflicts li']]) {
    await page.locator(`#mem-tabs button[data-view="${view}"]`).click();
    await page.locator(shows).first().waitFor();
    const o = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      inner: window.innerWidth,
      wide: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1
        && !e.closest('[hidden]')).slice(0, 5).map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`),
    }));
    if (o.scroll > o.inner || o.wide.length) wide.push(`${view}: ${o.scroll}px at ${o.inner}px ${o.wide.join(', ')}`);
  }
  assert.deepEqual(wide, []);
  assert.deepEqual(allowed([]), []);
});
