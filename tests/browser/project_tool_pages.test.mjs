// The usage, search and figures pages in Chromium against the real daemon
// (pages, assets, projects and cookie are the daemon's). The daemon does not
// answer /project-usage, /project-search and /project-metrics yet, so this
// test alone answers them in the browser with fixed replies of their shape,
// and checks what the pages make of them: the figures, hits and totals, a
// query in the address run again on reload, and outside text shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, watchDialogs, closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let dialogs;
let projectId;
const HOSTILE = '<img src=x onerror=alert(1)>';
const asked = { usage: [], search: [], metrics: [] };

const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

function usageReply() {
  return {
    project: 'ws', project_id: projectId, at: new Date().toISOString(),
    sessions: [
      { id: '1001', name: HOSTILE, agent: 'claude-code', status: 'exited', source: 'Claude · message.usage, gộp theo message ID',
        note: 'Input mới + cache đọc + cache ghi + output; không gồm subagent.', tokens: { input: 1200, output: 300, cache_read: 1234567, cache_write: 10, total: 1236077 }, partial: true },
      { id: '1002', name: 'không mã', agent: 'codex', status: 'idle', source: '', note: 'Chưa có mã hội thoại gốc để thống kê.', partial: false },
    ],
    total: { input: 1200, output: 300, cache_read: 1234567, cache_write: 10, total: 1236077 },
    session_count: 2, covered_conversations: 1, omitted_sessions: 0, note: 'Snapshot hội thoại đang liên kết với session đã đăng ký; không phải hóa đơn.',
  };
}

function searchReply(q) {
  if (q !== 'giá') return { hits: [], notes: [], native_conversations: 0, visited_entries: 12, note: 'Tối đa 160 kết quả' };
  return {
    hits: [
      { kind: 'task', title: 'Báo giá', text: 'gửi giá cho khách', url: '/app/handoffs?task=t1' },
      { kind: 'conversation', title: 'Hỗ trợ · #1001', text: '<script>window.__pwned = 1</script> giá?', url: '/?conv=1001' },
      { kind: 'file', title: HOSTILE, text: `docs/${HOSTILE}`, url: `/app/files?project=${projectId}&path=docs` },
    ],
    notes: ['Không đọc được nguồn Zalo: hỏng'], native_conversations: 2, visited_entries: 42, note: 'Tối đa 160 kết quả',
  };
}

function metricsReply(days) {
  const until = new Date();
  const since = new Date(until.getTime() - days * 86400000);
  const today = until.toISOString().slice(0, 10);
  return {
    project: 'ws', since: since.toISOString(), until: until.toISOString(), total: 3, sampled: 3,
    states: { completed: 1, failed: 1, running: 1 }, outcomes: { sent: 1, unrecorded: 2 }, daily_utc: { [today]: 3 },
    reply_seconds: { samples: 1, mean: 42, p50: 42, p95: 42 }, queue_seconds: { samples: 2, mean: 90, p50: 90, p95: 120 },
    takeovers: 2, handoffs: 4, accepted_results: 1,
    recent: [{ id: 'zalo_batch:b1', title: HOSTILE, state: 'failed', outcome: '', created: until.toISOString(), queue_seconds: 90 }],
    note: `${days} ngày gần nhất theo thời điểm tạo lô`,
  };
}

before(async () => {
  daemon = await Daemon.start();
  const ws = path.join(daemon.work, 'ws');
  fs.mkdirSync(ws);
  const added = await daemon.call('POST', '/projects', { name: 'ws', path: ws });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  projectId = added.body.id;
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 }));
  dialogs = watchDialogs(page);
  await page.route('**/project-usage?*', (route) => {
    asked.usage.push(new URL(route.request().url()).searchParams.get('project'));
    return json(route, usageReply());
  });
  await page.route('**/project-search?*', (route) => {
    const u = new URL(route.request().url());
    asked.search.push([u.searchParams.get('project'), u.searchParams.get('q'), route.request().headers()['x-tellvane-portal']]);
    return json(route, searchReply(u.searchParams.get('q')));
  });
  await page.route('**/project-metrics?*', (route) => {
    const u = new URL(route.request().url());
    asked.metrics.push(u.searchParams.get('days'));
    return json(route, metricsReply(u.searchParams.get('days') === '30' ? 30 : 7));
  });
});

after(() => closeAll(browser, daemon));

async function open(p) {
  await page.goto(daemon.base + p);
  await page.locator('body[data-ready="1"]').waitFor({ timeout: 15000 });
}

