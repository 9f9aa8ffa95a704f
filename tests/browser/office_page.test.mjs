// The office page in Chromium against the real daemon: the cookie gate, a
// clean load with the drawn room, the event feed's cursor and narration,
// desks for many sessions, markup shown as text, the lost and missing 3-D
// context, and a failed poll.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, eventually, insertRow, launchBrowser, portalPage, closeAll, sessionRow } from './harness.mjs';
import { MARKUP_NAME, MARKUP_TITLE, OFFICE_POLL_MS, startOffice } from './office_fixture.mjs';

const RESYNC = 'Có thay đổi trong lúc mất đồng bộ. Tiếp tục từ hoạt động mới, không tua lại các chuyển động cũ.';

let daemon;
let browser;
let page;
let problems;
const requests = [];
let a;
let b;

const actor = (s) => ({ sid: s.id, created_at: s.created_at, agent: s.agent, project: s.project, cwd: s.cwd });
// A journal row written straight into the store, as a writer would.
function journalEvent({ seq, kind, from, to, at, speech = '' }) {
  const payload = { seq: 0, key: `test:${kind}:${seq}`, kind, task_id: '', revision: 0, attempt: 0, from: actor(from), to: actor(to),
    subject: { sid: '', created_at: '0001-01-01T00:00:00Z', agent: '', project: '', cwd: '' }, at: new Date(at).toISOString() };
  if (speech) payload.speech = speech;
  return insertRow('office_events', { seq, event_key: payload.key, payload: JSON.stringify(payload) });
}
const journalHigh = async () => (await daemon.call('GET', '/office/state')).body.event_cursor;
const activity = () => page.locator('#activity-list li span').allInnerTexts();

before(async () => {
  ({ daemon, a, b } = await startOffice());
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon));
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/office/state') requests.push(new URL(req.url()).search);
  });
});

after(() => closeAll(browser, daemon));

test('without a portal cookie the page answers 401 with its text', async () => {
  const res = await fetch(`${daemon.base}/app/office`);
  assert.equal(res.status, 401);
  assert.match(await res.text(), /Mở TellVane portal trước khi xem văn phòng\./);
});

test('the page loads clean and draws the room with labelled desks', async () => {
  await page.goto(`${daemon.base}/app/office`);
  await page.locator('#stage[data-scene="ready"]').waitFor({ timeout: 30000 });
  await eventually(async () => (await page.locator('.desk-label').allInnerTexts()).includes('An'), 30000, 'desk labels');
  const labels = await page.locator('.desk-label').allInnerTexts();
  for (const name of ['An', 'Bình', 'Trưởng nhóm', MARKUP_NAME]) assert.ok(labels.includes(name), `label ${name} in ${labels}`);
  // Versioned asset links and the vendor copy of three.js.
  const html = await (await page.request.get(`${daemon.base}/app/office`)).text();
  assert.ok(!html.includes('__TELLVANE_RUNTIME_VERSION__'));
  assert.match(html, /\/assets\/vendor\/three\.module\.js\?v=/);
  // The stage's pixels: the room's colours, not one flat colour.
  await page.waitForTimeout(500);
  const shot = (await page.locator('#stage-canvas').screenshot()).toString('base64');
  const colours = await page.evaluate(async (png) => {
    const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4 * 7) seen.add(`${d[i] >> 4},${d[i + 1] >> 4},${d[i + 2] >> 4}`);
    return seen.size;
  }, shot);
  assert.ok(colours > 20, `only ${colours} colours on the stage`);
  assert.deepEqual(problems, []);
});

