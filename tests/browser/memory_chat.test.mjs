// The memory panel of the session view and the context preview beside the
// prompt bar, in Chromium against the real daemon with the fake agent: the
// counter moving as prompts are typed, the chat's switch and branch table
// saved as the daemon then holds them, "write now" refused for a read-only
// chat, "retry" of a failed batch, and the previewed bytes inserted as they
// are into the draft.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeAll, eventually, insertRow, storeTime } from './harness.mjs';
import { startMemoryPage, unexpected } from './memory_kit.mjs';

const PROJECT = 'demo';
let daemon;
let browser;
let page;
let problems;
let sid;
const polls = { open: 0, max: 0 };

before(async () => {
  ({ daemon, browser, page, problems } = await startMemoryPage(PROJECT));
  const cfg = (await daemon.call('GET', `/memory-config?project=${PROJECT}`)).body;
  const put = await daemon.call('PUT', `/memory-config?project=${PROJECT}`, { threshold: 50, rev: cfg.rev || '',
    topics: [{ name: 'Giá', mode: 'distill', depth: 0 }, { name: 'Giao hàng', mode: 'raw', depth: 0 }] });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  for (const [topic, prompt, answer] of [['Giá', 'giá combo', '450k cuối tuần'], ['Giao hàng', 'phí nội thành', '30k'], ['Giá', 'giá sỉ', 'từ 10 hộp giảm 5%']]) {
    const r = await daemon.call('POST', '/memory-records', { project: PROJECT, topic, prompt, answer });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  const s = await daemon.call('POST', '/sessions', { project: PROJECT, agent: 'opencode' });
  assert.equal(s.status, 201, JSON.stringify(s.body));
  sid = s.body.id;
  await eventually(async () => ['idle', 'waiting-input'].includes((await daemon.session(sid))?.status), 30000, 'the session to settle');
  // The counter's polls, as many at once as the page keeps in flight.
  const counting = (req) => req.url().includes('/memory-counter');
  page.on('request', (req) => { if (counting(req)) polls.max = Math.max(polls.max, ++polls.open); });
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (req) => { if (counting(req)) polls.open -= 1; });
  await page.goto(`${daemon.base}/`);
  await page.locator(`#session-groups .session-row[data-sid="${sid}"]`).click();
  await page.locator('#terminal[data-attached="1"]').waitFor({ timeout: 15000 });
});
after(() => closeAll(browser, daemon));

const counter = async () => (await daemon.call('GET', `/memory-counter?sid=${sid}`)).body;
const idle = () => eventually(async () => ['idle', 'waiting-input'].includes((await daemon.session(sid))?.status), 30000, 'the turn to end');

test('the panel follows the opened chat and its counter moves as prompts are typed', async () => {
  const panel = page.locator('#memory-panel');
  await panel.locator(':scope > summary').click();
  await page.locator('#mp-count', { hasText: '/ 50' }).waitFor();
  const start = (await counter()).count;
  assert.equal(await page.locator('#mp-count').innerText(), `${start} / 50`);
  for (const text of ['giá combo bao nhiêu', 'phí giao nội thành']) {
    await page.fill('#prompt-text', text);
    await page.click('#prompt-send');
    // The agent has the prompt before the turn's end is waited for: the
    // session reads idle until the page's send has begun the turn.
    await eventually(() => daemon.prompts().includes(text), 30000, `the agent to take "${text}"`);
    await idle();
  }
  const now = (await counter()).count;
  assert.equal(now, start + 2, 'each typed prompt counts once');
  await page.locator('#mp-count', { hasText: `${now} / 50` }).waitFor({ timeout: 10000 });
  assert.equal(polls.max, 1, 'one counter poll in flight at a time');
  assert.deepEqual(problems, []);
});

test('the switch and the branch table saved from the panel are what the daemon holds; a read-only chat cannot write now', async () => {
  await page.locator('#mp-on').uncheck();
  await page.locator('#mp-status[data-kind="ok"]').waitFor();
  assert.equal((await daemon.call('GET', `/memory-chat?sid=${sid}`)).body.off, true);
  await page.locator('#mp-summary', { hasText: 'tắt' }).waitFor();
  await page.locator('#mp-on').check();
  await eventually(async () => (await daemon.call('GET', `/memory-chat?sid=${sid}`)).body.off === false, 10000, 'memory on again');

  await page.locator('#mp-perms summary').click();
  const row = (name) => page.locator('#mp-branches tr', { hasText: name });
  await row('Giá').waitFor();
  assert.equal(await row('Giá').locator('.mp-read').isDisabled(), true, 'the default table is every branch open');
  await page.locator('#mp-custom').check();
  await row('Giá').locator('.mp-write').uncheck();
  await row('Giao hàng').locator('.mp-write').uncheck();
  await row('quickNOTE').locator('.mp-write').uncheck();
  await row('quickNOTE').locator('.mp-read').uncheck();
  await page.locator('#mp-perms-save').click();
  await page.locator('#mp-perms-status[data-kind="ok"]').waitFor();
  const held = (await daemon.call('GET', `/memory-chat-branches?sid=${sid}`)).body;
  const ids = Object.fromEntries(held.branches.map((b) => [b.path, b.id]));
  assert.equal(held.mode, 'custom');
  assert.deepEqual(held.perms, { [ids['Giá']]: 'r', [ids['Giao hàng']]: 'r' });

  await page.locator('#mp-write-now').click();
  await page.locator('#mp-status[data-kind="error"]', { hasText: 'cuộc chat này chỉ được ĐỌC' }).waitFor();
  assert.match(await page.locator('#mp-status').innerText(), /mở "Đọc ghi từng nhánh" rồi tick cột ghi/);

  // Back to the default: every branch open, no table stored.
  await page.locator('#mp-custom').uncheck();
  await page.locator('#mp-perms-save').click();
  await eventually(async () => (await daemon.call('GET', `/memory-chat-branches?sid=${sid}`)).body.mode === 'default', 10000, 'the default table');
  assert.deepEqual(unexpected(problems, [/409 for .*\/memory-journal/]), []);
});

