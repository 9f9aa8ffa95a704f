// The main page around its sessions: every feature page one click away,
// reply excerpts beside the listed sessions and the notice of a new reply in
// a session not in view (with its usage-limit note), drafts counted across
// tabs with the question before leaving, and the framed Inbox's messages,
// those of another origin ignored and one naming a session the page's list
// does not hold yet.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, fakeVisibility, insertRow, launchBrowser, portalPage, storeTime } from './harness.mjs';
import { assertFitsScreen } from './operator_kit.mjs';

let daemon;
let browser;
let page;
let problems;
let foreign;
const WATCHED = '4101';
const OTHER = '4102';
const convOf = { [WATCHED]: '7a000000-0000-4000-8000-000000000001', [OTHER]: '7a000000-0000-4000-8000-000000000002' };
const LIMIT = "You've hit your usage limit · resets 5pm (Asia/Saigon)";

const line = (type, content) => `${JSON.stringify({ type, message: { role: type, content } })}\n`;
const activityOf = async (sid) => (await daemon.call('GET', `/sessions/activity?sid=${sid}`)).body[0];
const focused = () => page.evaluate(() => window.TellVaneWorkspace.currentSid());

// The feature pages of the portal and the memory page, each reachable from the main page.
const PAGES = ['/app/zalo', '/app/inbox', '/app/kb', '/app/operations', '/app/handoffs', '/app/coordinator', '/app/office', '/app/usage',
  '/app/files', '/app/search', '/app/insights', '/app/zalo-rehearsal', '/app/factory', '/app/media', '/app/browser-bridge',
  '/app/facebook-collector', '/app/memory'];

before(async () => {
  daemon = await Daemon.start();
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  for (const [sid, reply] of [[WATCHED, 'Đã sửa xong trang giỏ hàng.'], [OTHER, 'Báo cáo tuần đã gửi.']]) {
    daemon.writeClaudeTranscript(daemon.work, convOf[sid], line('user', 'việc hôm nay') + line('assistant', reply));
  }
  daemon.seed([WATCHED, OTHER].map((id) => insertRow('sessions', { id, project: 'demo', agent: 'claude-code', cwd: daemon.work,
    claude_session_id: convOf[id], status: 'exited', log_path: '', name: `phiên ${id}`, created_at: storeTime(), updated_at: storeTime() })));
  // A page of another origin, to stand in the Inbox's frame.
  foreign = http.createServer((_req, res) => res.end('<!doctype html><title>foreign</title><p>foreign</p>'));
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  browser = await launchBrowser();
  ({ page, problems } = await portalPage(browser, daemon, { width: 1440, height: 900 }));
  await page.locator(`.session-row[data-sid="${WATCHED}"]`).waitFor({ timeout: 15000 });
});

after(async () => {
  foreign?.close();
  await closeAll(browser, daemon);
});

test('every feature page is one click away from the main page and from a feature page\'s rail', async () => {
  for (const href of PAGES) {
    const link = page.locator(`nav.tool-links a[href="${href}"]`);
    assert.equal(await link.count(), 1, `the top bar links ${href}`);
  }
  // On a wide screen every link is in sight as the page opens, none past the
  // bar's edge where only a sideways scroll would show it.
  const unseen = await page.locator('nav.tool-links').evaluate((nav) => {
    const box = nav.getBoundingClientRect();
    return [...nav.querySelectorAll('a')].filter((a) => {
      const r = a.getBoundingClientRect();
      return r.width === 0 || r.left < Math.max(0, box.left) - 1 || r.right > Math.min(innerWidth, box.right) + 1;
    }).map((a) => a.textContent);
  });
  assert.deepEqual(unseen, []);
  assert.ok(await page.locator('nav.tool-links').evaluate((n) => n.scrollWidth <= n.clientWidth + 1), 'the links need no scroll');
  for (const href of PAGES) {
    await page.locator(`nav.tool-links a[href="${href}"]`).click();
    await page.waitForURL((u) => u.pathname === href, { timeout: 15000 });
    assert.equal(await page.locator('body').count(), 1);
    await page.goBack();
    await page.locator('nav.tool-links a').first().waitFor();
  }
  await page.goto(`${daemon.base}/app/usage`);
  const rail = await page.locator('.tv-rail a').evaluateAll((as) => as.map((a) => new URL(a.href).pathname));
  for (const href of PAGES) assert.ok(rail.includes(href), `the rail links ${href}: ${rail}`);
  await page.goto(`${daemon.base}/`);
  await page.locator(`.session-row[data-sid="${WATCHED}"]`).waitFor({ timeout: 15000 });
  // What the feature pages themselves call is for their own tests.
  problems.length = 0;
});