test('the feed: no cursor at first, then after and epoch; a new exchange is narrated', async () => {
  // The test daemon tells the page its shortened period with each reply.
  const state = await page.request.get(`${daemon.base}/office/state`, { headers: { 'X-Tellvane-Portal': '1' } });
  assert.equal(state.status(), 200);
  assert.equal(state.headers()['x-tellvane-poll-ms'], String(OFFICE_POLL_MS));
  await eventually(() => requests.length >= 2, 30000, 'a second poll');
  assert.equal(requests[0], '', 'the first poll sends no cursor');
  assert.match(requests[1], /^\?after=\d+&epoch=[0-9a-f]{32}$/);
  assert.deepEqual(await activity(), [], 'no history on load');
  // The prompt's reply is a stream of events, read to its end.
  const r = await fetch(`${daemon.base}/sessions/${a.id}/prompt`, {
    method: 'POST', headers: { Authorization: `Bearer ${daemon.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ text: `::send ${b.id} xin chào` }),
  });
  assert.equal(r.status, 200);
  await r.text();
  await eventually(async () => (await activity()).includes('An đang trao đổi với Bình. xin chào'), 60000, 'the narrated exchange');
});

test('an event 70 s old is not listed; a gap shows the single resynchronisation line', async () => {
  // The exchange of the test before may still be journalling its last
  // events: seed past the journal's end once it has stayed put for a second.
  let high = await journalHigh();
  await eventually(async () => {
    await new Promise((r) => setTimeout(r, 1000));
    const now = await journalHigh();
    const settled = now === high;
    high = now;
    return settled;
  }, 30000, 'the journal settled');
  const now = Date.now();
  daemon.seed([
    journalEvent({ seq: high + 1, kind: 'queued', from: a, to: b, at: now - 70000, speech: 'cũ' }),
    journalEvent({ seq: high + 2, kind: 'accepted', from: b, to: a, at: now, speech: 'mới' }),
  ]);
  await eventually(async () => (await activity()).includes('Bình đã xác nhận nhận việc với An. mới'), 30000, 'the fresh event');
  assert.ok(!(await activity()).some((l) => l.includes('cũ')), 'the old event is left out');
  // Events lost between two polls: one line, none of the events.
  daemon.seed([journalEvent({ seq: high + 20, kind: 'completed', from: b, to: a, at: Date.now(), speech: 'sau khoảng trống' })]);
  await eventually(async () => (await activity()).includes(RESYNC), 30000, 'the resynchronisation line');
  const lines = await activity();
  assert.equal(lines.filter((l) => l === RESYNC).length, 1);
  assert.ok(!lines.some((l) => l.includes('sau khoảng trống')));
});

test('a reload within 15 s continues from the stored cursor', async () => {
  const before = requests.length;
  await page.reload();
  await eventually(() => requests.length > before, 30000, 'a poll after the reload');
  assert.match(requests[before], /^\?after=\d+&epoch=[0-9a-f]{32}$/);
  await page.locator('#stage[data-scene="ready"]').waitFor({ timeout: 30000 });
});

test('markup in a session name and a task title is shown as text', async () => {
  await page.locator('.board-tabs [data-view="work"]').click();
  const card = page.locator('.task-card[data-task="C-1"]');
  await card.waitFor({ timeout: 15000 });
  assert.equal(await card.locator('.task-title').innerText(), MARKUP_TITLE);
  await card.hover();
  const entry = page.locator('.roster-entry[data-sid="5002"] .roster-name');
  assert.equal(await entry.innerText(), MARKUP_NAME);
  assert.equal(await page.locator('.office img, .office script:not([src]), .office b[onmouseover]').count(), 0);
  assert.equal(await page.evaluate(() => window.__officePwned), undefined);
  await page.locator('.board-tabs [data-view="overview"]').click();
});

test('40 sessions give 40 roster entries, 32 desks and the desk note; the 40th chosen takes the last desk', async () => {
  const have = (await daemon.call('GET', '/sessions')).body.length;
  const rows = [];
  for (let i = have; i < 40; i++) rows.push(sessionRow({ id: String(6000 + i), project: 'demo', agent: 'opencode', cwd: daemon.work, name: `Bàn ${i}` }));
  daemon.seed(rows);
  await eventually(async () => (await page.locator('.roster-entry').count()) === 40, 30000, '40 roster entries');
  await eventually(async () => (await page.locator('.desk-label').count()) === 32, 30000, '32 desks');
  assert.match(await page.locator('#notice').innerText(), /Đang vẽ 32 bàn trong văn phòng chung; ưu tiên session đang mở\./);
  // The last of the seeded sessions has no desk yet.
  const last = String(6039);
  assert.equal(await page.locator(`.desk-label[data-sid="${last}"]`).count(), 0);
  await page.locator(`.roster-entry[data-sid="${last}"]`).click();
  await page.locator(`.desk-label[data-sid="${last}"]`).waitFor({ timeout: 15000 });
  assert.equal(await page.locator(`.desk-label[data-sid="${last}"]`).getAttribute('data-desk'), '31');
  assert.equal(await page.locator('.desk-label').count(), 32);
});

test('a lost WebGL context shows its fallback and "Thử lại 3D" draws the room again', async () => {
  await page.evaluate(() => document.querySelector('#stage-canvas canvas').getContext('webgl2').getExtension('WEBGL_lose_context').loseContext());
  await page.locator('#stage-fallback:not([hidden])').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#stage-fallback-text').innerText(),
    'Không gian 3D bị ngắt. Danh sách session vẫn hoạt động; chọn Thử lại 3D để mở lại.');
  assert.equal(await page.locator('#cam-in').isDisabled(), true);
  await page.locator('#stage-retry').click();
  await page.locator('#stage[data-scene="ready"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#stage-fallback').isHidden(), true);
  await eventually(async () => (await page.locator('.desk-label').count()) === 32, 30000, 'desks drawn again');
  assert.equal(await page.locator('#stage-canvas canvas').count(), 1);
});

test('a failed poll turns statuses to "Chưa đồng bộ"', async () => {
  await page.route('**/office/state*', (route) => route.fulfill({ status: 500, json: { error: 'hỏng' } }));
  await eventually(async () => (await page.locator('#sync-line').innerText()) === 'Chưa đồng bộ · đọc lại sau ít giây', 30000, 'the stale line');
  assert.match(await page.locator(`.roster-entry[data-sid="${a.id}"] .roster-meta`).innerText(), /Chưa đồng bộ$/);
  assert.equal(await page.locator('#notice').innerText(), 'hỏng');
  assert.equal(await page.locator('#detail-settings').isDisabled(), true);
  await page.unroute('**/office/state*');
  await eventually(async () => (await page.locator('#sync-line').innerText()).startsWith('Đã đồng bộ · '), 30000, 'synchronised again');
});

test('without WebGL the fallback shows and the roster still works', async () => {
  const args = ['--disable-webgl', '--disable-3d-apis'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const bare = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  try {
    const { page: p } = await portalPage(bare, daemon);
    await p.goto(`${daemon.base}/app/office`);
    await p.locator('#stage-fallback:not([hidden])').waitFor({ timeout: 30000 });
    assert.equal(await p.locator('#stage-fallback-text').innerText(),
      'Trình duyệt chưa hỗ trợ 3D hoặc tài nguyên chưa tải được. Danh sách session và terminal vẫn dùng được.');
    await eventually(async () => (await p.locator('.roster-entry').count()) === 40, 30000, 'the roster');
    await p.locator(`.roster-entry[data-sid="${a.id}"]`).click();
    await p.locator(`#terminal-host iframe[data-sid="${a.id}"]`).waitFor({ timeout: 15000 });
  } finally {
    await bare.close();
  }
});