test('a failed batch of the chat shows its state and error, and retry queues it again', async () => {
  const at = storeTime();
  daemon.seed([insertRow('mem_write_job', { batch: 'b-hong-1', sid, writer: 'session', why: 'count', state: 'fail', attempts: 2,
    last_error: 'source bền không còn khớp batch/session', started_at: at, updated_at: at })]);
  await page.locator('#mp-job', { hasText: 'Đợt b-hong-1: fail · 2 lần · source bền không còn khớp batch/session' }).waitFor({ timeout: 10000 });
  await page.locator('#mp-retry').click();
  await page.locator('#mp-status', { hasText: 'Đã xếp lại đợt b-hong-1 (owed).' }).waitFor();
  // Write now, with every branch writable again: the route takes it.
  await page.locator('#mp-write-now').click();
  await page.locator('#mp-status[data-kind="ok"]', { hasText: 'Đã yêu cầu một đợt ghi' }).waitFor();
  await eventually(() => daemon.output().includes('bộ nhớ: người trực bấm ghi ngay'), 10000, 'the daemon to log the request');
  assert.deepEqual(problems, []);
});

test('the preview shows the bytes that are then inserted into the draft, as they are', async () => {
  await page.fill('#prompt-text', 'Trả lời khách: ');
  await page.locator('#prompt-text').evaluate((t) => { t.selectionStart = t.selectionEnd = t.value.length; });
  await page.locator('#memctx-open').click();
  const dlg = page.locator('dialog.tv-memctx');
  await dlg.locator('#memctx-kind').selectOption('records');
  await dlg.locator('#memctx-topic').fill('Giá');
  await dlg.locator('#memctx-preview').click();
  await dlg.locator('#memctx-text:not([hidden])').waitFor();
  const want = await daemon.call('POST', `/memory-context/preview?sid=${sid}`, { project: PROJECT, kind: 'records', topic: 'Giá', find: '', limit: 10 });
  assert.equal(want.status, 200, JSON.stringify(want.body));
  assert.equal(await dlg.locator('#memctx-text').textContent(), want.body.text);
  assert.match(await dlg.locator('#memctx-meta').innerText(), new RegExp(`^${want.body.bytes} byte · 2 nguồn`));
  assert.ok(want.body.text.includes('giá sỉ') && !want.body.text.includes('phí nội thành'));
  await dlg.locator('#memctx-insert').click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#prompt-text').inputValue(), `Trả lời khách: ${want.body.text}`);

  // A refusal is the route's text, and what is typed in the dialog stays.
  await page.locator('#memctx-open').click();
  await dlg.locator('#memctx-kind').selectOption('kb');
  await dlg.locator('#memctx-topic').fill('Giá');
  await dlg.locator('#memctx-preview').click();
  await dlg.locator('#memctx-status[data-kind="error"]', { hasText: 'nhập câu hỏi để tra tài liệu' }).waitFor();
  assert.equal(await dlg.locator('#memctx-topic').inputValue(), 'Giá');
  await dlg.locator('.memctx-close').click();
  assert.deepEqual(unexpected(problems, [/400 for .*\/memory-context\/preview/]), []);
});

test('at phone width the panel and the preview fit the screen', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('#memory-panel').scrollIntoViewIfNeeded();
  const wide = await page.evaluate(() => [...document.querySelectorAll('#memory-panel, #memory-panel *')]
    .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).map((e) => `${e.tagName}#${e.id}.${e.className}`));
  assert.deepEqual(wide, []);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await page.locator('#memctx-open').click();
  const dlg = page.locator('dialog.tv-memctx');
  await dlg.locator('#memctx-kind').selectOption('records');
  await dlg.locator('#memctx-preview').click();
  await dlg.locator('#memctx-text:not([hidden])').waitFor();
  const box = await dlg.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
  const inner = await dlg.evaluate((d) => [...d.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).length);
  assert.equal(inner, 0);
  await dlg.locator('.memctx-close').click();
});