test('a new reply in a session not in view raises a notice with its usage-limit note', async () => {
  await page.locator(`.session-row[data-sid="${WATCHED}"]`).click();
  const excerpt = (sid) => page.locator(`li[data-sid="${sid}"] .activity-excerpt`);
  for (const sid of [WATCHED, OTHER]) {
    const want = (await activityOf(sid)).excerpt;
    await eventually(async () => (await excerpt(sid).count()) && (await excerpt(sid).innerText()) === want, 20000, `the excerpt of ${sid}`);
  }
  // The other session answers and now waits for input, out of its limit.
  const file = daemon.writeClaudeTranscript(daemon.work, convOf[OTHER],
    line('user', 'việc hôm nay') + line('assistant', 'Báo cáo tuần đã gửi.') + line('user', 'còn gì nữa?') + line('assistant', `Xong phần đầu.\n${LIMIT}`));
  assert.ok(fs.existsSync(file));
  daemon.seed([`UPDATE sessions SET status = 'waiting-input' WHERE id = '${OTHER}'`]);
  const notice = page.locator(`.activity-notice[data-sid="${OTHER}"]`);
  await notice.waitFor({ timeout: 20000 });
  assert.match(await notice.innerText(), /có trả lời mới/);
  assert.equal(await page.locator(`.activity-notice[data-sid="${WATCHED}"]`).count(), 0, 'the session in view raises none');
  assert.equal(await page.locator(`.session-row[data-sid="${OTHER}"]`).getAttribute('data-unread'), '');
  const usage = page.locator(`li[data-sid="${OTHER}"] .activity-usage`);
  await usage.waitFor();
  assert.ok((await usage.innerText()).includes(LIMIT), await usage.innerText());

  await notice.getByRole('button', { name: 'Mở' }).click();
  assert.equal(await focused(), OTHER);
  assert.equal(await notice.count(), 0);
  assert.equal(await page.locator(`.session-row[data-sid="${OTHER}"]`).getAttribute('data-unread'), null);
  // Seen once, a reload raises it no more.
  await page.reload();
  await page.locator(`li[data-sid="${OTHER}"] .activity-excerpt`).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.activity-notice').count(), 0);
});

test('drafts are counted across the open tabs and leaving a page with one asks first', async () => {
  const second = await page.context().newPage();
  await second.goto(`${daemon.base}/`);
  await page.locator('#prompt-text').click();
  await page.keyboard.type('chưa gửi');
  const badge = second.locator('#drafts-count');
  await eventually(async () => (await badge.isVisible()) && (await badge.getAttribute('data-count')) === '1', 15000, 'the other tab\'s count');

  const asked = new Promise((resolve) => page.once('dialog', (d) => {
    resolve(d.type());
    d.dismiss().catch(() => {});
  }));
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  assert.equal(page.isClosed(), false, 'the page stays when the operator stays');
  assert.equal(await page.inputValue('#prompt-text'), 'chưa gửi');

  await page.fill('#prompt-text', '');
  await eventually(async () => await badge.isHidden(), 15000, 'the count gone in the other tab');
  await second.close();
});