test('the usage page shows the totals, the coverage and a row per session', async () => {
  await open('/app/usage?project=ws');
  assert.deepEqual(asked.usage, [projectId], 'read once, for the project chosen by name');
  const cards = await page.locator('.pt-card strong').allInnerTexts();
  assert.deepEqual(cards, ['1.236.077', '1.200', '300', '1.234.567']);
  assert.equal(await page.locator('.pt-coverage').innerText(), '1 hội thoại có số / 2 session');
  const first = page.locator('tr[data-id="1001"]');
  assert.equal(await first.locator('a').innerText(), HOSTILE);
  assert.equal(await first.locator('a').getAttribute('href'), `/?project=${projectId}&conv=1001`);
  assert.equal(await first.locator('.pt-partial').innerText(), 'DỮ LIỆU MỘT PHẦN');
  assert.match(await page.locator('tr[data-id="1002"]').innerText(), /Chưa có dữ liệu/);
  assert.match(await page.locator('#status').innerText(), /1 dòng chỉ có dữ liệu một phần/);
  assert.equal(await page.locator('main img').count(), 0);
  await page.waitForTimeout(300);
  assert.equal(asked.usage.length, 1, 'never read in the background');
  await page.click('#refresh');
  await eventually(() => asked.usage.length === 2, 5000, 'the read on demand');
});

test('the search page runs the query in its address, filters by kind, and runs it again on reload', async () => {
  await open(`/app/search?project=ws&q=${encodeURIComponent('giá')}`);
  await page.locator('.pt-hit').first().waitFor();
  assert.deepEqual(asked.search.at(-1), [projectId, 'giá', '1']);
  assert.equal(await page.locator('.pt-hit').count(), 3);
  assert.equal(await page.locator('#status').innerText(), '3 kết quả · 2 hội thoại đã đọc · 42 mục thư mục đã xem');
  assert.equal(await page.locator('.pt-filters button[data-kind="file"]').innerText(), 'File (1)');
  assert.equal(await page.locator('.pt-filters button[data-kind="zalo"]').innerText(), 'Tin Zalo (0)');
  assert.match(await page.locator('.pt-notes').innerText(), /Không đọc được nguồn Zalo: hỏng/);
  const file = page.locator('.pt-hit[data-kind="file"] .pt-hit-title');
  assert.equal(await file.innerText(), HOSTILE);
  assert.equal(await page.locator('.pt-hit[data-kind="conversation"] .pt-hit-text').innerText(), '<script>window.__pwned = 1</script> giá?');
  await page.click('.pt-filters button[data-kind="file"]');
  assert.equal(await page.locator('.pt-hit').count(), 1);

  const before = asked.search.length;
  await page.reload();
  await page.locator('body[data-ready="1"]').waitFor();
  assert.equal(asked.search.length, before + 1, 'the query ran again');
  assert.equal(await page.inputValue('#q'), 'giá');

  await page.fill('#q', 'không thấy');
  await page.click('#search button[type="submit"]');
  await page.locator('text=Không có kết quả trong phạm vi đã đọc.').waitFor();
  assert.equal(new URL(page.url()).searchParams.get('q'), 'không thấy');
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the figures page shows its cards, a bar per day with 0 for missing days, and the recent operations', async () => {
  await open('/app/insights?project=ws');
  assert.equal(asked.metrics.at(-1), '7');
  const card = (code) => page.locator(`.pt-card[data-code="${code}"] strong`).innerText();
  assert.equal(await card('sampled'), '3 / 3');
  assert.equal(await card('failed'), '1');
  assert.equal(await card('open'), '1');
  assert.equal(await card('takeovers'), '2');
  assert.equal(await card('accepted'), '1 / 4');
  assert.equal(await card('reply'), '42,0 giây / 42,0 giây');
  assert.equal(await card('queue'), '1,5 phút');
  const counts = await page.locator('.pt-bar').evaluateAll((bars) => bars.map((b) => Number(b.dataset.count)));
  assert.ok(counts.length === 8 || counts.length === 9, `a bar per day: ${counts.length}`);
  assert.equal(counts.at(-1), 3);
  assert.ok(counts.slice(0, -1).every((c) => c === 0));
  const link = page.locator('tr[data-id="zalo_batch:b1"] a');
  assert.equal(await link.innerText(), HOSTILE);
  assert.equal(await link.getAttribute('href'), '/app/operations?operation=zalo_batch%3Ab1');
  await page.selectOption('#days', '30');
  await eventually(async () => (await page.locator('.pt-note').innerText()).startsWith('30 ngày'), 5000, 'the 30-day window');
  assert.equal(asked.metrics.at(-1), '30');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});
