// The portal's hand-off draft box in Chromium against the real daemon with a
// live session of the fake agent: the draft of the linked task shown as
// text, the insert enabled only while that session is idle, open and its
// prompt box visible, the text appended after an empty line without anything
// sent, and the refusals of an older revision and of a usage-limited agent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Daemon, eventually, launchBrowser, portalPage, closeAll, sessionRow } from './harness.mjs';

let daemon;
let browser;
let live;
let taskA;
let taskB;
const STOPPED = '9101';
const SOURCE = '9102';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const CHANGED = 'Việc hoặc phiên đích đã thay đổi. Mở lại từ sổ bàn giao.';

// The portal opened at the draft link, with every request it makes after
// the draft box appeared.
async function openLink(sid, task, rev, mode = 'request') {
  const { page, problems } = await portalPage(browser, daemon, { width: 1400, height: 900 });
  const requests = [];
  page.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  const q = new URLSearchParams({ conv: sid, handoff: task, handoff_mode: mode, handoff_rev: String(rev) });
  await page.goto(`${daemon.base}/?${q}`);
  await page.locator('#handoff-composer').waitFor({ timeout: 30000 });
  return { page, problems, requests };
}

const box = (page) => page.locator('#handoff-composer');
const insert = (page) => page.locator('#handoff-insert');