test('the Inbox is framed for the viewed session and its messages switch sessions, another origin\'s ignored', async () => {
  await page.locator(`li[data-sid="${WATCHED}"] .session-beside`).click();
  await page.locator(`.pane[data-sid="${OTHER}"] .pane-inbox`).click();
  const frame = page.locator('iframe.inbox-frame');
  await frame.waitFor();
  const src = new URL(await frame.getAttribute('src'), daemon.base);
  assert.equal(src.pathname, '/app/inbox');
  assert.equal(src.searchParams.get('embed'), '1');
  assert.equal(src.searchParams.get('session_id'), OTHER);
  await page.locator('iframe.inbox-frame[data-ready="1"]').waitFor({ timeout: 15000 });

  await page.locator(`.pane[data-sid="${WATCHED}"] .pane-title`).click();
  assert.equal(await focused(), WATCHED);
  const inbox = page.frames().find((f) => f.url().includes('/app/inbox'));
  await inbox.evaluate((sid) => window.parent.postMessage({ type: 'tellvane:inbox-session', sid }, location.origin), OTHER);
  await eventually(async () => (await focused()) === OTHER, 10000, 'the switch to the Inbox\'s session');
  await inbox.evaluate(() => window.parent.postMessage({ type: 'tellvane:inbox-session', sid: '9999' }, location.origin));
  await page.locator('.page-notice', { hasText: 'Session từ Inbox không còn tồn tại.' }).waitFor({ timeout: 10000 });
  const notices = await page.locator('.page-notice').count();

  // The same messages from a page of another origin in that frame.
  await page.evaluate(() => {
    window.seenMessages = [];
    window.addEventListener('message', (ev) => window.seenMessages.push(ev.data));
  });
  await page.evaluate((url) => { document.querySelector('iframe.inbox-frame').src = url; }, `http://127.0.0.1:${foreign.address().port}/`);
  await eventually(() => page.frames().find((f) => f.url().startsWith(`http://127.0.0.1:${foreign.address().port}`)), 10000, 'the foreign frame');
  const other = page.frames().find((f) => f.url().startsWith(`http://127.0.0.1:${foreign.address().port}`));
  await other.waitForLoadState();
  const frameReady = () => page.evaluate(() => document.querySelector('iframe.inbox-frame').getAttribute('data-ready'));
  // The mark of the Inbox that loaded there before goes, to see whether the foreign page's word sets it again.
  await page.evaluate(() => document.querySelector('iframe.inbox-frame').removeAttribute('data-ready'));
  await other.evaluate((sid) => {
    window.parent.postMessage({ type: 'tellvane:inbox-ready' }, '*');
    window.parent.postMessage({ type: 'tellvane:inbox-session', sid }, '*');
    window.parent.postMessage({ type: 'tellvane:inbox-session', sid: '9998' }, '*');
  }, WATCHED);
  // The page's own handler ran before this later listener saw all three.
  await eventually(() => page.evaluate(() => window.seenMessages.length === 3), 10000, 'the foreign messages delivered');
  assert.equal(await frameReady(), null, 'a foreign frame is never taken for a loaded Inbox');
  assert.equal(await focused(), OTHER, 'a foreign message switches nothing');
  assert.equal(await page.locator('.page-notice').count(), notices, 'a foreign message raises no notice');
  // The seeded row reads "waiting-input" with no agent behind it: the
  // daemon refuses its terminal, once for each time its pane was opened.
  const refused = /attach' failed: .* 409/;
  assert.ok(problems.filter((p) => refused.test(p)).length <= 3, JSON.stringify(problems));
  assert.deepEqual(problems.filter((p) => !refused.test(p)), []);
});

test('at phone width the excerpts, a new reply\'s notice and its usage note fit the screen', async () => {
  const { page: phone } = await portalPage(browser, daemon, { width: 390, height: 844 });
  try {
    await phone.locator(`.session-row[data-sid="${OTHER}"]`).click();
    await phone.locator(`li[data-sid="${WATCHED}"] .activity-excerpt`).waitFor({ timeout: 20000 });
    // The session not in view answers at length, then hits its limit.
    const long = 'Đã kiểm toàn bộ trang thanh toán, giỏ hàng và trang cảm ơn sau khi đặt hàng. '.repeat(6);
    daemon.writeClaudeTranscript(daemon.work, convOf[WATCHED], line('user', 'việc hôm nay') + line('assistant', 'Đã sửa xong trang giỏ hàng.')
      + line('user', 'kiểm lại') + line('assistant', `${long}\n${LIMIT}`));
    daemon.seed([`UPDATE sessions SET status = 'waiting-input' WHERE id = '${WATCHED}'`]);
    const notice = phone.locator(`.activity-notice[data-sid="${WATCHED}"]`);
    await notice.waitFor({ timeout: 20000 });
    await phone.locator(`li[data-sid="${WATCHED}"] .activity-usage`).waitFor();
    const want = (await activityOf(WATCHED)).excerpt;
    await eventually(async () => (await phone.locator(`li[data-sid="${WATCHED}"] .activity-excerpt`).innerText()) === want, 20000, 'the new excerpt');
    await assertFitsScreen(phone, 'the session list with its activity at 390 px');
    await notice.getByRole('button', { name: 'Mở' }).click();
    assert.equal(await phone.evaluate(() => window.TellVaneWorkspace.currentSid()), WATCHED);
    assert.equal(await notice.count(), 0);
    // An unsent prompt's badge in the top bar and the framed Inbox fit too.
    await phone.locator('#prompt-text').fill('chưa gửi');
    await phone.locator('#drafts-count[data-count="1"]').waitFor({ timeout: 15000 });
    await phone.locator(`.pane[data-sid="${WATCHED}"] .pane-inbox`).click();
    await phone.locator('iframe.inbox-frame[data-ready="1"]').waitFor({ timeout: 15000 });
    await assertFitsScreen(phone, 'the drafts badge and the framed Inbox at 390 px');
    const box = await phone.locator('iframe.inbox-frame').boundingBox();
    assert.ok(box && box.width > 300 && box.x >= 0 && box.x + box.width <= 391, `the Inbox frame within the screen: ${JSON.stringify(box)}`);
    await phone.locator('#prompt-text').fill('');
  } finally {
    await phone.context().close();
  }
});

