// The memory page's branch tree and records where they meet, in Chromium
// against the real daemon: a branch holding records is removed only after
// the page says how many it holds, its records stay in sight outside the
// tree and go back into it on request; a save that drops one by a rename
// asks too; a branch with no name is refused
// rather than dropped; a tree version is restored only when asked and the
// page says what came back. Each checked through the API afterwards.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeAll, eventually } from './harness.mjs';
import { openMemoryView, startMemoryPage, unexpected } from './memory_kit.mjs';

const PROJECT = 'shop';
let daemon;
let browser;
let page;
let problems;

const call = (m, p, b) => daemon.call(m, p, b);
const config = async () => (await call('GET', `/memory-config?project=${PROJECT}`)).body;
const treeNames = async () => (await config()).topics.map((t) => t.name);
const records = async (q = '') => (await call('GET', `/memory-records?project=${PROJECT}&limit=1&${q}`)).body;
const dialog = () => page.locator('dialog.tv-modal');
const answer = (value) => page.locator(`dialog.tv-modal button[data-value="${value}"]`).click();
const rows = () => page.locator('#mem-tree .mem-branch:not(.mem-builtin)');
const shownNames = () => rows().locator('.mem-branch-name').evaluateAll((n) => n.map((e) => e.value));
// The editor's row of a branch by the name in its field.
async function branchRow(name) {
  const at = (await eventually(async () => {
    const names = await shownNames();
    return names.length ? names : false;
  }, 10000, 'the tree on the page')).indexOf(name);
  assert.notEqual(at, -1, `no branch "${name}" on the page`);
  return rows().nth(at);
}

