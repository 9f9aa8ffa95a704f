// The usage, search and figures pages in Chromium against the real daemon,
// on a project whose store holds sessions, operations, a Zalo batch with its
// messages and takeovers, and a hand-off ledger (written with the sqlite3
// program while the daemon runs), whose user folder holds a session's Claude
// Code transcript and whose folder holds files: the figures, hits and totals
// the daemon works out of them, a query in the address run again on reload,
// a source the daemon could not read named in the notes, and outside text
// shown as text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, handoffLedger, handoffTask, insertRow, launchBrowser, portalPage, sessionRow, storeTime, watchDialogs,
  closeAll } from './harness.mjs';

let daemon;
let browser;
let page;
let problems;
let dialogs;
let projectId;
let ledger;
const HOSTILE = '<img src=x onerror=alert(1)>';
// A turn opening with '<' is a tag the agent's tool wrote, never searched.
const HOSTILE_TURN = 'Khách hỏi: <script>window.__pwned = 1</script> giá?';
const HOSTILE_FILE = `${HOSTILE} giá.txt`;
const CONV = '5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6';
const asked = { usage: [], search: [], metrics: [] };

const turn = (type, content) => `${JSON.stringify({ type, message: { role: type, content } })}\n`;
const usage = (message) => `${JSON.stringify({ type: 'assistant', message: { content: 'ok', ...message } })}\n`;

function operation(o) {
  const cols = ['id', 'source_kind', 'source_id', 'sid', 'project', 'title', 'state', 'outcome', 'created_at', 'started_at', 'settled_at'];
  return insertRow('operation_item', Object.fromEntries(cols.map((c) => [c, o[c] ?? (c.endsWith('_at') ? null : '')])));
}