test('more sessions than one call may ask for are read twelve a call, one call after another, each row its own excerpt', async () => {
  const many = Array.from({ length: 14 }, (_, i) => String(4200 + i));
  const conv = (i) => `7b000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  many.forEach((sid, i) => daemon.writeClaudeTranscript(daemon.work, conv(i), line('user', 'việc') + line('assistant', `Xong việc số ${i}.`)));
  daemon.seed(many.map((id, i) => insertRow('sessions', { id, project: 'demo', agent: 'claude-code', cwd: daemon.work,
    claude_session_id: conv(i), status: 'exited', log_path: '', name: `phiên ${id}`, created_at: storeTime(), updated_at: storeTime() })));
  const calls = [];
  let open = 0;
  let most = 0;
  const activity = (req) => new URL(req.url()).pathname === '/sessions/activity';
  const asked = (req) => { if (activity(req)) { calls.push(new URL(req.url()).searchParams.getAll('sid')); most = Math.max(most, ++open); } };
  const done = (req) => { if (activity(req)) open -= 1; };
  page.on('request', asked);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  try {
    await page.evaluate(() => window.TellVaneWorkspace.refresh());
    for (const [i, sid] of many.entries()) {
      await page.locator(`li[data-sid="${sid}"] .activity-excerpt`, { hasText: `Xong việc số ${i}.` }).waitFor({ timeout: 20000 });
    }
    for (const sids of calls) assert.ok(sids.length >= 1 && sids.length <= 12, `a call asked for ${sids.length} sessions`);
    const listed = await page.evaluate(() => window.TellVaneWorkspace.sessionById().size);
    assert.ok(calls.some((sids) => sids.length === 12) && listed > 12, `calls ${JSON.stringify(calls.map((s) => s.length))} for ${listed} sessions`);
    assert.equal(most, 1, 'one activity call in flight at a time');
  } finally {
    page.off('request', asked);
    page.off('requestfinished', done);
    page.off('requestfailed', done);
  }
});

test('the Inbox\'s word for a session the list does not hold yet reads the list again and opens it', async () => {
  const NEW = '4301';
  const listing = new Set();
  const isList = (req) => req.method() === 'GET' && new URL(req.url()).pathname === '/sessions';
  const asked = (req) => { if (isList(req)) listing.add(req); };
  const done = (req) => listing.delete(req);
  page.on('request', asked);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  // Hidden, the page polls its list no more: the list it holds stays older
  // than the session made next.
  await page.evaluate(fakeVisibility);
  await page.evaluate(() => window.__setVisibility('hidden'));
  try {
    await eventually(() => listing.size === 0, 10000, 'the list read under way to end');
    await page.locator(`.session-row[data-sid="${WATCHED}"]`).click();
    await page.locator(`.pane[data-sid="${WATCHED}"] .pane-inbox`).click();
    await page.locator('iframe.inbox-frame[data-ready="1"]').waitFor({ timeout: 15000 });
    daemon.seed([insertRow('sessions', { id: NEW, project: 'demo', agent: 'claude-code', cwd: daemon.work, claude_session_id: '',
      status: 'exited', log_path: '', name: `phiên ${NEW}`, created_at: storeTime(), updated_at: storeTime() })]);
    assert.equal((await daemon.session(NEW))?.id, NEW, 'the daemon lists the new session');
    assert.equal(await page.evaluate((sid) => window.TellVaneWorkspace.sessionById().has(sid), NEW), false,
      'the page\'s list is older than the new session');
    const gone = page.locator('.page-notice', { hasText: 'Session từ Inbox không còn tồn tại.' });
    const goneBefore = await gone.count();

    const inbox = page.frames().find((f) => f.url().includes('/app/inbox'));
    await inbox.evaluate((sid) => window.parent.postMessage({ type: 'tellvane:inbox-session', sid }, location.origin), NEW);
    await eventually(async () => (await focused()) === NEW, 10000, 'the switch to the session the list did not hold');
    assert.equal(await page.locator(`.pane[data-sid="${NEW}"]`).count(), 1);
    assert.equal(await gone.count(), goneBefore, 'no "gone" notice for a session that exists');
  } finally {
    page.off('request', asked);
    page.off('requestfinished', done);
    page.off('requestfailed', done);
    await page.evaluate(() => window.__setVisibility('visible'));
  }
});