before(async () => {
  daemon = await Daemon.start();
  const shop = path.join(daemon.work, 'shop');
  fs.mkdirSync(shop);
  assert.equal((await daemon.call('POST', '/projects', { name: 'shop', path: shop })).status, 201);
  // Seeded before any session is spawned: the daemon draws a new session's
  // id at random among the ids not in use, so it never takes a seeded one.
  daemon.seed([
    sessionRow({ id: STOPPED, project: 'shop', agent: 'opencode', cwd: shop, name: 'stopped' }),
    sessionRow({ id: SOURCE, project: 'shop', agent: 'claude-code', cwd: shop, name: 'source' }),
  ]);
  const r = await daemon.call('POST', '/sessions', { project: 'shop', agent: 'opencode', name: 'live' });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  live = r.body.id;
  await eventually(async () => (await daemon.session(live))?.status === 'idle', 60000, 'the live session idle');
  const a = await daemon.call('POST', '/handoffs', { title: `Đổi hàng ${HOSTILE}`, request: 'đổi size M', source: SOURCE, target: live });
  assert.equal(a.status, 201, JSON.stringify(a.body));
  taskA = a.body.id;
  const b = await daemon.call('POST', '/handoffs', { title: 'Việc cho phiên đã dừng', request: 'r', source: SOURCE, target: STOPPED });
  assert.equal(b.status, 201, JSON.stringify(b.body));
  taskB = b.body.id;
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

test('the draft is shown as text and appended after an empty line; nothing is sent', async () => {
  const { page, problems, requests } = await openLink(live, taskA, 1);
  const draft = (await daemon.call('GET', `/handoffs/${taskA}/draft`)).body;
  await box(page).locator('.hc-text', { hasText: `VIỆC BÀN GIAO ${taskA}` }).waitFor({ timeout: 15000 });
  assert.equal(await box(page).locator('.hc-text').innerText(), draft.text);
  assert.equal(await box(page).locator('img').count(), 0, 'the title of markup stays text');
  await eventually(async () => !(await insert(page).isDisabled()), 15000, 'the insert enabled');

  // Another session opened: the insert waits for this one again.
  await page.locator(`#session-groups .session-row[data-sid="${SOURCE}"]`).click();
  await eventually(async () => insert(page).isDisabled(), 15000, 'the insert disabled elsewhere');
  await page.locator(`#session-groups .session-row[data-sid="${live}"]`).click();
  await eventually(async () => !(await insert(page).isDisabled()), 15000, 'the insert enabled again');

  await page.locator('#prompt-text').fill('ghi chú của tôi\n');
  const before = requests.length;
  await insert(page).click();
  await box(page).locator('.hc-status', { hasText: 'Đã chèn vào ô nhập; chưa gửi.' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#prompt-text').inputValue(), `ghi chú của tôi\n\n${draft.text}`);
  const made = requests.slice(before);
  assert.deepEqual(made.filter((r) => !r.startsWith('GET ')), [], 'only reads');
  assert.deepEqual(made.filter((r) => /prompt|send/.test(r)), []);
  // The only Zalo reads are the main page's own queue panel.
  assert.deepEqual(made.filter((r) => /zalo/.test(r) && !/^GET \/zalo\/zca\/sessions\/[^/]+\/queue$/.test(r)), []);
  assert.ok(made.includes(`GET /handoffs/${taskA}/draft`), made.join(', '));
  assert.deepEqual(daemon.prompts(), [], 'the agent got nothing');
  assert.equal((await daemon.call('GET', '/handoffs')).body.find((t) => t.id === taskA).state, 'queued');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Opening the stopped session's terminal may be refused; nothing else failed.
  assert.deepEqual(problems.filter((p) => !p.includes(`/sessions/${SOURCE}/`)), []);
  await page.context().close();
});

test('a session that is not idle never gets the insert', async () => {
  const { page } = await openLink(STOPPED, taskB, 1);
  await box(page).locator('.hc-text', { hasText: `VIỆC BÀN GIAO ${taskB}` }).waitFor({ timeout: 15000 });
  // Two refreshes of the page's session list later it is still disabled.
  let lists = 0;
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname === '/sessions') lists += 1;
  });
  await eventually(() => lists >= 2, 30000, 'two session list refreshes');
  assert.equal(await insert(page).isDisabled(), true);
  await page.context().close();
});

test('an older revision is refused, on opening and at the click', async () => {
  const moved = await daemon.call('POST', `/handoffs/${taskA}/action`, { revision: 1, action: 'working' });
  assert.equal(moved.status, 200, JSON.stringify(moved.body));
  const stale = await openLink(live, taskA, 1);
  await box(stale.page).locator('.hc-status', { hasText: CHANGED }).waitFor({ timeout: 15000 });
  assert.equal(await insert(stale.page).isDisabled(), true);
  await stale.page.context().close();

  const { page } = await openLink(live, taskA, 2);
  await eventually(async () => !(await insert(page).isDisabled()), 15000, 'the insert enabled');
  // Handed to another session after the box opened.
  const bumped = await daemon.call('POST', `/handoffs/${taskA}/action`, { revision: 2, action: 'retarget', target: SOURCE, note: 'đổi' });
  assert.equal(bumped.status, 200, JSON.stringify(bumped.body));
  await page.locator('#prompt-text').fill('');
  await insert(page).click();
  await box(page).locator('.hc-status', { hasText: CHANGED }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#prompt-text').inputValue(), '');
  await page.context().close();
});

test('an agent that reports a usage limit is refused at the click', async () => {
  const c = await daemon.call('POST', '/handoffs', { title: 'Giới hạn', request: 'r', source: SOURCE, target: live });
  assert.equal(c.status, 201, JSON.stringify(c.body));
  const { page } = await openLink(live, c.body.id, 1);
  // The agent's last words, as the activity route would read them from a
  // transcript that states a limit.
  await page.route('**/sessions/activity?*', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify([{ id: live, excerpt: '', revision: '', reason: '', supported: true, usage_limited: true, usage_note: 'hết lượt đến 17:00' }]),
  }));
  await eventually(async () => !(await insert(page).isDisabled()), 15000, 'the insert enabled');
  await page.locator('#prompt-text').fill('giữ nguyên');
  await insert(page).click();
  await box(page).locator('.hc-status', { hasText: 'Agent đang báo giới hạn sử dụng.' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#prompt-text').inputValue(), 'giữ nguyên');
  await page.context().close();
});