before(async () => {
  daemon = await Daemon.start();
  const ws = path.join(daemon.work, 'ws');
  fs.mkdirSync(path.join(ws, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'README.md'), 'giá\n'); // file contents are never searched
  fs.writeFileSync(path.join(ws, 'docs', 'khác.md'), 'x');
  fs.writeFileSync(path.join(ws, 'docs', HOSTILE_FILE), 'x');
  const added = await daemon.call('POST', '/projects', { name: 'ws', path: ws });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  projectId = added.body.id;

  // Session 1001's conversation: one message counted once although written
  // twice, a sidechain left out, and a usage line without its message id
  // that makes the figure partial.
  daemon.writeClaudeTranscript(ws, CONV, turn('user', HOSTILE_TURN) + turn('assistant', 'Dạ 50k ạ')
    + usage({ id: 'msg_1', usage: { input_tokens: 1, output_tokens: 1 } })
    + usage({ id: 'msg_1', usage: { input_tokens: 1200, output_tokens: 300, cache_read_input_tokens: 1234567, cache_creation_input_tokens: 10 } })
    + `${JSON.stringify({ type: 'assistant', isSidechain: true, message: { id: 'msg_side', content: 'ok', usage: { input_tokens: 999 } } })}\n`
    + usage({ usage: { input_tokens: 5 } }));
  // Three operations made today (UTC), one failed, one sent after 42 s, one
  // still queued; queue times of 60 and 120 s.
  const base = Math.max(Date.now() - 600000, new Date().setUTCHours(0, 0, 0, 0));
  const at = (s) => storeTime(base + s * 1000);
  ledger = [
    handoffTask({ id: 'H-1', project: 'ws', title: 'Báo giá', request: 'gửi giá cho khách', versions: ['v1'], accepted: 'v1' }),
    handoffTask({ id: 'H-2', project: 'ws', title: 'Một', request: 'x', versions: ['v1', 'v2'], accepted: 'v1' }),
    handoffTask({ id: 'H-3', project: 'ws', title: 'Hai', request: 'x' }),
    handoffTask({ id: 'H-4', project: 'ws', title: 'Ba', request: 'x' }),
    handoffTask({ id: 'H-5', project: 'khác', title: 'giá ngoài dự án', request: 'giá' }),
  ];
  daemon.seed([
    sessionRow({ id: '1001', project: 'ws', agent: 'claude-code', cwd: ws, conv: CONV, name: HOSTILE, at: Date.now() - 60000 }),
    sessionRow({ id: '1002', project: 'ws', agent: 'codex', cwd: ws, name: 'không mã', at: Date.now() - 120000 }),
    handoffLedger(ledger),
    operation({ id: 'zalo_batch:b1', source_kind: 'zalo_batch', source_id: 'b1', sid: '1001', project: 'ws', title: HOSTILE, state: 'failed',
      created_at: at(0), started_at: at(60), settled_at: at(70) }),
    operation({ id: 'zalo_batch:b2', source_kind: 'zalo_batch', source_id: 'b2', sid: '1001', project: 'ws', title: 'Lô hai', state: 'completed',
      outcome: 'sent', created_at: at(1), started_at: at(121), settled_at: at(130) }),
    insertRow('operation_event', { operation_id: 'zalo_batch:b2', kind: 'reply_sent', detail: 'Dạ', created_at: at(43) }),
    operation({ id: 'zalo_batch:b3', source_kind: 'zalo_batch', source_id: 'b3', project: 'ws', title: 'Lô ba', state: 'queued', created_at: at(2) }),
    insertRow('zalo_batch', { id: 'b1', sid: '1001', account_id: 'acc', thread_id: 't1', msg_ids: 'm1', state: 'done', created_at: at(0) }),
    insertRow('zalo_inbox_message', { account_id: 'acc', thread_id: 't1', msg_id: 'm1', d_name: 'Lan', text: 'Còn giá sỉ không?', state: 'done',
      created_at: at(0), updated_at: at(0) }),
    // Two takeovers by a person on the batch's conversation; the bot's hand-back is none.
    ...[[1, 5], [0, 6], [1, 7]].map(([human, s]) => insertRow('zalo_control_event', { account_id: 'acc', thread_id: 't1', human, created_at: at(s) })),
  ]);

  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 }));
  dialogs = watchDialogs(page);
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.pathname === '/project-usage') asked.usage.push(u.searchParams.get('project'));
    if (u.pathname === '/project-search') asked.search.push([u.searchParams.get('project'), u.searchParams.get('q'), req.headers()['x-tellvane-portal']]);
    if (u.pathname === '/project-metrics') asked.metrics.push(u.searchParams.get('days'));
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
  assert.match(await first.innerText(), /Claude · message\.usage, gộp theo message ID/);
  assert.match(await page.locator('tr[data-id="1002"]').innerText(), /Chưa có dữ liệu/);
  assert.match(await page.locator('#status').innerText(), /1 dòng chỉ có dữ liệu một phần/);
  assert.equal(await page.locator('main img').count(), 0);
  assert.equal(asked.usage.length, 1, 'never read in the background');
  // The read on demand is the one read after the first: none came between.
  await page.click('#refresh');
  await eventually(() => asked.usage.length >= 2, 5000, 'the read on demand');
  await page.locator('#refresh:not([disabled])').waitFor({ timeout: 5000 });
  assert.equal(asked.usage.length, 2, 'never read in the background');
});