async function saveTree(names) {
  const cur = await config();
  const r = await call('PUT', `/memory-config?project=${PROJECT}`, { threshold: cur.threshold,
    topics: names.map((name) => ({ name, mode: 'distill', depth: 0 })), rev: cur.rev || '' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

before(async () => {
  ({ daemon, browser, page, problems } = await startMemoryPage(PROJECT));
  await saveTree(['Giá', 'Kho bãi', 'Giao']);
  for (let i = 1; i <= 38; i += 1) {
    const r = await call('POST', '/memory-records', { project: PROJECT, topic: 'Kho bãi', prompt: `kho số ${i}`, answer: `quận ${i}` });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  assert.equal((await call('POST', '/memory-records', { project: PROJECT, topic: 'Giá', prompt: 'combo', answer: '450k' })).status, 200);
});
after(() => closeAll(browser, daemon));

test('removing a branch that holds records asks with their number; they stay in sight outside the tree and come back', async () => {
  await openMemoryView(page, daemon, PROJECT, 'tree');

  // Declining keeps the branch in the draft.
  await (await branchRow('Kho bãi')).locator('.mem-remove').click();
  await dialog().waitFor();
  assert.match(await dialog().innerText(), /Xoá nhánh "Kho bãi"\?\s+Nhánh này đang giữ 38 bản ghi\./);
  await answer('cancel');
  assert.deepEqual(await shownNames(), ['Giá', 'Kho bãi', 'Giao']);

  // A branch with no records goes without a question.
  await (await branchRow('Giao')).locator('.mem-remove').click();
  await eventually(async () => (await shownNames()).join() === 'Giá,Kho bãi', 5000, 'the record-less branch to go');
  assert.equal(await dialog().count(), 0);

  await (await branchRow('Kho bãi')).locator('.mem-remove').click();
  await answer('ok');
  await eventually(async () => (await shownNames()).join() === 'Giá', 5000, 'the branch to go');
  await page.locator('#mem-tree-save').click();
  await page.locator('.mem-tree-status[data-kind="ok"]', { hasText: 'Đã lưu cây.' }).waitFor();
  assert.deepEqual(await treeNames(), ['quickNOTE', 'Giá']);
  assert.equal((await records('topic=Kho%20b%C3%A3i')).total, 38, 'the records are kept');

  // The records view lists the name the tree lost, marked, with its records.
  await openMemoryView(page, daemon, PROJECT, 'records');
  const pick = page.locator('.mem-branch-pick[data-topic="Kho bãi"]');
  await pick.locator('.mem-outside-badge', { hasText: 'ngoài cây' }).waitFor();
  assert.equal(await pick.locator('.muted').innerText(), '38');
  assert.equal(await page.locator('.mem-branch-pick[data-topic="Giá"] .mem-outside-badge').count(), 0);
  await pick.click();
  await page.locator('#mem-rec-heading', { hasText: 'Nhánh Kho bãi · 38 bản ghi' }).waitFor();
  await page.locator('#mem-rec-outside', { hasText: 'không còn trong cây: 38 bản ghi' }).waitFor();
  // The notice and the marked branch fit a phone's width too.
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const fit = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth,
      ...['#mem-rec-outside', '.mem-outside-restore', '.mem-outside-badge'].map((q) => document.querySelector(q).getBoundingClientRect().right)]);
    assert.ok(fit.slice(2).every((right) => right <= fit[1] + 1) && fit[0] <= fit[1], `wider than the phone: ${fit}`);
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }

  // One is deleted from there; the rest go back into the tree.
  const first = page.locator('#mem-rec-list .mem-record').first();
  const gone = await first.getAttribute('data-id');
  await first.locator('.mem-rec-delete').click();
  await page.locator('#mem-rec-heading', { hasText: 'Nhánh Kho bãi · 37 bản ghi' }).waitFor();
  assert.equal((await records('deleted=1')).records.map((r) => String(r.id)).join(), gone);
  await page.locator('.mem-outside-restore').click();
  await answer('ok');
  await page.locator('.mem-rec-status[data-kind="ok"]', { hasText: 'Đã đưa nhánh "Kho bãi" lại vào cây.' }).waitFor();
  assert.deepEqual(await treeNames(), ['quickNOTE', 'Giá', 'Kho bãi']);
  assert.equal(await page.locator('#mem-rec-outside').isHidden(), true);
  assert.equal(await pick.locator('.mem-outside-badge').count(), 0);
  assert.deepEqual(unexpected(problems), []);
});

test('a new branch with no name is refused with words and nothing is saved', async () => {
  await openMemoryView(page, daemon, PROJECT, 'tree');
  await branchRow('Giá');
  const before = await config();
  await page.locator('.mem-add').click();
  await page.locator('#mem-tree-save').click();
  const refused = page.locator('.mem-tree-status[data-kind="error"]');
  await refused.waitFor();
  assert.equal(await refused.innerText(), 'Nhánh thứ 3 chưa có tên. Đặt tên cho nó hoặc xoá nó rồi lưu lại; cây chưa được lưu.');
  const blank = page.locator('.mem-branch-name').nth(2);
  assert.equal(await blank.getAttribute('aria-invalid'), 'true');
  assert.equal((await config()).rev, before.rev, 'no save went out');

  await blank.fill('Đổi trả');
  await page.locator('#mem-tree-save').click();
  await page.locator('.mem-tree-status[data-kind="ok"]', { hasText: 'Đã lưu cây.' }).waitFor();
  assert.deepEqual(await treeNames(), ['quickNOTE', 'Giá', 'Kho bãi', 'Đổi trả']);
  assert.deepEqual(unexpected(problems), []);
});

test('a save that drops a branch holding records by a rename asks first; declining saves nothing', async () => {
  await openMemoryView(page, daemon, PROJECT, 'tree');
  const before = await config();
  await (await branchRow('Giá')).locator('.mem-branch-name').fill('Bảng giá');
  await page.locator('#mem-tree-save').click();
  await dialog().waitFor();
  assert.match(await dialog().innerText(), /Cây mới không còn nhánh đang giữ 1 bản ghi \(1 ở "Giá"\)\./);
  await answer('cancel');
  assert.equal((await config()).rev, before.rev, 'no save went out');
  assert.deepEqual(await shownNames(), ['Bảng giá', 'Kho bãi', 'Đổi trả'], 'the draft stays');
  await (await branchRow('Bảng giá')).locator('.mem-branch-name').fill('Giá');
  assert.deepEqual(unexpected(problems), []);
});

test('a tree version is restored only when asked, and the page says what came back', async () => {
  await saveTree(['Giá', 'Kho bãi', 'Khuyến mãi']);
  const versions = (await call('GET', `/memory-tree/versions?project=${PROJECT}`)).body;
  // Newest first: the tree before the last save.
  const previous = versions[0];
  assert.equal(previous.topics, 3);
  await openMemoryView(page, daemon, PROJECT, 'tree');
  const restore = page.locator(`#mem-tree-versions li[data-id="${previous.id}"] .mem-tree-restore`);
  await restore.click();
  await dialog().waitFor();
  assert.match(await dialog().innerText(), new RegExp(`Thay cây đang dùng bằng bản lưu #${previous.id} \\(.+, 3 nhánh\\)\\?`));
  await answer('cancel');
  assert.deepEqual(await treeNames(), ['quickNOTE', 'Giá', 'Kho bãi', 'Khuyến mãi']);

  await restore.click();
  await answer('ok');
  await page.locator('.mem-tree-version-status[data-kind="ok"]',
    { hasText: `Đã khôi phục bản #${previous.id}: cây giờ có 3 nhánh (Giá, Kho bãi, Đổi trả).` }).waitFor();
  assert.deepEqual(await treeNames(), ['quickNOTE', 'Giá', 'Kho bãi', 'Đổi trả']);
  await eventually(async () => (await shownNames()).join() === 'Giá,Kho bãi,Đổi trả', 10000, 'the restored tree on the page');
  assert.deepEqual(unexpected(problems), []);
});