test('the search page runs the query in its address, filters by kind, and runs it again on reload', async () => {
  await open(`/app/search?project=ws&q=${encodeURIComponent('giá')}`);
  await page.locator('.pt-hit').first().waitFor();
  assert.deepEqual(asked.search.at(-1), [projectId, 'giá', '1']);
  // In the daemon's order: the task, the conversation's turn, the Zalo
  // message of the project's batch, the file name; never README.md's content.
  assert.deepEqual(await page.locator('.pt-hit').evaluateAll((hs) => hs.map((h) => h.dataset.kind)), ['task', 'conversation', 'zalo', 'file']);
  assert.equal(await page.locator('#status').innerText(), '4 kết quả · 1 hội thoại đã đọc · 4 mục thư mục đã xem');
  assert.equal(await page.locator('.pt-filters button[data-kind="file"]').innerText(), 'File (1)');
  assert.equal(await page.locator('.pt-filters button[data-kind="zalo"]').innerText(), 'Tin Zalo (1)');
  assert.equal(await page.locator('.pt-filters button[data-kind="session"]').innerText(), 'Session (0)');
  assert.match(await page.locator('.pt-notes').innerText(), /Tối đa 160 kết quả/);
  assert.equal(await page.locator('.pt-hit[data-kind="task"] .pt-hit-title').innerText(), 'Báo giá');
  assert.equal(await page.locator('.pt-hit[data-kind="task"] .pt-hit-title').getAttribute('href'), '/app/handoffs?task=H-1');
  const zalo = page.locator('.pt-hit[data-kind="zalo"]');
  assert.match(await zalo.locator('.pt-hit-title').innerText(), /^Lan · \d\d\/\d\d \d\d:\d\d$/);
  assert.equal(await zalo.locator('.pt-hit-text').innerText(), 'Còn giá sỉ không?');
  assert.equal(await zalo.locator('.pt-hit-title').getAttribute('href'), '/app/inbox?account_id=acc&thread_id=t1');
  const file = page.locator('.pt-hit[data-kind="file"] .pt-hit-title');
  assert.equal(await file.innerText(), HOSTILE_FILE);
  assert.equal(await file.getAttribute('href'), `/app/files?${new URLSearchParams({ project: projectId, path: `docs/${HOSTILE_FILE}` })}`);
  const conversation = page.locator('.pt-hit[data-kind="conversation"]');
  assert.equal(await conversation.locator('.pt-hit-title').innerText(), `${HOSTILE} · #1001`);
  assert.equal(await conversation.locator('.pt-hit-text').innerText(), HOSTILE_TURN);
  await page.click('.pt-filters button[data-kind="file"]');
  assert.equal(await page.locator('.pt-hit').count(), 1);

  const before = asked.search.length;
  await page.reload();
  await page.locator('body[data-ready="1"]').waitFor();
  await page.locator('.pt-hit').first().waitFor();
  assert.equal(asked.search.length, before + 1, 'the query ran again');
  assert.equal(await page.inputValue('#q'), 'giá');
  assert.equal(await page.locator('.pt-hit').count(), 4);

  // A ledger the daemon cannot read is named in the notes; the other sources still answer.
  daemon.seed([insertRow('settings', { key: 'handoffs.v1', value: '{', updated_at: storeTime() }, { replace: true })]);
  await page.click('#search button[type="submit"]');
  await eventually(async () => /Không đọc được sổ bàn giao/.test(await page.locator('.pt-notes').innerText()), 5000, 'the ledger named');
  assert.deepEqual(await page.locator('.pt-hit').evaluateAll((hs) => hs.map((h) => h.dataset.kind)), ['conversation', 'zalo', 'file']);
  daemon.seed([handoffLedger(ledger)]);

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
  assert.equal(await card('replied'), '1');
  const counts = await page.locator('.pt-bar').evaluateAll((bars) => bars.map((b) => Number(b.dataset.count)));
  assert.ok(counts.length === 8 || counts.length === 9, `a bar per day: ${counts.length}`);
  assert.equal(counts.at(-1), 3);
  assert.ok(counts.slice(0, -1).every((c) => c === 0));
  const link = page.locator('tr[data-id="zalo_batch:b1"] a');
  assert.equal(await link.innerText(), HOSTILE);
  assert.equal(await link.getAttribute('href'), '/app/operations?operation=zalo_batch%3Ab1');
  assert.equal(await page.locator('tr[data-id="zalo_batch:b2"] td').nth(4).innerText(), '42,0 giây');
  assert.equal(await page.locator('tr[data-id="zalo_batch:b1"] td').nth(5).innerText(), '1,0 phút');
  await page.selectOption('#days', '30');
  await eventually(async () => (await page.locator('.pt-note').innerText()).startsWith('30 ngày'), 5000, 'the 30-day window');
  assert.equal(asked.metrics.at(-1), '30');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});
